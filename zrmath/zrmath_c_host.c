/* A C host of libzrmath.so alone, built position-dependent: its references to acom are a
   copy relocation, so acom lives in this executable and the library must use that copy.
   Writes the settings directly, as hosts do, and checks that the library sees the same
   record. Exit status 0 when every check holds. */
#include <math.h>
#include <stdbool.h>
#include <stdio.h>

#include "zrmath/zrmath.h"

static int failures = 0;

static void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "zrmath_c_host: %s\n", what);
    ++failures;
  }
}

static int displayed = 0;
static int pending_at_display = -1;

static void display(void) {
  ++displayed;
  pending_at_display = acom.display_count;
}

int main(void) {
  int mode = 0;

  /* Before anything starts the storage manager, the LU scratch cannot be had: a failure the
     call returns, with the matrix untouched, not an exception through this C frame. */
  {
    double r0[2] = {0.0, 1.0}, r1[2] = {1.0, 0.0};
    double* rows[2];
    int index[2] = {-1, -1};
    double parity = 0.0;
    rows[0] = r0;
    rows[1] = r1;
    check(ludcmp_a(rows, 2, index, &parity) == 1 && r0[1] == 1.0 && index[0] == -1,
          "ludcmp_a before the storage manager is started");
  }

  sys10(&mode);
  check(acom.MESW == -939 && ACOM_ask_MESW() == -939, "sys10 is not seen in acom");

  acom.precision_flag = 0;
  acom.MEC = 1000.0;
  sys21();
  check(fabs(acom.tolerances[1] - 0.1) < 1e-15, "length tolerance in acom is not 0.1");
  check(EQ_ask_length_tolerance() == acom.tolerances[1],
        "EQ_ask_length_tolerance differs from acom");
  check(EQ_ask_number_tolerance() == acom.tolerances[0], "number tolerance differs from acom");
  check(fabs(acom.tolerances[7] - 1e6) < 1e-6, "tolerance kind 7 is not 1e6");

  /* A value written here is what the library reads, and the other way round. */
  acom.tolerances[1] = 0.25;
  check(EQ_ask_length_tolerance() == 0.25, "the library reads another acom");
  ACOM_set_application(42);
  check(acom.application == 42, "the library writes another acom");

  check(MCS_register_display_fn(display) == NULL, "a display function was registered at load");
  check(spint.display_fn == display, "spint does not hold the display function");
  for (unsigned int i = 0; i < 513; ++i) d7391(&i);
  check(displayed == 1 && pending_at_display == 512, "the full list was not displayed once");
  check(acom.display_count == 1 && acom.display_items[0] == 512u, "the 513th item is not pending");

  VEC3_s x = {{2.0, 0.0, 0.0}}, y = {{0.0, 3.0, 0.0}};
  MTX3_s m;
  check(MTX3_init(&x, &y, &m) == 1 && MTX3_is_identity(&m, 1e-15), "MTX3_init from C");

  /* The 4x4 test the thin build calls, and an older routine with every argument a pointer. */
  MTX4_s t = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  check(MTX4_is_identity(&t, 0.0), "MTX4_is_identity from C");
  {
    const double coef[3] = {2.0, -3.0, 1.0};
    double re[2], im[2];
    int status, degree, nreal;
    h014(coef, re, im, &status, &degree, &nreal);
    check(status == 3 && nreal == 2 && fabs(re[0] - 2.0) < 1e-12, "h014 from C");
  }

  if (failures == 0) printf("zrmath_c_host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
