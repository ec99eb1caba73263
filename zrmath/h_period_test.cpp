// Tolerant comparisons, periodic values and angle intervals: the worked cases, the snapping of
// the caller's values, properties over random values, and the guard of the period count.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <iomanip>
#include <limits>
#include <numbers>
#include <random>

#include "zrmath/zrmath.h"
#include "zrmath/zrmath_test_support.h"

namespace {

using zrmath_test::Checking;
using zrmath_test::host_settings;

constexpr double two_pi = 6.283185307179586;
using zrmath_test::pi;
using zrmath_test::nan;
constexpr int number = 0;

// Number tolerance 1e-10, as the worked cases assume.
class Periodic : public ::testing::Test {
 protected:
  void SetUp() override { host_settings(0, 1, 1.0); }
};

TEST_F(Periodic, Classify) {
  struct Case {
    double x;
    int cls;
    double after;
  };
  const Case cases[] = {
      {-0.5, 1, -0.5}, {1e-12, 2, 0}, {0.5, 3, 0.5}, {1 + 1e-12, 4, 1},   {2, 5, 2},
      {-1e-12, 2, 0},  {0, 2, 0},     {1, 4, 1},     {-2e-10, 1, -2e-10},
  };
  const double range[2] = {0, 1};
  for (const Case& c : cases) {
    double x = c.x;
    int cls = -7;
    h804(&x, range, &number, &cls);
    EXPECT_EQ(cls, c.cls) << c.x;
    EXPECT_EQ(x, c.after) << c.x;
  }
}

TEST_F(Periodic, InRangeAndAgreement) {
  const double range[2] = {0, 1};
  struct Case {
    double x;
    int inside;
    double after;
  };
  const Case cases[] = {{0.5, 1, 0.5}, {-1e-11, 1, 0}, {1 + 1e-11, 1, 1}, {1.1, 0, 1.1}};
  for (const Case& c : cases) {
    double x = c.x;
    int inside = -7;
    h809(&x, range, &number, &inside);
    EXPECT_EQ(inside, c.inside) << c.x;
    EXPECT_EQ(x, c.after) << c.x;
  }

  int out = -7;
  const double a = 1, b = 1 + 1e-11, c = 1.5;
  h805(&a, &b, &number, &out);
  EXPECT_EQ(out, 1);
  const int length = 1;
  acom.tolerances[1] = -0.6;  // agreement takes the magnitude
  h805(&a, &c, &length, &out);
  EXPECT_EQ(out, 1);
  // A kind outside 0 to 7 has tolerance 0: only equal values agree.
  for (int kind : {-1, 8, INT_MAX}) {
    h805(&a, &b, &kind, &out);
    EXPECT_EQ(out, 0) << kind;
    h805(&a, &a, &kind, &out);
    EXPECT_EQ(out, 1) << kind;
  }
  const double t = -0.5;
  h806(&a, &c, &t, &out);
  EXPECT_EQ(out, 1);
  h806(&a, &nan, &t, &out);
  EXPECT_EQ(out, 0);
}

TEST_F(Periodic, AwayFromZero) {
  struct Case {
    double x, after;
  };
  const Case cases[] = {{5e-11, 1e-10}, {-5e-11, -1e-10}, {0, 1e-10}, {1, 1}, {-1e-10, -1e-10}};
  for (const Case& c : cases) {
    double x = c.x;
    h000(&x);
    EXPECT_EQ(x, c.after) << c.x;
  }
  // A negative tolerance: set to it, then flipped by the second test.
  acom.tolerances[0] = -0.5;
  double x = 0.25;
  h000(&x);
  EXPECT_EQ(x, 0.5);
}

TEST_F(Periodic, ReduceIntoOnePeriod) {
  struct Case {
    double x, period, after;
  };
  const Case cases[] = {
      {7, two_pi, 7 - two_pi},
      {-1, two_pi, two_pi - 1},
      {two_pi, two_pi, 0},
      {-two_pi, two_pi, 0},
      {3 * two_pi - 1e-12, two_pi, 3 * two_pi - 1e-12 - 2 * two_pi},  // stays below the period
      {5, -1, 5},                                                     // negative period
      {5, 1e-11, 5},                                                  // period within 0
      {5e-12, 1e-11, 0},                                              // x agrees with it
  };
  for (const Case& c : cases) {
    double x = c.x;
    h002(&x, &c.period);
    EXPECT_DOUBLE_EQ(x, c.after) << c.x << " " << c.period;
  }
}

TEST_F(Periodic, ReduceProperty) {
  std::mt19937_64 gen(2106);
  std::uniform_real_distribution<double> value(-100, 100), period(0.1, 10), decades(2, 18);
  for (int i = 0; i < 2000; ++i) {
    const double x = value(gen), p = i % 2 ? two_pi : period(gen);
    double r = x;
    h002(&r, &p);
    ASSERT_GE(r, 0.0) << x << " " << p;
    ASSERT_LT(r, p) << x << " " << p;
    if (r < 1e-9 || r > p - 1e-9) continue;  // the tolerance bands
    const double turns = (x - r) / p;
    ASSERT_NEAR(turns, std::round(turns), 1e-9) << x << " " << p;
  }
  // Far from zero, where x / p times p no longer gives x back.
  for (int i = 0; i < 2000; ++i) {
    const double magnitude = std::pow(10.0, decades(gen));
    const double x = i % 2 ? magnitude : -magnitude, p = i % 4 < 2 ? two_pi : period(gen);
    double r = x;
    h002(&r, &p);
    ASSERT_GE(r, 0.0) << std::setprecision(17) << x << " " << p;
    ASSERT_LT(r, p) << std::setprecision(17) << x << " " << p;
  }
}

// Remainders worked out exactly (an exact fmod) for values whose quotient by the period is
// rounded.
TEST_F(Periodic, ReduceLargeValuesExactly) {
  struct Case {
    double x, after;
  };
  const Case cases[] = {
      {1e18, 6.113645647067365},
      {-1e18, 0.1695396601122212},
      {1e16, 2.637242432414304},
      {6602616.165011289, 6.283185306561322},  // just below the period, beyond the snap
      {-6602616.165011289, 6.18264550666936e-10},
  };
  for (const Case& c : cases) {
    double x = c.x;
    h002(&x, &two_pi);
    EXPECT_DOUBLE_EQ(x, c.after) << std::setprecision(17) << c.x;
  }
  // With no tolerance to snap it, a tiny negative value would come out as the period itself.
  acom.tolerances[0] = 0.0;
  double x = -1e-300;
  h002(&x, &two_pi);
  EXPECT_EQ(x, 0.0);
}

TEST_F(Periodic, WholePeriodsIntoARange) {
  struct Case {
    double x, a, b;
    int use_period;
    double period;
    int inside, n;
    double after;
  };
  const Case cases[] = {
      {7, 0, two_pi, 1, two_pi, 1, -1, 7},
      {-1, 0, two_pi, 1, two_pi, 1, 1, -1},
      {-1, two_pi, 0, 1, two_pi, 1, 1, -1},                  // ends in either order
      {two_pi + 1e-12, 0, two_pi, 1, two_pi, 1, 0, two_pi},  // snapped
      {3, 0, 1, 0, 0, 1, -3, 3},                             // the range's length as period
      {2.5, 0, 1, 1, 4, 0, 0, 2.5},                          // above, no period fits
      {-2.5, 0, 1, 1, 4, 0, 0, -2.5},                        // below, no period fits
  };
  for (const Case& c : cases) {
    double x = c.x;
    int inside = -7, n = -7;
    h006(&x, &c.a, &c.b, &c.use_period, &c.period, &inside, &n);
    EXPECT_EQ(inside, c.inside) << c.x;
    EXPECT_EQ(n, c.n) << c.x;
    EXPECT_EQ(x, c.after) << c.x;
  }
}

// A count beyond the int range is 0, and so is one from a NaN t: a NaN x or a NaN period
// gives what a t out of range gives.
TEST_F(Periodic, PeriodCountGuard) {
  const double a = 0, b = 1, one = 1;
  const int use = 1;
  struct Case {
    double x, period;
  };
  const Case cases[] = {{1e300, one}, {-1e300, one}, {nan, one}, {5, nan}, {-5, nan}};
  for (const Case& c : cases) {
    double x = c.x;
    int inside = -7, n = -7;
    h006(&x, &a, &b, &use, &c.period, &inside, &n);
    EXPECT_EQ(n, 0) << c.x << " " << c.period;
    EXPECT_EQ(inside, 0) << c.x << " " << c.period;
  }
}

TEST_F(Periodic, WholePeriodsProperty) {
  std::mt19937_64 gen(2107);
  std::uniform_real_distribution<double> value(-100, 100), end(-10, 10), period(0.5, 10);
  const int use = 1;
  int inside_count = 0;
  for (int i = 0; i < 2000; ++i) {
    const double a = end(gen), b = end(gen), p = period(gen);
    double x = value(gen);
    int inside, n;
    h006(&x, &a, &b, &use, &p, &inside, &n);
    if (inside != 1) continue;
    ++inside_count;
    const double moved = x + n * p;
    ASSERT_GE(moved, std::fmin(a, b) - 1e-10) << i;
    ASSERT_LE(moved, std::fmax(a, b) + 1e-10) << i;
  }
  EXPECT_GT(inside_count, 500);
}

TEST_F(Periodic, DerivedForms) {
  const int use = 1, no = 0;
  const double p = two_pi;
  struct Case {
    double x;
    int use_period;
    double out;
    int n;
  };
  const Case into_period[] = {
      {7, use, 7 - two_pi, -1},
      {-1, use, two_pi - 1, 1},
      {2 * two_pi - 1e-12, use, 0, -2},  // lands on the period: 0, one period more
      {7, no, 7, 0},
  };
  for (const Case& c : into_period) {
    double out = -7;
    int n = -7;
    h0062(&c.x, &c.use_period, &p, &out, &n);
    EXPECT_NEAR(out, c.out, 1e-15) << c.x;
    EXPECT_EQ(n, c.n) << c.x;
  }

  const double lo = 0, hi = two_pi;
  double out;
  int inside, n;
  const double x1 = 7, x2 = 2 * two_pi - 1e-12;
  h0063(&x1, &lo, &hi, &use, &p, &inside, &n, &out);
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(n, -1);
  EXPECT_NEAR(out, 7 - two_pi, 1e-15);
  h0063(&x2, &lo, &hi, &use, &p, &inside, &n, &out);  // at the end of a full-period range
  EXPECT_EQ(out, 0);
  EXPECT_EQ(n, -2);
  h0063(&x1, &lo, &hi, &no, &p, &inside, &n, &out);
  EXPECT_EQ(inside, 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(out, 7);

  const double a = 0.5, b = 0.2;
  h0065(&a, &b, &p, &out);
  EXPECT_NEAR(out, two_pi - 0.3, 1e-15);
  h0065(&b, &a, &p, &out);
  EXPECT_NEAR(out, 0.3, 1e-15);
  const double same = 0.5 + 1e-12;
  h0065(&a, &same, &p, &out);
  EXPECT_EQ(out, 0);

  const double base = 1, zero = 0;
  h0005(&x1, &base, &p, &out, &n);
  EXPECT_EQ(out, 7);
  EXPECT_EQ(n, 0);
  h0005(&zero, &base, &p, &out, &n);
  EXPECT_EQ(out, two_pi);
  EXPECT_EQ(n, 1);
}

struct Pair {
  double v[2];
};

TEST_F(Periodic, CommonInterval) {
  struct Case {
    Pair a, b;
    int status;
    Pair out;
  };
  const Case cases[] = {
      {{0, 1}, {0.5, 2}, 2, {0.5, 1}},      {{1, 2}, {3, 4}, 1, {3, 4}},
      {{0.5, 1}, {0, 2}, 2, {0.5, 1}},       // a inside b
      {{0, 3}, {1, 2}, 2, {1, 2}},           // b inside a
      {{5, 7}, {6, 8}, 2, {6, 7 - two_pi}},  // ends reduced, the end raised past the start
  };
  for (const Case& c : cases) {
    Pair a = c.a, b = c.b, out = {{-7, -7}};
    int status = -7;
    h010(a.v, b.v, &status, out.v);
    EXPECT_EQ(status, c.status) << c.a.v[0];
    if (c.status == 2 && c.out.v[1] < c.out.v[0]) {
      EXPECT_NEAR(out.v[1], c.out.v[1] + two_pi, 1e-15);
    } else {
      EXPECT_NEAR(out.v[1], c.out.v[1], 1e-15);
    }
    EXPECT_NEAR(out.v[0], c.out.v[0], 1e-15);
  }
  // An end within tolerance of the other interval is snapped in the caller's array.
  double a[2] = {0.5 - 1e-12, 1}, b[2] = {0.5, 2}, out[2];
  int status;
  h010(a, b, &status, out);
  EXPECT_EQ(a[0], 0.5);
  EXPECT_EQ(status, 2);
}

TEST_F(Periodic, CommonPartInTwoPieces) {
  double a[2] = {0, two_pi}, b[2] = {1, 2}, out[4] = {-7, -7, -7, -7};
  int status = -7;
  h009(a, b, &status, out);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);

  double c[2] = {5, 7}, d[2] = {0, 1};
  h009(c, d, &status, out);
  EXPECT_EQ(status, 2);
  EXPECT_NEAR(out[0], 0, 1e-15);
  EXPECT_NEAR(out[1], 7 - two_pi, 1e-15);

  double e[2] = {5, 7.5}, f[2] = {1, 5.5};
  h009(e, f, &status, out);
  EXPECT_EQ(status, 3);
  EXPECT_NEAR(out[0], 5, 1e-15);
  EXPECT_NEAR(out[1], 5.5, 1e-15);
  EXPECT_NEAR(out[2], 1, 1e-15);
  EXPECT_NEAR(out[3], 7.5 - two_pi, 1e-15);

  double g[2] = {1, 2}, h[2] = {3, 4};
  h009(g, h, &status, out);
  EXPECT_EQ(status, 1);
}

// Every point of every piece lies in both intervals, modulo 2 pi.
TEST_F(Periodic, CommonPartProperty) {
  std::mt19937_64 gen(2109);
  std::uniform_real_distribution<double> start(0, two_pi), length(0.01, two_pi - 0.01);
  const auto on = [](double t, const double* interval) {
    const double ahead = std::fmod(std::fmod(t - interval[0], two_pi) + two_pi, two_pi);
    return ahead <= interval[1] - interval[0] + 1e-9 || ahead >= two_pi - 1e-9;
  };
  int pieces = 0;
  for (int i = 0; i < 2000; ++i) {
    double a[2], b[2];
    a[0] = start(gen), a[1] = a[0] + length(gen);
    b[0] = start(gen), b[1] = b[0] + length(gen);
    const double a0[2] = {a[0], a[1]}, b0[2] = {b[0], b[1]};
    double out[4];
    int status;
    h009(a, b, &status, out);
    ASSERT_GE(status, 1);
    ASSERT_LE(status, 3);
    for (int k = 0; k + 1 < status; ++k) {
      const double* piece = out + 2 * k;
      ASSERT_LE(piece[0], piece[1]) << i;
      ++pieces;
      for (int s = 0; s <= 10; ++s) {
        const double t = piece[0] + (piece[1] - piece[0]) * s / 10;
        ASSERT_TRUE(on(t, a0)) << i << " piece " << k << " t " << t;
        ASSERT_TRUE(on(t, b0)) << i << " piece " << k << " t " << t;
      }
    }
  }
  EXPECT_GT(pieces, 1000);
}

TEST_F(Periodic, WhichArc) {
  struct Case {
    double x;
    int which;
    double a, b;
  };
  const Case cases[] = {{1, 1, 0, pi}, {4, 2, pi, two_pi}, {1 - two_pi, 1, 0, pi}};
  for (const Case& c : cases) {
    double a = 0, b = pi;
    int which = -7;
    h012(&a, &b, &c.x, &which);
    EXPECT_EQ(which, c.which) << c.x;
    EXPECT_EQ(a, c.a) << c.x;
    EXPECT_EQ(b, c.b) << c.x;
  }
  double a = 0, b = pi;
  int which;
  h012(&a, &b, &nan, &which);
  EXPECT_EQ(which, 3);
  EXPECT_EQ(a, pi);
  EXPECT_EQ(b, two_pi);
}

// The comparisons read the kind through the guarded tolerance: a bad kind at checking level 1
// is an assertion first.
TEST_F(Periodic, BadKindIsAssertedAtCheckingLevelOne) {
  Checking checking(1);
  double x = 0.5;
  const double range[2] = {0, 1};
  const int kind = 9;
  int cls;
  h804(&x, range, &kind, &cls);
  EXPECT_EQ(cls, 3);
  EXPECT_FALSE(checking.texts().empty());
}

}  // namespace
