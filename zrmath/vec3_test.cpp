/*
 * Checks the vector operations mostly through tables of inputs and expected results, with a seeded
 * random run for the exact order of arithmetic in VEC3_unitize. Outputs are often preset to values
 * no correct result has, so that a missing write shows. The finiteness tests hold a Checking
 * object while they call the operations; it sets the checking level and collects the reported
 * texts, which are then compared in call order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "zrmath/zrmath.h"
#include "zrmath/zrmath_test_support.h"

namespace {

using zrmath_test::Checking;

using zrmath_test::pi;
using zrmath_test::nan;

using zrmath_test::v;

// EXPECT_DOUBLE_EQ allows four units in the last place and takes -0.0 as equal to 0.0. The
// perpendicular of (-4, 0, 0) needs the latter, because its first component is computed as -y and
// comes out as -0.0.
void expect_vec(const VEC3_s& got, const VEC3_s& want, const char* what) {
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(got.v3[i], want.v3[i]) << what << " [" << i << "]";
}

// A refusal still writes its outputs: length and unit start at -1 and (9, 9, 9) and must both end
// as zero. At tolerance 0.5 the squares decide: 0.25 against 0.25 is refused, while the next
// double above 0.5 has a square that still rounds above 0.25 and is accepted.
TEST(Vec3Unitize, GivesLengthAndUnitOrRefusesANullVector) {
  struct Case {
    VEC3_s in;
    double tolerance;
    int result;
    double length;
    VEC3_s unit;
  };
  const Case cases[] = {
      {v(3, 4, 0), 1e-10, 1, 5.0, v(0.6, 0.8, 0)},
      {v(1e-11, 0, 0), 1e-10, 0, 0.0, v(0, 0, 0)},
      {v(0, 0, -2), 1e-10, 1, 2.0, v(0, 0, -1)},
      // The null test is "length at most tolerance", decided on the squares.
      {v(0.5, 0, 0), 0.5, 0, 0.0, v(0, 0, 0)},
      {v(std::nextafter(0.5, 1.0), 0, 0), 0.5, 1, std::nextafter(0.5, 1.0), v(1, 0, 0)},
  };
  for (const Case& c : cases) {
    VEC3_s unit = v(9, 9, 9);
    double length = -1.0;
    EXPECT_EQ(VEC3_unitize(&c.in, c.tolerance, &length, &unit), c.result);
    EXPECT_DOUBLE_EQ(length, c.length);
    expect_vec(unit, c.unit, "unit");
  }
}

// This holds because VEC3_unitize copies all three components before it writes the first one.
TEST(Vec3Unitize, OutputMayBeTheInput) {
  VEC3_s a = v(0, 3, 4);
  double length;
  EXPECT_EQ(VEC3_unitize(&a, 1e-10, &length, &a), 1);
  EXPECT_DOUBLE_EQ(length, 5.0);
  expect_vec(a, v(0, 0.6, 0.8), "in place");
}

// The squared length is summed as (y*y + z*z) + x*x and the components are multiplied by
// 1/length; other orders differ in the last bit, which the thresholds of the library see.
TEST(Vec3Unitize, KeepsItsOrderOfEvaluationToTheLastBit) {
  std::mt19937_64 gen(20);
  std::uniform_real_distribution<double> d(-10.0, 10.0);
  int sum_differs = 0, scale_differs = 0;
  for (int i = 0; i < 2000; ++i) {
    const volatile double x = d(gen), y = d(gen), z = d(gen);
    const double ours = (y * y + z * z) + x * x;
    if (ours != (x * x + y * y) + z * z) ++sum_differs;
    const double length = std::sqrt(ours);
    const double inverse = 1.0 / length;
    if (x * inverse != x / length) ++scale_differs;
    const VEC3_s in = v(x, y, z);
    VEC3_s unit;
    double got_length;
    // These comparisons are exact, unlike those in expect_vec, because a tolerance of a few last
    // places would hide the very differences this test looks for.
    ASSERT_EQ(VEC3_unitize(&in, 1e-10, &got_length, &unit), 1);
    ASSERT_EQ(got_length, length);
    ASSERT_EQ(unit.v3[0], x * inverse);
    ASSERT_EQ(unit.v3[1], y * inverse);
    ASSERT_EQ(unit.v3[2], z * inverse);
  }
  // The run only proves something when the orders do differ somewhere.
  EXPECT_GT(sum_differs, 0);
  // Without a case where x * (1 / length) differs from x / length, an implementation that divides
  // would pass as well.
  EXPECT_GT(scale_differs, 0);
}

// One NaN component spoils all three: the length is NaN, so its inverse is too, and even the 0
// component becomes NaN when multiplied by it. The result is 1 because a NaN squared length is not
// at or below the squared tolerance.
TEST(Vec3Unitize, NotANumberUnitisesToNotANumber) {
  const VEC3_s in = v(nan, 1, 0);
  VEC3_s unit;
  double length;
  EXPECT_EQ(VEC3_unitize(&in, 1e-10, &length, &unit), 1);
  EXPECT_TRUE(std::isnan(length));
  for (double c : unit.v3) EXPECT_TRUE(std::isnan(c));
}

// With a tolerance of 0 only an exactly zero cross or dot product passes, which the axis-aligned
// rows give. The rows at 0.0174 and 0.0175 bracket the sine of 1 degree, so a tolerance taken in
// degrees, or left unsquared, would fail here.
TEST(Vec3Tests, ParallelAndPerpendicular) {
  struct Case {
    VEC3_s a, b;
    double tolerance;
    bool parallel, perpendicular;
  };
  const Case cases[] = {
      {v(1, 0, 0), v(-2, 0, 0), 0.0, true, false},
      {v(1, 0, 0), v(-2, 0, 0), 1e-3, true, false},
      {v(1, 0, 0), v(0, 0, 0), 0.0, true, true},  // null: both, whatever the other
      {v(1e-11, 0, 0), v(0, 1, 0), 0.0, true, true},
      {v(1, 0, 0), v(0, 5, 0), 0.0, false, true},
      // 1 degree apart: the sine (and the cosine from 90) is about 0.01745.
      {v(1, 0, 0), v(std::cos(pi / 180), std::sin(pi / 180), 0), 0.0175, true, false},
      {v(1, 0, 0), v(std::cos(pi / 180), std::sin(pi / 180), 0), 0.0174, false, false},
      {v(0, 1, 0), v(std::sin(pi / 180), std::cos(pi / 180), 0), 0.0174, false, false},
      {v(1, 0, 0), v(std::sin(pi / 180), std::cos(pi / 180), 0), 0.0175, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VEC3_is_parallel(&c.a, &c.b, c.tolerance), c.parallel)
        << c.b.v3[0] << " " << c.b.v3[1] << " tol " << c.tolerance;
    EXPECT_EQ(VEC3_is_perpendicular(&c.a, &c.b, c.tolerance), c.perpendicular)
        << c.b.v3[0] << " " << c.b.v3[1] << " tol " << c.tolerance;
  }
}

TEST(Vec3AskPerpendicular, ZeroesTheSmallestComponentAndSwapsTheOthers) {
  struct Case {
    VEC3_s in, out;
  };
  // One case per branch of the magnitude comparisons.
  const Case cases[] = {
      {v(1, 3, 2), v(0, -2, 3)}, {v(1, 2, 3), v(0, 3, -2)},  {v(2, 3, 1), v(3, -2, 0)},
      {v(3, 3, 1), v(3, -3, 0)}, {v(3, 2, 1), v(-2, 3, 0)},  {v(3, 1, 2), v(-2, 0, 3)},
      {v(2, 1, 3), v(3, 0, -2)}, {v(-4, 0, 0), v(0, -4, 0)},
  };
  for (const Case& c : cases) {
    VEC3_s p;
    EXPECT_EQ(VEC3_ask_perpendicular(&c.in, &p), 1);
    expect_vec(p, c.out, "perpendicular");
    // Exact zero is right here: the two nonzero products have the same factors and opposite signs,
    // so they cancel without rounding error. For (1, 2, 3) and (0, 3, -2) that is 6 - 6.
    EXPECT_EQ(p.v3[0] * c.in.v3[0] + p.v3[1] * c.in.v3[1] + p.v3[2] * c.in.v3[2], 0.0);
  }
  const VEC3_s zero = v(0, 0, 0);
  VEC3_s p = v(7, 7, 7);
  EXPECT_EQ(VEC3_ask_perpendicular(&zero, &p), 0);
  expect_vec(p, zero, "null");
}

// Quarter turns show the role of the reference: from x to y is pi / 2 seen from +z, and seen from
// -z the sine changes sign, giving -pi / 2 + 2 pi = 3 pi / 2. For opposite vectors the cross
// product is zero, so the angle is pi whatever the reference.
TEST(Vec3AngleBetween, TurnsCounterClockwiseSeenFromTheReference) {
  struct Case {
    VEC3_s a, b, r;
    double angle;
  };
  const Case cases[] = {
      {v(1, 0, 0), v(0, 1, 0), v(0, 0, 1), pi / 2},
      {v(1, 0, 0), v(0, 1, 0), v(0, 0, -1), 3 * pi / 2},
      {v(1, 0, 0), v(-1, 0, 0), v(0, 0, 1), pi},
      {v(1, 0, 0), v(-1, 0, 0), v(0, 7, -3), pi},
      {v(1, 0, 0), v(1, 0, 0), v(0, 0, 1), 0.0},
      {v(2, 0, 0), v(0, 0, 3), v(0, -1, 0), pi / 2},
      // A reference in the plane of a and b (C.r = 0) counts as positive.
      {v(1, 0, 0), v(0, 1, 0), v(1, 1, 0), pi / 2},
      {v(0, 0, 0), v(0, 1, 0), v(0, 0, 1), 0.0},
      {v(1, 0, 0), v(0, 1e-11, 0), v(0, 0, 1), 0.0},
      // Below 1e-10 radians the angle is 0, also on the negative side.
      {v(1, 0, 0), v(1, 5e-11, 0), v(0, 0, 1), 0.0},
      {v(1, 0, 0), v(1, -5e-11, 0), v(0, 0, 1), 0.0},
  };
  for (const Case& c : cases) {
    const double got = VEC3_angle_between(&c.a, &c.b, &c.r);
    // Doubles near 3 pi / 2 lie about 8.9e-16 apart, so this bound allows an error of one step
    // there at most.
    EXPECT_NEAR(got, c.angle, 1e-15) << c.b.v3[0] << " " << c.b.v3[1] << " " << c.b.v3[2];
    EXPECT_GE(got, 0.0);
    EXPECT_LT(got, 2 * pi);
  }
}

// In the second call the outputs across and normal overwrite v and axis. The axis part of (2, 3,
// 4) along z is (0, 0, 4), the rest is (2, 3, 0), and z cross that rest is (-3, 2, 0). Writing any
// output before all three are computed would change these numbers.
TEST(Vec3MakeTrihedral, SplitsAlongAndAcrossTheAxis) {
  const VEC3_s in = v(1, 1, 0), axis = v(1, 0, 0);
  VEC3_s across, normal, along;
  VEC3_make_trihedral(&in, &axis, &across, &normal, &along);
  expect_vec(along, v(1, 0, 0), "along");
  expect_vec(across, v(0, 1, 0), "across");
  expect_vec(normal, v(0, 0, 1), "normal");

  // Outputs that are the inputs still see the inputs as given.
  VEC3_s a = v(2, 3, 4), x = v(0, 0, 1);
  VEC3_make_trihedral(&a, &x, &a, &x, &along);
  expect_vec(along, v(0, 0, 4), "along");
  expect_vec(a, v(2, 3, 0), "across in v");
  expect_vec(x, v(-3, 2, 0), "normal in axis");
}

// Finite means every component below 1e19 in magnitude; each operation reports its own text.
TEST(Vec3Finiteness, ReportsEachOperationsTextAtCheckingLevelOne) {
  struct Case {
    VEC3_s bad;
    bool fails;
  };
  const Case inputs[] = {
      {v(1e19, 0, 0), true},    {v(0, -1e19, 0), true},
      {v(0, 0, 9.9e18), false}, {v(-9.9e18, 9.9e18, 0), false},
      {v(nan, 0, 0), true},     {v(0, 0, std::numeric_limits<double>::infinity()), true},
  };
  const VEC3_s good = v(1, 2, 3);
  for (const Case& c : inputs) {
    // A new object for each input starts with no texts, so the list below can be compared whole.
    Checking checking(1);
    VEC3_s out;
    double length;
    VEC3_unitize(&c.bad, 1e-10, &length, &out);
    VEC3_ask_perpendicular(&c.bad, &out);
    VEC3_is_parallel(&c.bad, &good, 0.1);
    VEC3_is_parallel(&good, &c.bad, 0.1);
    VEC3_is_perpendicular(&c.bad, &good, 0.1);
    VEC3_is_perpendicular(&good, &c.bad, 0.1);
    // One text for each of the six calls, in call order. The unit and perpendicular operations
    // write "(u)", the two tests "( u )" or "( v )" according to which argument is bad. All six
    // appear only because a call carries on after its report has been collected.
    const std::vector<std::string> expected =
        c.fails ? std::vector<std::string>{"VEC3_is_finite (u)",  "VEC3_is_finite (u)",
                                           "VEC3_is_finite( u )", "VEC3_is_finite( v )",
                                           "VEC3_is_finite( u )", "VEC3_is_finite( v )"}
                : std::vector<std::string>{};
    EXPECT_EQ(checking.texts(), expected)
        << c.bad.v3[0] << " " << c.bad.v3[1] << " " << c.bad.v3[2];
  }
}

// The NaN here would be reported by both calls at level 1, so an empty list shows that the level
// alone turns the check off.
TEST(Vec3Finiteness, NothingIsCheckedAtLevelZero) {
  Checking checking(0);
  const VEC3_s bad = v(1e300, nan, 0);
  VEC3_s out;
  double length;
  VEC3_unitize(&bad, 1e-10, &length, &out);
  VEC3_ask_perpendicular(&bad, &out);
  EXPECT_TRUE(checking.texts().empty());
}

TEST(Vec3Finiteness, WithoutAHandlerTheAssertionIsAnInternalError) {
  Checking checking(1, /*collect=*/false);
  const VEC3_s bad = v(nan, 0, 0);
  VEC3_s out;
  double length;
  try {
    VEC3_unitize(&bad, 1e-10, &length, &out);
    // Reached only if the call returns instead of throwing.
    FAIL() << "no internal error";
  } catch (Kez::Error::Severe& e) {
    EXPECT_EQ(e.askCode(), ERROR_code_internal);
    // Searched for rather than compared whole, so the message may hold other words around the
    // text.
    EXPECT_NE(std::string(e.askSyslogMessage()).find("VEC3_is_finite (u)"), std::string::npos);
  }
}

}  // namespace
