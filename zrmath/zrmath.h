#ifndef ZRMATH_ZRMATH_H
#define ZRMATH_ZRMATH_H

/* The math library: 3-vectors, 3x3 rotation matrices and the process-wide settings record with
   its tolerances, work coordinates and pending-display list.

   Valid C; every function has C linkage. Callers own every vector, matrix and array passed in;
   nothing is allocated. Angles are radians. At checking level 1 or more (MACH__checking_level)
   some operations report failed assertions through ERROR_assertion_failed and, when an
   assertion handler lets them, go on. Non-finite input is not refused: it gives non-finite
   output. */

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
