#include <cmath>
#include <numbers>

#include "zrmath/zrmath.h"
#include "zrmath/zrmath_private.h"

namespace {

constexpr double pi = std::numbers::pi;
constexpr double half_pi = pi / 2.0;
constexpr double ortho_tolerance = 1e-14;
constexpr double axis_tolerance = 1e-10;
constexpr double solution_tolerance = 1e-10;
// A finite matrix passes after one or two; the bound only ends matrices no pass can repair.
constexpr int ortho_normalize_max_passes = 8;

constexpr auto dot = VEC3__dot;
constexpr auto cross = VEC3__cross;

const double* row(const MTX3_s* m, int r) { return m->m3 + 3 * r; }

void set_rows(const double* x, const double* y, const double* z, MTX3_s* out) {
  for (int j = 0; j < 3; ++j) {
    out->m3[j] = x[j];
    out->m3[3 + j] = y[j];
    out->m3[6 + j] = z[j];
  }
}

// Unit vector of v into u; false for a null v.
bool unit(const VEC3_s* v, VEC3_s* u) {
  double length;
  return VEC3_unitize(v, axis_tolerance, &length, u) != 0;
}

// The arc sine, with arguments within rounding of plus or minus 1 taken as exactly that.
double a_sin(double v) {
  if (std::fabs(v) > 0.99999999999999) return v >= 0.0 ? half_pi : -half_pi;
  return std::asin(v);
}

const MTX3_s identity = {{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}};

}  // namespace

extern "C" {

bool MTX3_is_ortho_normal(const MTX3_s* m) {
  // Written as "not within" so that a non-finite element fails.
  for (int r = 0; r < 3; ++r) {
    if (!(std::fabs(dot(row(m, r), row(m, r)) - 1.0) <= ortho_tolerance)) return false;
  }
  if (!(std::fabs(dot(row(m, 0), row(m, 1))) <= ortho_tolerance)) return false;
  if (!(std::fabs(dot(row(m, 1), row(m, 2))) <= ortho_tolerance)) return false;
  if (!(std::fabs(dot(row(m, 0), row(m, 2))) <= ortho_tolerance)) return false;
  return true;
}

bool MTX3_is_equal(const MTX3_s* a, const MTX3_s* b, double tolerance) {
  // "Not within" rather than "beyond", so that a NaN element is never equal to anything.
  for (int i = 0; i < 9; ++i) {
    if (!(std::fabs(a->m3[i] - b->m3[i]) <= tolerance)) return false;
  }
  return MTX3_is_ortho_normal(a) == MTX3_is_ortho_normal(b);
}

bool MTX3_is_identity(const MTX3_s* m, double tolerance) {
  return MTX3_is_equal(m, &identity, tolerance);
}

int MTX3_init(const VEC3_s* x, const VEC3_s* y, MTX3_s* out) {
  VEC3_s ux, uy, uz;
  if (!unit(x, &ux) || !unit(y, &uy)) return 0;
  if (std::fabs(dot(ux.v3, uy.v3)) > axis_tolerance) return 0;
  cross(ux.v3, uy.v3, uz.v3);
  unit(&uz, &uz);
  cross(uz.v3, ux.v3, uy.v3);
  set_rows(ux.v3, uy.v3, uz.v3, out);
  MTX3__check_ortho_normal(out, "r");
  return 1;
}

int MTX3_init_y_z(const VEC3_s* y, const VEC3_s* z, MTX3_s* out) {
  VEC3_s ux, uy, uz;
  if (!unit(y, &uy) || !unit(z, &uz)) return 0;
  if (std::fabs(dot(uy.v3, uz.v3)) > axis_tolerance) return 0;
  cross(uy.v3, uz.v3, ux.v3);
  unit(&ux, &ux);
  cross(uz.v3, ux.v3, uy.v3);
  set_rows(ux.v3, uy.v3, uz.v3, out);
  MTX3__check_ortho_normal(out, "r");
  return 1;
}

int MTX3_init_x_y_z(const VEC3_s* x, const VEC3_s* y, const VEC3_s* z, MTX3_s* out) {
  VEC3_s ux, uy, uz;
  if (!unit(x, &ux) || !unit(y, &uy) || !unit(z, &uz)) return 0;
  if (std::fabs(dot(uy.v3, ux.v3)) > axis_tolerance) return 0;
  if (std::fabs(dot(uz.v3, ux.v3)) > axis_tolerance) return 0;
  if (std::fabs(dot(uz.v3, uy.v3)) > axis_tolerance) return 0;
  // The given z only has to be perpendicular: the frame is made right-handed from x and y.
  cross(ux.v3, uy.v3, uz.v3);
  unit(&uz, &uz);
  cross(uz.v3, ux.v3, uy.v3);
  set_rows(ux.v3, uy.v3, uz.v3, out);
  MTX3__check_ortho_normal(out, "r");
  return 1;
}

int MTX3_init_x(const VEC3_s* x, MTX3_s* out) {
  VEC3_s ux, uy, uz;
  if (!unit(x, &ux)) return 0;
  VEC3_ask_perpendicular(&ux, &uy);
  unit(&uy, &uy);
  cross(ux.v3, uy.v3, uz.v3);
  set_rows(ux.v3, uy.v3, uz.v3, out);
  MTX3__check_ortho_normal(out, "r");
  return 1;
}

int MTX3_init_z(const VEC3_s* z, MTX3_s* out) {
  VEC3_s ux, uy, uz;
  if (!unit(z, &uz)) return 0;
  const double* Z = uz.v3;
  VEC3_s aux;
  if (std::fabs(Z[1]) <= 0.9) {
    aux = {{Z[2], 0.0, -Z[0]}};
  } else {
    aux = {{0.0, Z[2], -Z[1]}};
  }
  unit(&aux, &ux);
  cross(uz.v3, ux.v3, uy.v3);
  set_rows(ux.v3, uy.v3, uz.v3, out);
  MTX3__check_ortho_normal(out, "r");
  return 1;
}

void MTX3_init_no_check(const VEC3_s* x, const VEC3_s* y, MTX3_s* out) {
  // Built aside, so that out may overlap x or y.
  double z[3];
  cross(x->v3, y->v3, z);
  MTX3_s r;
  set_rows(x->v3, y->v3, z, &r);
  *out = r;
}

void MTX3_init_roll_pitch_yaw(double roll, double pitch, double yaw, MTX3_s* out) {
  MTX3__init_rpy_sin_cos(std::cos(roll), std::sin(roll), std::cos(pitch), std::sin(pitch),
                         std::cos(yaw), std::sin(yaw), out);
}

void MTX3_rot_about_axis(double angle, const VEC3_s* axis, MTX3_s* out) {
  VEC3_s u;
  double c = 1.0, s = 0.0;
  if (unit(axis, &u)) {
    c = std::cos(angle);
    s = std::sin(angle);
  }
  MTX3__init_rotation(c, s, &u, out);
}

void MTX3_ask_roll_pitch_yaw(const MTX3_s* m, double* roll, double* pitch, double* yaw) {
  double r[2], p[2], y[2];
  MTX3__ask_rpy_sin_cos(m, r, p, y);
  *roll = std::atan2(r[0], r[1]);
  *pitch = std::atan2(p[0], p[1]);
  *yaw = std::atan2(y[0], y[1]);
}

void MTX3_ask_all_roll_pitch_yaw(const MTX3_s* mat, int* count, double angles[][3]) {
  const double* m = mat->m3;
  double pitches[2], rolls[2][2], yaws[2][2];
  if (std::fabs(m[6]) <= 0.9999999999) {
    pitches[0] = std::asin(-m[6]);
    pitches[1] = pi - pitches[0];
    for (int i = 0; i < 2; ++i) {
      const double k = 1.0 / std::cos(pitches[i]);
      yaws[i][0] = a_sin(k * m[3]);
      yaws[i][1] = pi - yaws[i][0];
      rolls[i][0] = a_sin(k * m[7]);
      rolls[i][1] = pi - rolls[i][0];
    }
  } else {
    // Gimbal lock: only roll - yaw (pitch +90) or roll + yaw (pitch -90) is fixed, so each
    // pitch offers the turn as all roll or as all yaw.
    pitches[0] = half_pi;
    pitches[1] = -half_pi;
    const double a = a_sin(m[5]);
    const double r = std::fabs(m[2] - std::cos(a)) <= solution_tolerance ? a : pi - a;
    const double q = std::fabs(m[2] + std::cos(a)) <= solution_tolerance ? -a : pi + a;
    rolls[0][0] = -r, rolls[0][1] = 0.0;
    yaws[0][0] = 0.0, yaws[0][1] = r;
    rolls[1][0] = q, rolls[1][1] = 0.0;
    yaws[1][0] = 0.0, yaws[1][1] = q;
  }

  int n = 0;
  // Keeps (roll, pitch, yaw) when it reproduces m and is not a solution kept already.
  const auto keep = [&](double roll, double pitch, double yaw) {
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    const double cr = std::cos(roll), sr = std::sin(roll);
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const bool reproduces = std::fabs(m[0] - cp * cy) <= solution_tolerance &&
                            std::fabs(m[8] - cr * cp) <= solution_tolerance &&
                            std::fabs(m[1] - (sr * sp * cy - cr * sy)) <= solution_tolerance &&
                            std::fabs(m[2] - (cr * sp * cy + sr * sy)) <= solution_tolerance &&
                            std::fabs(m[4] - (sr * sp * sy + cr * cy)) <= solution_tolerance &&
                            std::fabs(m[5] - (cr * sp * sy - sr * cy)) <= solution_tolerance;
    if (!reproduces) return;
    for (int k = 0; k < n; ++k) {
      if (std::fabs(angles[k][0] - roll) <= solution_tolerance &&
          std::fabs(angles[k][1] - pitch) <= solution_tolerance &&
          std::fabs(angles[k][2] - yaw) <= solution_tolerance) {
        return;
      }
    }
    angles[n][0] = roll;
    angles[n][1] = pitch;
    angles[n][2] = yaw;
    ++n;
  };
  for (int i = 0; i < 2; ++i) {
    for (int ri = 0; ri < 2; ++ri) {
      for (int yi = 0; yi < 2; ++yi) keep(rolls[i][ri], pitches[i], yaws[i][yi]);
    }
  }
  // Within about 1e-3 of plus or minus 90 degrees of pitch (but further than 1e-10), the arc
  // sines above lose the angles and no candidate reproduces the rotation. Every rotation has a
  // decomposition, so there the two solutions are taken from the elements that still carry
  // the cosine of the pitch.
  const double c = std::sqrt(m[0] * m[0] + m[3] * m[3]);
  if (n == 0 && c > 0.0) {
    const double pitch = std::atan2(-m[6], c);
    keep(std::atan2(m[7], m[8]), pitch, std::atan2(m[3], m[0]));
    keep(std::atan2(-m[7], -m[8]), pi - pitch, std::atan2(-m[3], -m[0]));
  }
  *count = n;
}

bool MTX3_ortho_normalize(MTX3_s* m) {
  if (MTX3_is_ortho_normal(m)) return false;
  // Bounded: a non-finite matrix never passes, and one pass leaves any finite matrix
  // ortho-normal up to rounding.
  for (int pass = 0; pass < ortho_normalize_max_passes; ++pass) {
    const VEC3_s a = {{m->m3[0], m->m3[1], m->m3[2]}};
    const VEC3_s z = {{m->m3[6], m->m3[7], m->m3[8]}};
    bool rebuilt = false;
    if (dot(a.v3, a.v3) > 1e-28 && dot(z.v3, z.v3) > 1e-28 &&
        std::fabs(dot(a.v3, z.v3)) <= ortho_tolerance) {
      VEC3_s y;
      cross(z.v3, a.v3, y.v3);
      // Rows too short for the init's null test are left to the rebuild in this same pass,
      // which a refused init would otherwise leave unchanged for ever.
      rebuilt = MTX3_init_y_z(&y, &z, m) != 0;
    }
    if (!rebuilt) MTX3__rebuild(m, pass == 0);
    if (MTX3_is_ortho_normal(m)) break;
  }
  return true;
}

void MTX3_multiply(const MTX3_s* a, const MTX3_s* b, MTX3_s* c) {
  MTX3_s t;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      t.m3[3 * r + k] = b->m3[3 * r] * a->m3[k] + b->m3[3 * r + 1] * a->m3[3 + k] +
                        b->m3[3 * r + 2] * a->m3[6 + k];
    }
  }
  if (MTX3_is_ortho_normal(a) && MTX3_is_ortho_normal(b)) MTX3_ortho_normalize(&t);
  *c = t;
}

void MTX3_multiply_t(const MTX3_s* a, const MTX3_s* b, MTX3_s* c) {
  MTX3_s t;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      t.m3[3 * r + k] = b->m3[3 * r] * a->m3[3 * k] + b->m3[3 * r + 1] * a->m3[3 * k + 1] +
                        b->m3[3 * r + 2] * a->m3[3 * k + 2];
    }
  }
  if (MTX3_is_ortho_normal(a) && MTX3_is_ortho_normal(b)) MTX3_ortho_normalize(&t);
  *c = t;
}

}  // extern "C"
