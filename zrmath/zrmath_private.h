#ifndef ZRMATH_ZRMATH_PRIVATE_H
#define ZRMATH_ZRMATH_PRIVATE_H

/* Inside the math library only: none of these is exported from libzrmath.so. */

#include "zrmath/zrmath.h"

ZR_BEGIN_C

static inline double VEC3__dot(const double* a, const double* b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

/* c = a x b; c may be a or b. */
static inline void VEC3__cross(const double* a, const double* b, double* c) {
  const double x = a[1] * b[2] - a[2] * b[1];
  const double y = a[2] * b[0] - a[0] * b[2];
  const double z = a[0] * b[1] - a[1] * b[0];
  c[0] = x;
  c[1] = y;
  c[2] = z;
}

/* The element-wise repair behind the 4x4 repair: snaps m0..m5 to 0 and plus or minus 1,
   makes rows 0 and 1 unit and rebuilds a right-handed frame; 0 when row 0 or row 1 is null.
   Changed elements are noted (checking level 1 or more) or logged (level 0). */
int MTX3_fixup(MTX3_s* m);

/* (sine, cosine) pairs */
void MTX3__tidy_sin_cos(double* s, double* c);
void MTX3__init_rpy_sin_cos(double cr, double sr, double cp, double sp, double cy, double sy,
                            MTX3_s* out);
void MTX3__init_rotation(double c, double s, const VEC3_s* unit_axis, MTX3_s* out);
void MTX3__ask_rpy_sin_cos(const MTX3_s* m, double roll[2], double pitch[2], double yaw[2]);
bool MTX3__snap_to_axes(MTX3_s* m);
void MTX3__rebuild(MTX3_s* m, bool snap);
/* At checking level 1 or more, the assertion "MTX3_is_ortho_normal (<name>)" when m fails. */
void MTX3__check_ortho_normal(const MTX3_s* m, const char* name);

/* The tolerance of a kind: tolerances[kind] for kinds 0 to 7; 0.0 for any other kind, after
   an assertion at checking level 1 or more. Every reader of a caller's kind goes through it. */
double ACOM__ask_tolerance_of_kind(int kind);

/* ludcmp_a, telling besides whether an exactly zero pivot had to be replaced by 1e-20: the
   factors are then those of a singular matrix, which MTX4_invert refuses to invert. */
int MTX4__ludcmp(double** a, int n, int* index, double* parity, bool* zero_pivot);
/* MTX4_invert on the sixteen elements in row order, with the same operations as ludcmp_a and
   lubksb_a and so the same bits, on the stack. inverse may be a; it is unwritten on 1. */
int MTX4__invert(const double a[16], double inverse[16]);

ZR_END_C

#endif
