/*
 * Classifies and builds 3D vectors: unit vectors, parallel and perpendicular tests, a turning
 * angle, and a split along an axis. The null, parallel and perpendicular decisions compare squares
 * and so need no square root. The split checks nothing for finiteness, and the angle checks its
 * two vectors through VEC3_unitize but not its reference. Inputs are read before result vectors
 * are written, so an output vector may be an input.
 */
#include <cmath>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "zrmath/zrmath.h"
#include "zrmath/zrmath_private.h"

namespace {

// The square of a length of 1e-10. The literal can differ in the last bit from the product 1e-10 *
// 1e-10 that VEC3_unitize forms, so a vector at the boundary may be null to one test and not to
// the other.
constexpr double null_squared = 1e-20;
constexpr double finite_limit = 1e19;
constexpr double two_pi = 6.283185307179586;

constexpr auto dot = VEC3__dot;
constexpr auto cross = VEC3__cross;

// Written so that NaN fails as well as a magnitude of 1e19 or more.
bool is_finite(const VEC3_s* v) {
  for (double c : v->v3) {
    if (!(std::fabs(c) < finite_limit)) return false;
  }
  return true;
}

// The texts differ in spacing from one operation to the other, and callers match them exactly.
void check_finite(const VEC3_s* v, const char* text) {
  if (MACH__checking_level > 0 && !is_finite(v)) ERROR_assertion_failed(ERROR_line, "%s", text);
}

}  // namespace

extern "C" {

int VEC3_unitize(const VEC3_s* v, double tolerance, double* length, VEC3_s* unit) {
  check_finite(v, "VEC3_is_finite (u)");
  const double x = v->v3[0], y = v->v3[1], z = v->v3[2];
  const double q = (y * y + z * z) + x * x;
  // A NaN sum fails this comparison, so it goes on to return 1 with NaN results.
  if (q <= tolerance * tolerance) {
    *length = 0.0;
    unit->v3[0] = unit->v3[1] = unit->v3[2] = 0.0;
    return 0;
  }
  const double len = std::sqrt(q);
  const double inverse = 1.0 / len;
  *length = len;
  unit->v3[0] = x * inverse;
  unit->v3[1] = y * inverse;
  unit->v3[2] = z * inverse;
  return 1;
}

bool VEC3_is_parallel(const VEC3_s* a, const VEC3_s* b, double tolerance) {
  check_finite(a, "VEC3_is_finite( u )");
  check_finite(b, "VEC3_is_finite( v )");
  const double aa = dot(a->v3, a->v3), bb = dot(b->v3, b->v3);
  if (aa <= null_squared || bb <= null_squared) return true;
  double c[3];
  cross(a->v3, b->v3, c);
  // This is the squared sine of the angle, so the tolerance is a sine: 1 degree gives about
  // 3.046e-4, within 0.0175 squared (3.063e-4).
  return dot(c, c) / (aa * bb) <= tolerance * tolerance;
}

bool VEC3_is_perpendicular(const VEC3_s* a, const VEC3_s* b, double tolerance) {
  check_finite(a, "VEC3_is_finite( u )");
  check_finite(b, "VEC3_is_finite( v )");
  const double aa = dot(a->v3, a->v3), bb = dot(b->v3, b->v3);
  if (aa <= null_squared || bb <= null_squared) return true;
  const double ab = dot(a->v3, b->v3);
  return ab * ab / (aa * bb) <= tolerance * tolerance;
}

// The result is not unitised: (1, 2, 3) gives (0, 3, -2).
int VEC3_ask_perpendicular(const VEC3_s* v, VEC3_s* p) {
  check_finite(v, "VEC3_is_finite (u)");
  const double x = v->v3[0], y = v->v3[1], z = v->v3[2];
  if (dot(v->v3, v->v3) <= null_squared) {
    p->v3[0] = p->v3[1] = p->v3[2] = 0.0;
    return 0;
  }
  const double ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
  double r[3];
  // The smallest component becomes 0; of the other two, the smaller changes sign.
  if (ax < ay) {
    if (ax < az) {
      if (ay >= az) {
        r[0] = 0.0, r[1] = -z, r[2] = y;
      } else {
        r[0] = 0.0, r[1] = z, r[2] = -y;
      }
    } else {
      r[0] = y, r[1] = -x, r[2] = 0.0;
    }
  } else if (ay >= az) {
    if (ay >= ax) {
      r[0] = y, r[1] = -x, r[2] = 0.0;
    } else {
      r[0] = -y, r[1] = x, r[2] = 0.0;
    }
  } else if (ax >= az) {
    r[0] = -z, r[1] = 0.0, r[2] = x;
  } else {
    r[0] = z, r[1] = 0.0, r[2] = -x;
  }
  p->v3[0] = r[0];
  p->v3[1] = r[1];
  p->v3[2] = r[2];
  return 1;
}

double VEC3_angle_between(const VEC3_s* a, const VEC3_s* b, const VEC3_s* reference) {
  VEC3_s ua, ub;
  double length;
  if (!VEC3_unitize(a, 1e-10, &length, &ua)) return 0.0;
  if (!VEC3_unitize(b, 1e-10, &length, &ub)) return 0.0;
  const double d = dot(ua.v3, ub.v3);
  double c[3];
  cross(ua.v3, ub.v3, c);
  double s = std::sqrt(dot(c, c));
  // Only the sign of this product matters, so the reference may have any length.
  if (dot(c, reference->v3) < 0.0) s = -s;
  double theta = std::atan2(s, d);
  // This has to precede the wrap below, which would turn -5e-11 into almost a full turn.
  if (std::fabs(theta) <= 1e-10) return 0.0;
  if (theta < 0.0) theta += two_pi;
  return theta;
}

// The axis must have unit length, since d * axis is the projection of v only then; an axis of
// length 2 would give four times the projection.
void VEC3_make_trihedral(const VEC3_s* v, const VEC3_s* axis, VEC3_s* across, VEC3_s* normal,
                         VEC3_s* along) {
  const double d = dot(v->v3, axis->v3);
  double al[3], ac[3], no[3];
  for (int i = 0; i < 3; ++i) al[i] = d * axis->v3[i];
  for (int i = 0; i < 3; ++i) ac[i] = v->v3[i] - al[i];
  cross(axis->v3, ac, no);
  for (int i = 0; i < 3; ++i) {
    along->v3[i] = al[i];
    across->v3[i] = ac[i];
    normal->v3[i] = no[i];
  }
}

}  // extern "C"
