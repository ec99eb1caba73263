// The 3x3 helpers that stay inside the library: the sine-cosine work behind roll-pitch-yaw,
// snapping and rebuilding, and the element-wise repair that the 4x4 transforms use.
#include <cmath>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "zrmath/zrmath.h"
#include "zrmath/zrmath_private.h"

namespace {

// One limit serves three uses: snapping elements to 0 or 1, the shortest row MTX3_fixup accepts,
// and the smallest change it reports.
constexpr double unit_tolerance = 1e-10;

// -1 for a value <= 0, as the tidy and the snapping want it (0 goes negative).
double sign_of(double v) { return v <= 0.0 ? -1.0 : 1.0; }

double* row(MTX3_s* m, int r) { return m->m3 + 3 * r; }

}  // namespace

extern "C" {

// Reports at checking level 1 and above and does not alter the matrix, so a caller still gets a
// bad result back. The name goes into the text.
void MTX3__check_ortho_normal(const MTX3_s* m, const char* name) {
  if (MACH__checking_level > 0 && !MTX3_is_ortho_normal(m)) {
    ERROR_assertion_failed(ERROR_line, "MTX3_is_ortho_normal (%s)", name);
  }
}

// Makes a rounded pair fit sine squared plus cosine squared = 1. Near an axis it becomes exact;
// otherwise the component of larger magnitude is kept and the other recomputed with its old sign.
// The pair 0, 0 becomes sine 0, cosine -1.
void MTX3__tidy_sin_cos(double* s, double* c) {
  const double as = std::fabs(*s), ac = std::fabs(*c);
  if (ac > 0.9999999999 || as <= 1e-10) {
    *s = 0.0;
    *c = sign_of(*c);
  } else if (as > 0.9999999999 || ac <= 1e-10) {
    *c = 0.0;
    *s = sign_of(*s);
  } else if (std::fabs(*s * *s + *c * *c - 1.0) <= 1e-20) {
    // already a consistent pair
  } else if (ac > as) {
    *s = sign_of(*s) * std::sqrt(1.0 - *c * *c);
  } else {
    *c = sign_of(*c) * std::sqrt(1.0 - *s * *s);
  }
}

// Takes each cosine before its sine, whereas MTX3__ask_rpy_sin_cos returns the sine at index 0 and
// the cosine at index 1.
void MTX3__init_rpy_sin_cos(double cr, double sr, double cp, double sp, double cy, double sy,
                            MTX3_s* out) {
  double* m = out->m3;
  m[0] = cp * cy;
  m[1] = sr * sp * cy - cr * sy;
  m[2] = cr * sp * cy + sr * sy;
  m[3] = cp * sy;
  m[4] = sr * sp * sy + cr * cy;
  m[5] = cr * sp * sy - sr * cy;
  m[6] = -sp;
  m[7] = sr * cp;
  m[8] = cr * cp;
  MTX3__check_ortho_normal(out, "rot_mat");
}

// The axis must already have unit length. A quarter turn about z (c = 0, s = 1) gives the rows 0
// -1 0, 1 0 0 and 0 0 1.
void MTX3__init_rotation(double c, double s, const VEC3_s* unit_axis, MTX3_s* out) {
  const double x = unit_axis->v3[0], y = unit_axis->v3[1], z = unit_axis->v3[2];
  const double t = 1.0 - c;
  double* m = out->m3;
  m[0] = t * x * x + c;
  m[1] = t * x * y - s * z;
  m[2] = t * x * z + s * y;
  m[3] = t * x * y + s * z;
  m[4] = t * y * y + c;
  m[5] = t * y * z - s * x;
  m[6] = t * x * z - s * y;
  m[7] = t * y * z + s * x;
  m[8] = t * z * z + c;
  MTX3__check_ortho_normal(out, "r");
}

void MTX3__ask_rpy_sin_cos(const MTX3_s* mat, double roll[2], double pitch[2], double yaw[2]) {
  const double* m = mat->m3;
  // This is the squared cosine of the pitch; at or below 1e-20, dividing by its root would give
  // meaningless roll and yaw.
  const double sum = m[0] * m[0] + m[3] * m[3];
  if (std::fabs(sum) > 1e-20) {
    const double c = std::sqrt(sum);
    // The positive root confines the pitch to -90 to 90 degrees.
    pitch[0] = -m[6], pitch[1] = c;
    roll[0] = m[7] / c, roll[1] = m[8] / c;
    yaw[0] = m[3] / c, yaw[1] = m[0] / c;
    MTX3__tidy_sin_cos(&pitch[0], &pitch[1]);
    MTX3__tidy_sin_cos(&roll[0], &roll[1]);
    MTX3__tidy_sin_cos(&yaw[0], &yaw[1]);
    return;
  }
  // Pitch at plus or minus 90 degrees: roll and yaw turn about the same axis, so the whole
  // turn is given to roll.
  if (m[6] >= 0.0) {
    // With yaw 0 and pitch sine -1, element 1 is minus the roll sine and element 4 the roll
    // cosine.
    pitch[0] = -1.0, pitch[1] = 0.0;
    roll[0] = -m[1], roll[1] = m[4];
  } else {
    pitch[0] = 1.0, pitch[1] = 0.0;
    roll[0] = m[1], roll[1] = m[4];
  }
  yaw[0] = 0.0, yaw[1] = 1.0;
  MTX3__tidy_sin_cos(&roll[0], &roll[1]);
}

// Returns true if an element was changed. The unit-length row 1e-5, 1 - 5e-11, 0 becomes 0, 1, 0,
// although 1e-5 alone is too large to snap.
bool MTX3__snap_to_axes(MTX3_s* m) {
  bool changed = false;
  for (int r = 0; r < 3; ++r) {
    double* e = row(m, r);
    for (int j = 0; j < 3; ++j) {
      const double v = e[j];
      if (v == 0.0 || v == 1.0 || v == -1.0) continue;
      if (std::fabs(v) <= unit_tolerance) {
        e[j] = 0.0;
        changed = true;
      } else if (std::fabs(std::fabs(v) - 1.0) <= unit_tolerance) {
        // A unit element makes the row an axis: the other two must vanish.
        e[j] = sign_of(v);
        e[(j + 1) % 3] = 0.0;
        e[(j + 2) % 3] = 0.0;
        changed = true;
        break;
      }
    }
  }
  return changed;
}

// Snapping first keeps stray values out of the angles; snapping again clears the rounding left by
// the products.
void MTX3__rebuild(MTX3_s* m, bool snap) {
  if (snap) MTX3__snap_to_axes(m);
  double roll[2], pitch[2], yaw[2];
  MTX3__ask_rpy_sin_cos(m, roll, pitch, yaw);
  MTX3__init_rpy_sin_cos(roll[1], roll[0], pitch[1], pitch[0], yaw[1], yaw[0], m);
  if (snap) MTX3__snap_to_axes(m);
}

// Returns 0 if row 0 or row 1 is too short, yet still writes the rows back and reports changes.
int MTX3_fixup(MTX3_s* m) {
  const MTX3_s old = *m;
  int result = 1;
  for (int i = 0; i < 6; ++i) {
    const double v = m->m3[i];
    if (std::fabs(v) <= unit_tolerance) {
      m->m3[i] = 0.0;
    } else if (std::fabs(std::fabs(v) - 1.0) <= unit_tolerance) {
      m->m3[i] = sign_of(v);
    }
  }
  VEC3_s rows[3];
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < 3; ++j) rows[r].v3[j] = m->m3[3 * r + j];
  }
  double length;
  if (!VEC3_unitize(&rows[0], unit_tolerance, &length, &rows[0])) {
    if (MACH__checking_level >= 1) ERROR_note(ERROR_line, "X vector of matrix is zero");
    result = 0;
  } else if (!VEC3_unitize(&rows[1], unit_tolerance, &length, &rows[1])) {
    if (MACH__checking_level >= 1) ERROR_note(ERROR_line, "Y vector of matrix is zero");
    result = 0;
  } else {
    // Row 0 keeps its direction; row 1 is replaced by its part perpendicular to row 0, and the old
    // row 2 is ignored.
    VEC3__cross(rows[0].v3, rows[1].v3, rows[2].v3);
    VEC3_unitize(&rows[2], unit_tolerance, &length, &rows[2]);
    VEC3__cross(rows[2].v3, rows[0].v3, rows[1].v3);
  }
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < 3; ++j) m->m3[3 * r + j] = rows[r].v3[j];
  }
  // Row 2 is derived, so only the rows the caller gave are reported.
  for (int i = 0; i < 6; ++i) {
    // Changes up to 1e-10, such as those from snapping, are skipped, and so is a NaN difference.
    if (!(std::fabs(m->m3[i] - old.m3[i]) > unit_tolerance)) continue;
    if (MACH__checking_level >= 1) {
      ERROR_note(ERROR_line, "Element %d of matrix modified from %25.15f to %25.15f", i, old.m3[i],
                 m->m3[i]);
    } else {
      ERROR_lprintf("MTX3_fixup: Element %d of matrix modified from %25.15f to %25.15f\n", i,
                    old.m3[i], m->m3[i]);
    }
  }
  return result;
}

}  // extern "C"
