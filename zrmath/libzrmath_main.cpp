// The settings record and everything that reads or writes it: initialisation, tolerances,
// accessors, work coordinates, spherical coordinates and the pending-display list.
#include <climits>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "kelp/error/error.h"
#include "kelp/mach/mach.h"
#include "zrmath/zrmath.h"
#include "zrmath/zrmath_private.h"

// Hosts read these blocks at fixed offsets; a field added or resized must show here first.
static_assert(sizeof(acom_s) == 5256 && offsetof(acom_s, tolerances) == 1120 &&
              offsetof(acom_s, display_count) == 2032 && offsetof(acom_s, system_color) == 4804);
static_assert(sizeof(PXSFACTYP) == 16 && sizeof(srfc1_s) == 96);

// Zero-filled at load; default visibility, so that a host executable's copy is the one used.
acom_s acom;
PXSFACTYP pxsfac;
spint_s spint;
srfc1_s srfc1;

namespace {

// sys10 writes this and the double below into slots that have no value yet. Code that reads a
// tolerance must allow for it: angle_of_point takes the magnitude, so an unset tolerance[0] acts
// as 939 until sys21 has run.
constexpr int unset = -939;
constexpr double unset_double = -939.0;
// Must equal the length of acom_s::display_items, since d7391 and a406 bound their indexes with
// it.
constexpr int display_capacity = 512;
constexpr double pi = std::numbers::pi;
constexpr double two_pi = 6.283185307179586;
constexpr double char_size_minimum = 1e-10;
constexpr int char_size_note_limit = 10;
// The bit is stored inverted: set means no hatching, so a record of zeros answers that there has
// been some.
constexpr int32_t no_hatching_bit = 4;

// The array length is deduced, so a resized group stays fully covered. T is deduced from both
// arguments, so the value must have the element type, hence 0u for display_items.
template <typename T, std::size_t N>
void fill(T (&group)[N], T value) {
  for (T& e : group) e = value;
}

// Reports and nothing more: callers go on to store or return the value whether or not the
// condition held. The text goes through "%s", so a percent sign in it is not read as a format.
void check(bool condition, const char* text) {
  if (MACH__checking_level > 0 && !condition) ERROR_assertion_failed(ERROR_line, "%s", text);
}

// Gives the angle of (x, y) from 0 up to 2 pi, snapping to an axis direction inside the tolerance
// band. Outside the bands atan is shifted by quadrant: y = 1, x = -1 gives -pi/4 + pi = 3 pi/4,
// and y = -1, x = 1 gives -pi/4 + 2 pi = 7 pi/4.
double angle_of_point(double y, double x) {
  const double tolerance = std::fabs(acom.tolerances[0]);
  // Tested before x, so the origin gives 0. The x test that follows also keeps x = 0 out of the
  // division, even with a zero tolerance, because the comparison is <=.
  if (std::fabs(y) <= tolerance) return x >= 0.0 ? 0.0 : pi;
  if (std::fabs(x) <= tolerance) return y >= 0.0 ? pi / 2.0 : 1.5 * pi;
  double angle = std::atan(y / x);
  if (x > 0.0 && y < 0.0) {
    angle += two_pi;
  } else if (x < 0.0) {
    angle += pi;
  }
  return angle;
}

// out = W in, with in read whole first so that out may be in.
void work_times(const double in[3], double out[3]) {
  // The matrix is stored by rows. work_transposed_times walks the same nine numbers by columns,
  // which undoes this product when the matrix is a rotation.
  const double* w = acom.work_matrix;
  const double x = in[0], y = in[1], z = in[2];
  out[0] = w[0] * x + w[1] * y + w[2] * z;
  out[1] = w[3] * x + w[4] * y + w[5] * z;
  out[2] = w[6] * x + w[7] * y + w[8] * z;
}

// out = transpose(W) in.
void work_transposed_times(const double in[3], double out[3]) {
  const double* w = acom.work_matrix;
  const double x = in[0], y = in[1], z = in[2];
  out[0] = w[0] * x + w[3] * y + w[6] * z;
  out[1] = w[1] * x + w[4] * y + w[7] * z;
  out[2] = w[2] * x + w[5] * y + w[8] * z;
}

// The origin is subtracted before the rotation; point_to_absolute undoes the two steps in the
// opposite order.
void point_to_work(const double in[3], double out[3]) {
  const double* o = acom.work_origin;
  const double t[3] = {in[0] - o[0], in[1] - o[1], in[2] - o[2]};
  work_times(t, out);
}

void point_to_absolute(const double in[3], double out[3]) {
  work_transposed_times(in, out);
  for (int i = 0; i < 3; ++i) out[i] += acom.work_origin[i];
}

}  // namespace

extern "C" {

double ACOM__ask_tolerance_of_kind(int kind) {
  if (kind >= 0 && kind < 8) return acom.tolerances[kind];
  if (MACH__checking_level > 0) {
    ERROR_assertion_failed(ERROR_line, "tolerance kind %d is not between 0 and 7", kind);
  }
  return 0.0;
}

// Mode 1 keeps the groups guarded by all; any other mode resets those too. Both leave MEC and the
// tolerances at -939.0, so MEC has to be set and sys21 called before tolerances are used. Fields
// not named here, such as the work matrix and application, keep their contents.
void sys10(const int* mode) {
  const bool all = *mode != 1;
  acom_s& a = acom;
  fill(a.group_a, 0);
  fill(a.group_b, unset_double);
  if (all) fill(a.group_c, unset_double);
  a.one_double = 0.0;
  a.MEC = unset_double;
  fill(a.group_d, unset_double);
  a.name_display_char_size = unset_double;
  fill(a.group_e, unset_double);
  fill(a.tolerances, unset_double);
  fill(a.group_f, unset_double);
  // Pending items are dropped here without a call to the display function.
  a.display_count = 0;
  fill(a.display_items, 0u);
  a.word_after_items = 0;
  if (all) fill(a.group_h, unset);
  fill(a.group_i, unset);
  if (all) a.int_after_i = unset;
  fill(a.group_j, unset);
  if (all) {
    fill(a.group_k, unset);
    fill(a.group_l, 0);
    a.system_color = 0;
    fill(a.group_m, 0);
    fill(a.group_n, 0);
    fill(a.face_grid_counts, 0);
    fill(a.group_o, 0);
  }
  a.int_six = 6;
  if (all) {
    a.int_after_six = 0;
    a.acom_flags = 0;
    a.varn_flag = 0;
    a.precision_flag = 0;
    fill(a.group_p, 0);
  }
  a.MESW = unset;
}

// Derives kinds 0, 1, 2 and 7 from precision_flag and MEC; kinds 3 to 6 are left alone. With flag
// 0 and MEC 1000: t[0] = 1e-4, t[1] = 0.1, t[2] = 0.01 and t[7] = 1e6.
void sys21(void) {
  double* t = acom.tolerances;
  t[0] = acom.precision_flag != 0 ? 1e-10 : 0.0001;
  t[1] = acom.MEC * t[0];
  t[2] = t[1] * t[1];
  t[7] = t[2] * 1e8;
}

void sys22(const double* value, const int* kind, double* out) {
  // The kind is range-checked: an unchecked one would read outside the tolerance table.
  *out = ACOM__ask_tolerance_of_kind(*kind) * *value;
}

void b120a(void) { fill(acom.cleared_group, 0); }

double EQ_ask_number_tolerance(void) { return acom.tolerances[0]; }
double EQ_ask_length_tolerance(void) { return acom.tolerances[1]; }
double EQ_ask_length_squared_tolerance(void) { return acom.tolerances[2]; }

double ACOM_ask_MEC(void) { return acom.MEC; }
int ACOM_ask_MESW(void) { return acom.MESW; }
int ACOM_ask_application(void) { return acom.application; }
void ACOM_set_application(int application) { acom.application = application; }
double ACOM_ask_name_display_char_size(void) { return acom.name_display_char_size; }

void ACOM_set_name_display_char_size(double size) {
  // Written as >= so that a NaN fails it and is rejected along with the small and negative sizes;
  // the old size then stays.
  if (size >= char_size_minimum) {
    acom.name_display_char_size = size;
    return;
  }
  if (MACH__checking_level < 1) return;
  const int before = spint.char_size_note_count;
  // The host may write the counter; it must not overflow.
  if (before < INT_MAX) spint.char_size_note_count = before + 1;
  // Compares the count from before the increment, so counts 0 to 9 give ten notes; later
  // rejections are counted silently.
  if (before < char_size_note_limit) ERROR_note(ERROR_line, "Invalid char_size %g\n", size);
}

bool ACOM_ask_ever_any_hatching(void) { return (acom.acom_flags & no_hatching_bit) == 0; }

void ACOM_set_ever_any_hatching(bool flag) {
  if (flag) {
    acom.acom_flags &= ~no_hatching_bit;
  } else {
    acom.acom_flags |= no_hatching_bit;
  }
}

int DISPLAY_ask_system_color(void) {
  check(acom.system_color >= DISPLAY_MIN_COLOR, "GCA(6) >= DISPLAY_MIN_COLOR");
  check(acom.system_color <= DISPLAY_MAX_COLOR, "GCA(6) <= DISPLAY_MAX_COLOR");
  return acom.system_color;
}

void DISPLAY_set_system_color(int color) {
  check(color >= DISPLAY_MIN_COLOR, "color >= DISPLAY_MIN_COLOR");
  check(color <= DISPLAY_MAX_COLOR, "color <= DISPLAY_MAX_COLOR");
  acom.system_color = color;
}

int DISPLAY_ask_view_of_last_cursor(void) { return acom.view_of_last_cursor; }

void DISPLAY_set_view_of_last_cursor(int view) {
  check(view != DSS_NO_VIEW, "in_vsn != DSS_NO_VIEW");
  acom.view_of_last_cursor = view;
}

void PX_ask_default_face_grid_counts(int counts[2]) {
  check(acom.face_grid_counts[0] >= 0, "GCA(17) >= 0");
  check(acom.face_grid_counts[1] >= 0, "GCA(18) >= 0");
  counts[0] = acom.face_grid_counts[0];
  counts[1] = acom.face_grid_counts[1];
}

void PX_set_default_face_grid_counts(const int counts[2]) {
  check(counts[0] >= 0, "u_and_v_grid_counts[0] >= 0");
  check(counts[1] >= 0, "u_and_v_grid_counts[1] >= 0");
  acom.face_grid_counts[0] = counts[0];
  acom.face_grid_counts[1] = counts[1];
}

bool VARN_in_batch(void) { return acom.varn_run_mode == 2; }
int invarn(void) { return acom.varn_flag == 1 ? 1 : 0; }
int cu0007(void) { return acom.cu_value; }
void cu0008(const int* value) { acom.cu_value = *value; }

// The order is swapped: a receives the second stored double and b the first.
void pxsfac_read_psug(double* a, double* b) {
  *a = pxsfac.values[1];
  *b = pxsfac.values[0];
}

void v6051(double matrix[9], double origin[3]) {
  for (int i = 0; i < 9; ++i) matrix[i] = acom.work_matrix[i];
  for (int i = 0; i < 3; ++i) origin[i] = acom.work_origin[i];
}

// These nine entry points share four bodies. The first four only rotate a vector; the other five
// map points and also apply the work origin. In all of them out may be the same array as in.
void mapvaw(const double in[3], double out[3]) { work_times(in, out); }
void map11(const double in[3], double out[3]) { work_times(in, out); }
void mapvwa(const double in[3], double out[3]) { work_transposed_times(in, out); }
void map10(const double in[3], double out[3]) { work_transposed_times(in, out); }
void mappaw(const double in[3], double out[3]) { point_to_work(in, out); }
void map13(const double in[3], double out[3]) { point_to_work(in, out); }
void m511(const double in[3], double out[3]) { point_to_work(in, out); }
void mappwa(const double in[3], double out[3]) { point_to_absolute(in, out); }
void map12(const double in[3], double out[3]) { point_to_absolute(in, out); }

// Cartesian to radius, azimuth, polar angle from +z: (0, -1, 0) gives (1, 3 pi/2, pi/2). Results
// are stored last, so out may be in.
void map22(const double in[3], double out[3]) {
  const double x = in[0], y = in[1], z = in[2];
  const double radius = std::sqrt(x * x + y * y + z * z);
  const double azimuth = angle_of_point(y, x);
  const double rho = std::sqrt(x * x + y * y);
  // rho is never negative, so the polar angle stays between 0 and pi.
  const double polar = angle_of_point(rho, z);
  out[0] = radius;
  out[1] = azimuth;
  out[2] = polar;
}

void map23(const double in[3], double out[3]) {
  const double r = in[0], a = in[1], p = in[2];
  const double sp = std::sin(p);
  out[0] = r * sp * std::cos(a);
  out[1] = r * sp * std::sin(a);
  out[2] = r * std::cos(p);
}

void h053(const double* y, const double* x, double* out) { *out = angle_of_point(*y, *x); }

// Returns the replaced function so that a caller can put it back; nullptr turns displaying off.
MCS_display_fn_t MCS_register_display_fn(MCS_display_fn_t fn) {
  const MCS_display_fn_t previous = spint.display_fn;
  spint.display_fn = fn;
  return previous;
}

void d7390(void) { acom.display_count = 0; }

void d7391(const unsigned int* item) {
  // The host may have written any count: a full or overfull list is displayed and dropped,
  // a negative one counts as empty.
  if (acom.display_count >= display_capacity) {
    // Called while the count is still full, so the function can read the list; the reset has to
    // come after it.
    if (spint.display_fn != nullptr) spint.display_fn();
    acom.display_count = 0;
  } else if (acom.display_count < 0) {
    acom.display_count = 0;
  }
  acom.display_items[acom.display_count] = *item;
  acom.display_count += 1;
}

// Displays a non-empty list, then empties it. Without a registered function the items are still
// dropped.
void d7392(void) {
  if (acom.display_count > 0 && spint.display_fn != nullptr) spint.display_fn();
  acom.display_count = 0;
}

// Removes each occurrence of the item by compacting in place: 4 9 4 2 4 without 4 becomes 9 2.
// kept never passes i, so no unread entry is overwritten. The clamped count is stored back even
// when nothing matched, so a count of -1 becomes 0.
void a406(const unsigned int* item) {
  int count = acom.display_count;
  if (count < 0) count = 0;
  if (count > display_capacity) count = display_capacity;
  const unsigned int gone = *item;
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (acom.display_items[i] != gone) acom.display_items[kept++] = acom.display_items[i];
  }
  acom.display_count = kept;
}

}  // extern "C"
