// 4x4 transforms: products, tests, repair of the rotation part, inversion and the constructors.
#include <cmath>

#include "zrmath/zrmath.h"
#include "zrmath/zrmath_private.h"

namespace {

constexpr double null_squared = 1e-20;
constexpr double unit_tolerance = 1e-10;
// Not pi / 180 (0.017453292519943295): the transforms were always built with this double.
constexpr double degree = 0.01745329251994328;

const MTX4_s identity = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

constexpr int rotation_elements[9] = {0, 1, 2, 4, 5, 6, 8, 9, 10};

MTX3_s rotation_part(const MTX4_s* m) {
  MTX3_s r;
  for (int i = 0; i < 9; ++i) r.m3[i] = m->m4[rotation_elements[i]];
  return r;
}

void set_rotation_part(const MTX3_s& r, MTX4_s* m) {
  for (int i = 0; i < 9; ++i) m->m4[rotation_elements[i]] = r.m3[i];
}

MTX4_s embed(const double* r) {
  MTX4_s m = identity;
  for (int i = 0; i < 9; ++i) m.m4[rotation_elements[i]] = r[i];
  return m;
}

MTX4_s translation(const double* v, double sign) {
  MTX4_s m = identity;
  m.m4[3] = sign * v[0];
  m.m4[7] = sign * v[1];
  m.m4[11] = sign * v[2];
  return m;
}

// T(p) m T(-p): m applied about the point p.
void about_point(const double* p, const MTX4_s& m, MTX4_s* out) {
  const MTX4_s to_origin = translation(p, -1.0), back = translation(p, 1.0);
  MTX4_s t;
  MTX4_multiply(&to_origin, &m, &t);
  MTX4_multiply(&t, &back, out);
}

// The unit vector of a direction that both null tests pass: the squared length above 1e-20
// and the length above 1e-10. Their boundaries differ by a rounding, so a vector can pass the
// first and still unitise to zero.
bool unit_direction(const VEC3_s* v, VEC3_s* u) {
  if (VEC3__dot(v->v3, v->v3) <= null_squared) return false;
  double length;
  return VEC3_unitize(v, unit_tolerance, &length, u) != 0;
}

bool is_null(const VEC3_s* v) { return VEC3__dot(v->v3, v->v3) <= null_squared; }

}  // namespace

extern "C" {

void MTX4_multiply(const MTX4_s* a, const MTX4_s* b, MTX4_s* c) {
  MTX4_s t;
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 4; ++k) {
      const double* br = b->m4 + 4 * r;
      t.m4[4 * r + k] =
          br[0] * a->m4[k] + br[1] * a->m4[4 + k] + br[2] * a->m4[8 + k] + br[3] * a->m4[12 + k];
    }
  }
  *c = t;
}

void MTX4_multiply_t(const MTX4_s* a, const MTX4_s* b, MTX4_s* c) {
  MTX4_s t;
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 4; ++k) {
      const double* br = b->m4 + 4 * r;
      const double* ak = a->m4 + 4 * k;
      t.m4[4 * r + k] = br[0] * ak[0] + br[1] * ak[1] + br[2] * ak[2] + br[3] * ak[3];
    }
  }
  *c = t;
}

int MTX4_fixup(MTX4_s* m) {
  MTX3_s r = rotation_part(m);
  const int result = MTX3_fixup(&r);
  set_rotation_part(r, m);
  return result;
}

bool MTX4_is_ortho_normal(const MTX4_s* m) {
  const MTX3_s r = rotation_part(m);
  return MTX3_is_ortho_normal(&r);
}

bool MTX4_ortho_normalize(MTX4_s* m) {
  MTX3_s r = rotation_part(m);
  if (!MTX3_ortho_normalize(&r)) return false;
  set_rotation_part(r, m);
  return true;
}

int MTX4_invert(const MTX4_s* a, MTX4_s* inverse) {
  return MTX4__invert(a->m4, inverse->m4);
}

bool MTX4_is_equal(const MTX4_s* a, const MTX4_s* b, double tolerance) {
  // "Not within" rather than "beyond", so that a NaN element is never equal to anything: a
  // NaN translation taken for the identity would be dropped where identities are left out.
  for (int i = 0; i < 16; ++i) {
    if (!(std::fabs(a->m4[i] - b->m4[i]) <= tolerance)) return false;
  }
  return MTX4_is_ortho_normal(a) == MTX4_is_ortho_normal(b);
}

bool MTX4_is_equal_transform(const MTX4_s* a, const MTX4_s* b, double rotation_tolerance,
                             double distance_tolerance, double scale_tolerance) {
  // Written as "not within", as above, so that NaN fails.
  if (!(std::fabs(a->m4[15] - b->m4[15]) <= scale_tolerance)) return false;
  const double dx = a->m4[3] - b->m4[3], dy = a->m4[7] - b->m4[7], dz = a->m4[11] - b->m4[11];
  if (!(dx * dx + dy * dy + dz * dz <= distance_tolerance * distance_tolerance)) return false;
  const MTX3_s ra = rotation_part(a), rb = rotation_part(b);
  return MTX3_is_equal(&ra, &rb, rotation_tolerance);
}

bool MTX4_is_identity(const MTX4_s* m, double tolerance) {
  return MTX4_is_equal(m, &identity, tolerance);
}

void MTX4_scaling(const PNT3_s* centre, const VEC3_s* factors, MTX4_s* out) {
  MTX4_s s = identity;
  s.m4[0] = factors->v3[0];
  s.m4[5] = factors->v3[1];
  s.m4[10] = factors->v3[2];
  about_point(centre->p3, s, out);
}

int MTX4_rotation(const PNT3_s* point, const VEC3_s* axis, double angle, MTX4_s* out) {
  VEC3_s u;
  if (!unit_direction(axis, &u)) return 1;
  if (angle < 0.0) {
    for (double& e : u.v3) e = -e;
  }
  const double radians = std::fabs(angle) * degree;
  double r[9];
  h923(u.v3, &radians, r);
  about_point(point->p3, embed(r), out);
  return 0;
}

int MTX4_mirror(const PNT3_s* point, const VEC3_s* normal, MTX4_s* out) {
  VEC3_s u;
  if (!unit_direction(normal, &u)) return 1;
  double m[9];
  h924(u.v3, m);
  about_point(point->p3, embed(m), out);
  return 0;
}

int MTX4_csys_to_csys(const PNT3_s* origin1, const VEC3_s* x1, const VEC3_s* y1,
                      const PNT3_s* origin2, const VEC3_s* x2, const VEC3_s* y2, MTX4_s* out) {
  if (is_null(x1) || is_null(y1) || is_null(x2) || is_null(y2)) return 1;
  MTX3_s r1, r2;
  if (!MTX3_init(x1, y1, &r1) || !MTX3_init(x2, y2, &r2)) return 1;
  const MTX4_s m1 = embed(r1.m3);
  MTX4_s m2 = embed(r2.m3);
  // A rotation always inverts.
  if (MTX4_invert(&m2, &m2) != 0) return 1;
  const MTX4_s from = translation(origin1->p3, -1.0), to = translation(origin2->p3, 1.0);
  MTX4_s t;
  MTX4_multiply(&from, &m1, &t);
  MTX4_multiply(&t, &m2, &t);
  MTX4_multiply(&t, &to, out);
  return 0;
}

}  // extern "C"
