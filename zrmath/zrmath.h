#ifndef ZRMATH_ZRMATH_H
#define ZRMATH_ZRMATH_H

/* The math library: 3-vectors, 3x3 rotation matrices, 4x4 transforms, LU decomposition, the
   process-wide settings record with its tolerances, work coordinates and pending-display list,
   and the older numeric routines.

   Valid C; every function has C linkage. Callers own every vector, matrix and array passed in;
   nothing is allocated except the scratch of ludcmp_a. Angles are radians. At checking level 1 or
   more (MACH__checking_level) some operations report failed assertions through
   ERROR_assertion_failed and, when an assertion handler lets them, go on. Non-finite input is not
   refused: it gives non-finite output. */

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "kelp/zr_export.h"

ZR_BEGIN_C

/* x, y, z */
typedef struct VEC3_s {
  double v3[3];
} VEC3_s;

/* A point; the same shape as a vector. */
typedef struct PNT3_s {
  double p3[3];
} PNT3_s;

/* Row-major: element (i, j) is m3[3 * i + j]. The rows of a rotation are the unit x, y and z
   axes of a frame. */
typedef struct MTX3_s {
  double m3[9];
} MTX3_s;

/* ---- Vectors ---- */

/* unit = v / |v| and length = |v|, result 1; when |v| is at most tolerance: length 0, unit
   (0, 0, 0), result 0. unit may be v. */
ZR_EXPORT int VEC3_unitize(const VEC3_s* v, double tolerance, double* length, VEC3_s* unit);
/* The sine of the angle between a and b is at most tolerance (anti-parallel passes); a null
   vector is parallel to everything. */
ZR_EXPORT bool VEC3_is_parallel(const VEC3_s* a, const VEC3_s* b, double tolerance);
/* The cosine of the angle between a and b is at most tolerance; a null vector is
   perpendicular to everything. */
ZR_EXPORT bool VEC3_is_perpendicular(const VEC3_s* a, const VEC3_s* b, double tolerance);
/* Some vector perpendicular to v, not unit; 0 and (0, 0, 0) for a null v. */
ZR_EXPORT int VEC3_ask_perpendicular(const VEC3_s* v, VEC3_s* p);
/* The angle in [0, 2 pi) that turns a into b counter-clockwise seen from the tip of
   reference; 0 when a or b is null. */
ZR_EXPORT double VEC3_angle_between(const VEC3_s* a, const VEC3_s* b, const VEC3_s* reference);
/* Splits v about the unit axis: along = (v.axis) axis, across = v - along,
   normal = axis x across. The outputs may be the inputs. */
ZR_EXPORT void VEC3_make_trihedral(const VEC3_s* v, const VEC3_s* axis, VEC3_s* across,
                                   VEC3_s* normal, VEC3_s* along);

/* ---- 3x3 rotation matrices ---- */

/* Rows of unit length and pairwise perpendicular, within 1e-14; a reflection passes. */
ZR_EXPORT bool MTX3_is_ortho_normal(const MTX3_s* m);
/* Every element within tolerance, and both or neither ortho-normal. */
ZR_EXPORT bool MTX3_is_equal(const MTX3_s* a, const MTX3_s* b, double tolerance);
ZR_EXPORT bool MTX3_is_identity(const MTX3_s* m, double tolerance);

/* The init functions give 1 when out was built and 0 (out untouched) for a null axis or, for
   two or three axes, axes further than 1e-10 from perpendicular. The result is right-handed. */
ZR_EXPORT int MTX3_init(const VEC3_s* x, const VEC3_s* y, MTX3_s* out);
/* Keeps the direction of z. */
ZR_EXPORT int MTX3_init_y_z(const VEC3_s* y, const VEC3_s* z, MTX3_s* out);
/* z is only checked; row 2 is x cross y. */
ZR_EXPORT int MTX3_init_x_y_z(const VEC3_s* x, const VEC3_s* y, const VEC3_s* z, MTX3_s* out);
ZR_EXPORT int MTX3_init_x(const VEC3_s* x, MTX3_s* out);
ZR_EXPORT int MTX3_init_z(const VEC3_s* z, MTX3_s* out);
/* Rows x, y, x cross y, exactly as given. */
ZR_EXPORT void MTX3_init_no_check(const VEC3_s* x, const VEC3_s* y, MTX3_s* out);
/* Rz(yaw) * Ry(pitch) * Rx(roll). */
ZR_EXPORT void MTX3_init_roll_pitch_yaw(double roll, double pitch, double yaw, MTX3_s* out);
/* The rotation by angle about axis; the identity for a null axis. */
ZR_EXPORT void MTX3_rot_about_axis(double angle, const VEC3_s* axis, MTX3_s* out);
/* One decomposition, each angle in [-pi, pi]; at a pitch of plus or minus 90 degrees the yaw
   is 0 and the whole turn about z is given as roll. */
ZR_EXPORT void MTX3_ask_roll_pitch_yaw(const MTX3_s* m, double* roll, double* pitch, double* yaw);
/* Every decomposition, as (roll, pitch, yaw) triples: at most 8, so angles needs room for 8.
   The angles are not brought into a standard range. A matrix that is no rotation gives 0. */
ZR_EXPORT void MTX3_ask_all_roll_pitch_yaw(const MTX3_s* m, int* count, double angles[][3]);
/* Repairs m into an ortho-normal matrix; false when it already was one (m untouched).
   Rows too short to be made unit (below 1e-10) are rebuilt into a rotation. The repair passes
   are bounded. A non-finite element is rebuilt away when the rebuild does not read it;
   otherwise the matrix keeps non-finite elements after the last pass and is not ortho-normal.
   The result is true either way. */
ZR_EXPORT bool MTX3_ortho_normalize(MTX3_s* m);
/* c = b * a: applying c is applying a, then b. c may be a or b. */
ZR_EXPORT void MTX3_multiply(const MTX3_s* a, const MTX3_s* b, MTX3_s* c);
/* c = b * transpose(a). c may be a or b. */
ZR_EXPORT void MTX3_multiply_t(const MTX3_s* a, const MTX3_s* b, MTX3_s* c);

/* ---- 4x4 transforms ----

   Row-major: element (i, j) is m4[4 * i + j]. Elements 0-2, 4-6 and 8-10 are the rotation
   part, 3, 7 and 11 the translation, 12-14 the bottom row and 15 the scale element. A point p
   maps to M (p, 1). The constructors, MTX4_invert and ludcmp_a give 0 for success and 1 for
   failure, and a failure leaves the output unwritten. Angles are degrees in MTX4_rotation. */
typedef struct MTX4_s {
  double m4[16];
} MTX4_s;

/* c = b * a: applying c is applying a, then b. c may be a or b. Never repaired. */
ZR_EXPORT void MTX4_multiply(const MTX4_s* a, const MTX4_s* b, MTX4_s* c);
/* c = b * transpose(a). c may be a or b. */
ZR_EXPORT void MTX4_multiply_t(const MTX4_s* a, const MTX4_s* b, MTX4_s* c);
/* The rotation part through MTX3_fixup (element snapping, rows made unit, right-handed
   rebuild), always written back; 0 when row 0 or row 1 of it is null. Translation, bottom row
   and scale element are not touched. */
ZR_EXPORT int MTX4_fixup(MTX4_s* m);
/* The rotation part is ortho-normal (MTX3_is_ortho_normal). */
ZR_EXPORT bool MTX4_is_ortho_normal(const MTX4_s* m);
/* Repairs the rotation part (MTX3_ortho_normalize); true when it was changed. */
ZR_EXPORT bool MTX4_ortho_normalize(MTX4_s* m);
/* 0 and the inverse, through ludcmp_a/lubksb_a; inverse may be a. 1, inverse unwritten, when
   a row of a is all exact zeros, or when the decomposition met an exactly zero pivot. Only an
   exact zero is caught: a singular matrix whose elimination rounds to a pivot near 1e-16
   instead (some matrices with two equal rows do) still gives 0 with huge elements, and so
   does a nearly singular one. It takes no storage (the same operations as ludcmp_a and
   lubksb_a, on the stack), so it needs no storage manager. */
ZR_EXPORT int MTX4_invert(const MTX4_s* a, MTX4_s* inverse);
/* Every element within tolerance, and both or neither rotation part ortho-normal. */
ZR_EXPORT bool MTX4_is_equal(const MTX4_s* a, const MTX4_s* b, double tolerance);
/* Scale elements within scale_tolerance, translations within distance_tolerance of each other
   and rotation parts equal within rotation_tolerance (MTX3_is_equal). The bottom rows are not
   compared. */
ZR_EXPORT bool MTX4_is_equal_transform(const MTX4_s* a, const MTX4_s* b, double rotation_tolerance,
                                       double distance_tolerance, double scale_tolerance);
/* MTX4_is_equal to the identity: the rotation part must be ortho-normal too. */
ZR_EXPORT bool MTX4_is_identity(const MTX4_s* m, double tolerance);
/* Scaling by factors (x, y and z) about centre. */
ZR_EXPORT void MTX4_scaling(const PNT3_s* centre, const VEC3_s* factors, MTX4_s* out);
/* Rotation by angle degrees about the line through point along axis; 1 for an axis that is
   null (squared length at most 1e-20, or length at most 1e-10). */
ZR_EXPORT int MTX4_rotation(const PNT3_s* point, const VEC3_s* axis, double angle, MTX4_s* out);
/* Reflection in the plane through point with the given normal; 1 for a null normal (as for
   the axis of MTX4_rotation). */
ZR_EXPORT int MTX4_mirror(const PNT3_s* point, const VEC3_s* normal, MTX4_s* out);
/* The transform that carries a point given in the first system (origin1, axes from x1 and y1)
   to the point with the same local coordinates in the second. 1 when an axis is null
   (squared length at most 1e-20) or an axis pair is refused by MTX3_init. */
ZR_EXPORT int MTX4_csys_to_csys(const PNT3_s* origin1, const VEC3_s* x1, const VEC3_s* y1,
                                const PNT3_s* origin2, const VEC3_s* x2, const VEC3_s* y2,
                                MTX4_s* out);

/* ---- LU decomposition (Crout, implicit row scaling, partial pivoting) ----

   a is n row pointers of n doubles each. ludcmp_a replaces a by the unit-lower and upper
   factors of the row-permuted matrix, index[j] by the row swapped with row j at step j, and
   parity by +1 or -1; an exactly zero pivot becomes 1e-20. Result 0, or 1 when a row is all
   exact zeros (a then unchanged) or n is negative or the scratch block (n doubles from
   SM_alloc) was refused (nothing written). n = 0 gives 0 and parity 1. Of equally good pivot
   rows the last wins. */
ZR_EXPORT int ludcmp_a(double** a, int n, int* index, double* parity);
/* Solves A x = b in place with the factors and index from ludcmp_a. An index entry outside 0
   to n - 1 leaves b unchanged. */
ZR_EXPORT void lubksb_a(double* const* a, int n, const int* index, double* b);

/* ---- The older numeric routines ----

   Every argument is a pointer and results come back through them. Tolerances are read from
   acom at every use: the solvers count v as zero when abs(v) <= the number tolerance as it
   stands (so after sys10 alone, with -939.0, nothing is zero; before sys10 only exact zeros
   are), while the comparisons agree within abs(tolerances[kind]), a kind outside 0 to 7
   having tolerance 0. */

/* Roots of coef[2] x^2 + coef[1] x + coef[0] into (re[k], im[k]), k < 2. status 1: no root (a
   non-zero constant), 2: a complex-conjugate pair, 3: nreal real roots, 4: all coefficients
   zero. degree: the effective degree. */
ZR_EXPORT void h014(const double* coef, double* re, double* im, int* status, int* degree,
                    int* nreal);
/* Roots of coef[3] x^3 + ... + coef[0], three of them for a cubic (status 3, degree 3; nreal
   says how many are real); a lower degree goes to h014. */
ZR_EXPORT void h016(const double* coef, double* re, double* im, int* status, int* degree,
                    int* nreal);
/* x with x[0] a + x[1] b + x[2] c = r (a, b and c the columns), by Cramer's rule. status 1
   solved, 2 singular (x unwritten). */
ZR_EXPORT void h015(const double* a, const double* b, const double* c, const double* r, double* x,
                    int* status);
/* h015, retried on the columns made unit when the first attempt is singular. */
ZR_EXPORT void h015a(const double* a, const double* b, const double* c, const double* r, double* x,
                     int* status);
/* out = a times b (complex pairs). out must not overlap a or b. */
ZR_EXPORT void h017(const double* a, const double* b, double* out);
/* out = the n-th root of z whose angle is that of z, taken in [0, 2 pi), divided by n. n = 0
   leaves out unwritten. */
ZR_EXPORT void h018(const double* z, const int* n, double* out);

/* *out = 1 when *a and *b agree within tolerance kind *kind, else 0. */
ZR_EXPORT void h805(const double* a, const double* b, const int* kind, int* out);
/* *out = 1 when abs(*a - *b) <= abs(*tolerance), else 0. */
ZR_EXPORT void h806(const double* a, const double* b, const double* tolerance, int* out);
/* *inside = 1 when *x lies in [range[0], range[1]]; an x within tolerance of an end is set to
   that end. */
ZR_EXPORT void h809(double* x, const double* range, const int* kind, int* inside);
/* *cls: 1 below the start, 2 at the start (x set to it), 3 inside, 4 at the end (x set to
   it), 5 above the end. */
ZR_EXPORT void h804(double* x, const double* range, const int* kind, int* cls);
/* Moves *x, when it is within the number tolerance of 0, out to the tolerance. */
ZR_EXPORT void h000(double* x);
/* Reduces *x into [0, *period); a negative period leaves x alone. */
ZR_EXPORT void h002(double* x, const double* period);
/* *n whole periods (*period with *use_period 1, else the range's length) bring *x into the
   range [*a, *b] (either order) when *inside is 1. x may be snapped to an end. */
ZR_EXPORT void h006(double* x, const double* a, const double* b, const int* use_period,
                    const double* period, int* inside, int* n);
/* *out = *x brought into [0, *period) by *n periods; only with *use_period 1. */
ZR_EXPORT void h0062(const double* x, const int* use_period, const double* period, double* out,
                     int* n);
/* *out = *x brought into [*a, *b] by *n periods; only with *use_period 1. */
ZR_EXPORT void h0063(const double* x, const double* a, const double* b, const int* use_period,
                     const double* period, int* inside, int* n, double* out);
/* *out = how far *b lies ahead of *a, in [0, *period). */
ZR_EXPORT void h0065(const double* a, const double* b, const double* period, double* out);
/* *out = *x brought into [*base, *base + *period] by *n periods. */
ZR_EXPORT void h0005(const double* x, const double* base, const double* period, double* out,
                     int* n);
/* Common part of the angular intervals a and b (start, end in radians, end above start):
   *status 2 and out[0..1], or 1 for none. An end of a, or the start of b, within tolerance of
   an end of the other interval is set to it, in the caller's arrays. */
ZR_EXPORT void h010(double* a, double* b, int* status, double* out);
/* As h010, in up to two pieces: *status 1 none, 2 one (out[0..1]), 3 two (out[0..3]). */
ZR_EXPORT void h009(double* a, double* b, int* status, double* out);
/* *which: 1 when *x lies on the arc from *a to *b, 2 on the arc from *b to *a (ends raised by
   2 pi where below their start), 3 on neither; *a and *b receive the arc's range (arc 2's for
   3). */
ZR_EXPORT void h012(double* a, double* b, const double* x, int* which);

/* *out = a[0] b[1] - a[1] b[0]. */
ZR_EXPORT void h003(const double* a, const double* b, double* out);
/* *out = a . (b x c). */
ZR_EXPORT void h004(const double* a, const double* b, const double* c, double* out);
/* out = the point at *angle (radians) on the circle of *radius about centre, in its z plane. */
ZR_EXPORT void h013(const double* centre, const double* radius, const double* angle, double* out);
/* out (9): rows u, v x u, v, u a unit vector across v (v is taken as unit). u is unitised
   with the length tolerance, so it is null while that tolerance is -939.0. out must not
   overlap v. */
ZR_EXPORT void h099(const double* v, double* out);
/* out = m v (m 9 doubles, row-major). out may be v. */
ZR_EXPORT void h100(const double* v, const double* m, double* out);
/* out = transpose of m. out must not overlap m. */
ZR_EXPORT void h110(const double* m, double* out);
/* *out = squared distance of two 2-D points. */
ZR_EXPORT void h200(const double* a, const double* b, double* out);
/* *out = 1 when the squared distance of two 2-D points is at most abs(*tolerance). */
ZR_EXPORT void h206(const double* a, const double* b, const double* tolerance, int* out);
/* *out = the distance of two 3-D points. */
ZR_EXPORT void h301(const double* a, const double* b, double* out);
/* out (9) = the rotation by *angle (radians) about the unit axis, not unitised. */
ZR_EXPORT void h923(const double* axis, const double* angle, double* out);
/* out (9) = I - 2 n n transposed, for a unit n. */
ZR_EXPORT void h924(const double* n, double* out);

/* ---- Library settings ---- */

/* The settings record. Unnamed groups are the host's settings, which the library only
   initialises (sys10). No pointer inside: the layout is the same for every pointer width. */
typedef struct acom_s {
  int32_t leading_group[80];
  int32_t group_a[24];
  double group_b[27];
  double group_c[50];
  double one_double;
  double MEC; /* length scale: length tolerance = MEC x number tolerance */
  double group_d[3];
  double name_display_char_size;
  double group_e[5];
  /* By kind: 0 number, 1 length, 2 length squared, 3-6 the host's, 7 length squared x 1e8. */
  double tolerances[8];
  double group_f[32];
  double work_matrix[9]; /* rows: the work axes in absolute coordinates */
  double work_origin[3];
  double group_g[62];
  int32_t display_count; /* pending display items */
  uint32_t display_items[512];
  int32_t word_after_items;
  int32_t group_h[43];
  int32_t cleared_group[20]; /* b120a */
  int32_t word_after_cleared;
  int32_t group_i[2];
  int32_t int_after_i;
  int32_t group_j[2];
  int32_t group_k[105];
  int32_t word_after_k;
  int32_t group_l[4];
  int32_t system_color; /* 1 to 216 when set */
  int32_t group_m[2];
  int32_t cu_value;
  int32_t group_n[7];
  int32_t face_grid_counts[2]; /* default u and v face grid counts */
  int32_t group_o[4];
  int32_t word_after_o;
  int32_t int_six;
  int32_t word_after_six;
  int32_t int_after_six;
  int32_t word_before_flags;
  int32_t acom_flags; /* value 4: there never is any hatching */
  int32_t application;
  int32_t varn_flag;      /* 1: a program of the system's own language runs */
  int32_t precision_flag; /* non-zero: the fine number tolerance */
  int32_t group_p[19];
  int32_t MESW;
  int32_t group_q[21];
  int32_t varn_run_mode; /* 2: batch */
  int32_t group_r[40];
  int32_t view_of_last_cursor; /* 0: no view */
  int32_t trailing_group[4];
} acom_s;

typedef struct PXSFACTYP {
  double values[2];
} PXSFACTYP;

typedef void (*MCS_display_fn_t)(void);

typedef struct spint_s {
  int32_t words[76];
  MCS_display_fn_t display_fn; /* NULL until registered */
  int32_t char_size_note_count;
} spint_s;

/* Neither read nor written by the library. */
typedef struct srfc1_s {
  double data[12];
} srfc1_s;

/* Shared with the host, which reads and writes them directly; zero at load. */
extern ZR_EXPORT acom_s acom;
extern ZR_EXPORT PXSFACTYP pxsfac;
extern ZR_EXPORT spint_s spint;
extern ZR_EXPORT srfc1_s srfc1;

/* Initialises acom, -939 (-939.0) marking settings not given yet; *mode 1 keeps most int
   settings and group C. */
ZR_EXPORT void sys10(const int* mode);
/* Derives tolerances 0, 1, 2 and 7 from precision_flag and MEC; call after sys10 and after
   every change of either. */
ZR_EXPORT void sys21(void);
/* *out = tolerance of *kind x *value; a kind outside 0 to 7 has tolerance 0. */
ZR_EXPORT void sys22(const double* value, const int* kind, double* out);
/* Clears cleared_group. */
ZR_EXPORT void b120a(void);

ZR_EXPORT double EQ_ask_number_tolerance(void);
ZR_EXPORT double EQ_ask_length_tolerance(void);
ZR_EXPORT double EQ_ask_length_squared_tolerance(void);

ZR_EXPORT double ACOM_ask_MEC(void);
ZR_EXPORT int ACOM_ask_MESW(void);
ZR_EXPORT int ACOM_ask_application(void);
ZR_EXPORT void ACOM_set_application(int application);
ZR_EXPORT double ACOM_ask_name_display_char_size(void);
/* A size below 1e-10 is not stored (noted at checking level 1 or more, ten times at most). */
ZR_EXPORT void ACOM_set_name_display_char_size(double size);
ZR_EXPORT bool ACOM_ask_ever_any_hatching(void);
ZR_EXPORT void ACOM_set_ever_any_hatching(bool flag);

#define DISPLAY_MIN_COLOR 1
#define DISPLAY_MAX_COLOR 216
#define DSS_NO_VIEW 0

ZR_EXPORT int DISPLAY_ask_system_color(void);
ZR_EXPORT void DISPLAY_set_system_color(int color);
ZR_EXPORT int DISPLAY_ask_view_of_last_cursor(void);
ZR_EXPORT void DISPLAY_set_view_of_last_cursor(int view);

ZR_EXPORT void PX_ask_default_face_grid_counts(int counts[2]);
ZR_EXPORT void PX_set_default_face_grid_counts(const int counts[2]);

ZR_EXPORT bool VARN_in_batch(void);
ZR_EXPORT int invarn(void);
ZR_EXPORT int cu0007(void);
ZR_EXPORT void cu0008(const int* value);
/* *a = the second double of pxsfac, *b = the first. */
ZR_EXPORT void pxsfac_read_psug(double* a, double* b);
/* Copies the work matrix and origin. */
ZR_EXPORT void v6051(double matrix[9], double origin[3]);

/* Work coordinates: W = work_matrix, O = work_origin. out may be in for every map. */
/* Vector, absolute to work: W in. */
ZR_EXPORT void mapvaw(const double in[3], double out[3]);
ZR_EXPORT void map11(const double in[3], double out[3]);
/* Vector, work to absolute: transpose(W) in. */
ZR_EXPORT void mapvwa(const double in[3], double out[3]);
ZR_EXPORT void map10(const double in[3], double out[3]);
/* Point, absolute to work: W (in - O). */
ZR_EXPORT void mappaw(const double in[3], double out[3]);
ZR_EXPORT void map13(const double in[3], double out[3]);
ZR_EXPORT void m511(const double in[3], double out[3]);
/* Point, work to absolute: transpose(W) in + O. */
ZR_EXPORT void mappwa(const double in[3], double out[3]);
ZR_EXPORT void map12(const double in[3], double out[3]);
/* (x, y, z) to (radius, azimuth in [0, 2 pi), angle from the z axis in [0, pi]). */
ZR_EXPORT void map22(const double in[3], double out[3]);
/* (radius, azimuth, polar angle) to (x, y, z). */
ZR_EXPORT void map23(const double in[3], double out[3]);
/* *out = the angle of the point (*x, *y) in [0, 2 pi); values within the number tolerance of 0
   count as 0. */
ZR_EXPORT void h053(const double* y, const double* x, double* out);

/* Pending display list, in acom.display_count and acom.display_items. */
/* Installs fn as spint.display_fn; returns the previous one. */
ZR_EXPORT MCS_display_fn_t MCS_register_display_fn(MCS_display_fn_t fn);
/* Empties the list without displaying. */
ZR_EXPORT void d7390(void);
/* Appends *item; a full list (512) is handed to the display function, when there is one, and
   dropped first. */
ZR_EXPORT void d7391(const unsigned int* item);
/* Hands a non-empty list to the display function, when there is one, and empties it. */
ZR_EXPORT void d7392(void);
/* Removes every entry equal to *item, keeping the order of the others. */
ZR_EXPORT void a406(const unsigned int* item);

ZR_END_C

#endif
