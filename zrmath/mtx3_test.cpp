/*
 * Checks the 3x3 matrix functions: splitting into roll, pitch and yaw, comparison, construction,
 * ortho-normalising, products and element-wise repair. Most tests build a matrix from known angles
 * or rows, pass it through a function, and compare the result with hand-worked values or with the
 * properties of a rotation: unit perpendicular rows and determinant 1. Random cases use fixed
 * seeds, so a failure repeats. Tests of diagnostics hold a Checking object, and where log text
 * matters a TempLog, for the length of a scope, because the checking level decides what is
 * reported and where.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "zrmath/zrmath.h"
#include "zrmath/zrmath_private.h"
#include "zrmath/zrmath_test_support.h"

namespace {

using zrmath_test::Checking;
using zrmath_test::determinant;
using zrmath_test::distance;
using zrmath_test::filled;
using zrmath_test::same_bytes;
using zrmath_test::TempLog;

using zrmath_test::pi;
using zrmath_test::nan;
constexpr double inf = std::numeric_limits<double>::infinity();

using zrmath_test::v;

// Packs three vectors as the rows of a matrix, the layout in which the constructors store the x, y
// and z axes.
MTX3_s rows(VEC3_s a, VEC3_s b, VEC3_s c) {
  return MTX3_s{{a.v3[0], a.v3[1], a.v3[2], b.v3[0], b.v3[1], b.v3[2], c.v3[0], c.v3[1], c.v3[2]}};
}

const MTX3_s identity = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};

// Angles are in radians. This serves both to make inputs and to turn found angles back into a
// matrix for comparison.
MTX3_s rpy(double r, double p, double y) {
  MTX3_s m;
  MTX3_init_roll_pitch_yaw(r, p, y, &m);
  return m;
}

// The count starts at -1, so a decomposition that never sets it fails the count checks instead of
// passing as "no solutions".
struct Triples {
  int count = -1;
  double angles[8][3] = {};
};

Triples all_rpy(const MTX3_s& m) {
  Triples t;
  MTX3_ask_all_roll_pitch_yaw(&m, &t.count, t.angles);
  return t;
}

// Solutions are compared in order. The count is asserted first because that leaves the helper
// before the loop could index past the end of the wanted list.
void expect_triples(const Triples& got, const std::vector<std::array<double, 3>>& want) {
  ASSERT_EQ(got.count, static_cast<int>(want.size()));
  for (int i = 0; i < got.count; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(got.angles[i][j], want[i][j], 1e-12) << i << "," << j;
  }
}

// ---- Decomposition into roll, pitch and yaw ----

// A kept triple matches the six elements m0, m8, m1, m2, m4 and m5 within 1e-10; the other
// three follow from them, within a little more.
::testing::AssertionResult rebuilds(const double* triple, const MTX3_s& m) {
  const MTX3_s b = rpy(triple[0], triple[1], triple[2]);
  for (int i = 0; i < 9; ++i) {
    const double limit = (i == 3 || i == 6 || i == 7) ? 1e-9 : 1e-10;
    // Written as "not within", so a NaN element counts as a mismatch.
    if (!(std::fabs(b.m3[i] - m.m3[i]) <= limit)) {
      return ::testing::AssertionFailure()
             << "element " << i << " off by " << std::fabs(b.m3[i] - m.m3[i]) << " for ("
             << triple[0] << ", " << triple[1] << ", " << triple[2] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Three half turns cancel: with all sines 0 and all cosines -1, each diagonal element is a product
// of two cosines, which is 1.
TEST(Mtx3AllRollPitchYaw, IdentityHasTwoSolutions) {
  expect_triples(all_rpy(identity), {{0, 0, 0}, {pi, pi, pi}});
}

// Adding pi to roll and yaw and taking pi minus the pitch flips the sign of their sines and
// cosines and of the pitch cosine, and the products stay the same. The second roll, about 3.44,
// shows that these angles are not reduced to the range -pi to pi.
TEST(Mtx3AllRollPitchYaw, GeneralRotationHasTwoSolutions) {
  expect_triples(all_rpy(rpy(0.3, 0.4, 0.5)), {{0.3, 0.4, 0.5}, {0.3 + pi, pi - 0.4, 0.5 + pi}});
}

// At pitch +90 degrees only roll minus yaw matters: 0.3 - 0.5 = -0.2, given either as roll -0.2 or
// as yaw 0.2. At -90 degrees only the sum matters, 0.3 + 0.5 = 0.8.
TEST(Mtx3AllRollPitchYaw, GimbalLockGivesTheTurnAsRollOrAsYaw) {
  expect_triples(all_rpy(rpy(0.3, pi / 2, 0.5)), {{-0.2, pi / 2, 0}, {0, pi / 2, 0.2}});
  expect_triples(all_rpy(rpy(0.3, -pi / 2, 0.5)), {{0.8, -pi / 2, 0}, {0, -pi / 2, 0.8}});
}

TEST(Mtx3AskRollPitchYaw, GimbalLockGivesTheWholeTurnAsRoll) {
  struct Case {
    double pitch, roll, want_roll;
  };
  const Case cases[] = {{pi / 2, -0.2, -0.2}, {-pi / 2, 0.8, 0.8}};
  for (const Case& c : cases) {
    const MTX3_s m = rpy(0.3, c.pitch, 0.5);
    double r, p, y;
    MTX3_ask_roll_pitch_yaw(&m, &r, &p, &y);
    EXPECT_NEAR(r, c.want_roll, 1e-12);
    // Pitch and yaw are compared exactly: at gimbal lock they must come back as the very double
    // for a quarter turn and as 0, with no rounding left in them.
    EXPECT_EQ(p, c.pitch);
    EXPECT_EQ(y, 0.0);
  }
  // Away from gimbal lock the single answer must be the solution whose pitch lies within a quarter
  // turn of zero, which here is the set of angles put in.
  double r, p, y;
  const MTX3_s m = rpy(0.3, 0.4, 0.5);
  MTX3_ask_roll_pitch_yaw(&m, &r, &p, &y);
  EXPECT_NEAR(r, 0.3, 1e-12);
  EXPECT_NEAR(p, 0.4, 1e-12);
  EXPECT_NEAR(y, 0.5, 1e-12);
}

// Random rotations and the neighbourhood of gimbal lock: every triple rebuilds the matrix, no
// two triples are the same solution, and the single answer rebuilds it too.
TEST(Mtx3RollPitchYaw, EverySolutionRebuildsTheMatrix) {
  std::mt19937_64 gen(101);
  std::uniform_real_distribution<double> angle(-pi, pi);
  std::vector<std::array<double, 4>> cases;  // roll, pitch, yaw, tolerance of the single answer
  for (int i = 0; i < 400; ++i) {
    // Pitch stays within 1.5, about 0.07 short of a quarter turn, so these 400 cases are clear of
    // gimbal lock and should each have two solutions.
    cases.push_back(
        {angle(gen), std::uniform_real_distribution<double>(-1.5, 1.5)(gen), angle(gen), 1e-9});
  }
  for (double base : {pi / 2, -pi / 2}) {
    // The pitch cosine is about as large as the offset. 1e-9 squares to 1e-18, above the 1e-20
    // limit in MTX3__ask_rpy_sin_cos, and 1e-12 squares to 1e-24, below it, so both sides of the
    // limit are covered.
    for (double offset : {0.0, 1e-9, -1e-9, 1e-12, -1e-12}) {
      for (int i = 0; i < 20; ++i) cases.push_back({angle(gen), base + offset, angle(gen), 1e-8});
    }
  }
  int general_with_two = 0, general = 0;
  for (const auto& c : cases) {
    const MTX3_s m = rpy(c[0], c[1], c[2]);
    const Triples t = all_rpy(m);
    // The bounds are asserted before the loop because the count indexes an array with room for
    // eight triples.
    ASSERT_GE(t.count, 0);
    ASSERT_LE(t.count, 8);
    for (int i = 0; i < t.count; ++i) {
      EXPECT_TRUE(rebuilds(t.angles[i], m)) << c[0] << " " << c[1] << " " << c[2];
      for (int k = 0; k < i; ++k) {
        // Angles are compared as plain numbers, so two triples count as the same only if all three
        // angles agree within 1e-10; a difference of a full turn is not folded away.
        const bool same = std::fabs(t.angles[i][0] - t.angles[k][0]) <= 1e-10 &&
                          std::fabs(t.angles[i][1] - t.angles[k][1]) <= 1e-10 &&
                          std::fabs(t.angles[i][2] - t.angles[k][2]) <= 1e-10;
        EXPECT_FALSE(same) << "triples " << k << " and " << i;
      }
    }
    // The cases around a quarter turn, about 1.5708, fall outside this limit and are left out of
    // the two-solution count.
    if (std::fabs(c[1]) <= 1.5) {
      ++general;
      if (t.count == 2) ++general_with_two;
    }
    double r, p, y;
    MTX3_ask_roll_pitch_yaw(&m, &r, &p, &y);
    // Unlike the list of all solutions, the single answer must lie in the closed range -pi to pi.
    for (double a : {r, p, y}) {
      EXPECT_GE(a, -pi);
      EXPECT_LE(a, pi);
    }
    // The matrices are compared, not the angles, since different angles can describe the same
    // rotation.
    EXPECT_LE(distance(rpy(r, p, y), m), c[3]) << c[0] << " " << c[1] << " " << c[2];
  }
  // Away from gimbal lock both families of solutions are found.
  EXPECT_EQ(general_with_two, general);
  // Exactly at gimbal lock, and within rounding of it, there are solutions as well.
  for (double pitch : {pi / 2, -pi / 2, pi / 2 + 1e-12, -pi / 2 - 1e-12}) {
    EXPECT_GE(all_rpy(rpy(1.0, pitch, 2.0)).count, 1) << pitch;
  }
}

// Near gimbal lock the arc-sine candidates lose the angles; the rotation still decomposes.
TEST(Mtx3AllRollPitchYaw, NearGimbalLockSolutionsAreStillFound) {
  std::mt19937_64 gen(90);
  std::uniform_real_distribution<double> angle(-pi, pi);
  for (double base : {pi / 2, -pi / 2}) {
    // The offsets start at 2e-10, whose square 4e-20 is just above the 1e-20 limit for gimbal
    // lock, and go up to where the angles are well separated again. Both signs are tried, so the
    // pitch also passes beyond a quarter turn.
    for (double offset : {2e-10, 1e-9, 1e-7, 1e-5, 1e-4, 3e-4, 1e-3}) {
      for (double sign : {1.0, -1.0}) {
        const double r = angle(gen), y = angle(gen), p = base + sign * offset;
        const MTX3_s m = rpy(r, p, y);
        const Triples t = all_rpy(m);
        EXPECT_GE(t.count, 1) << r << " " << p << " " << y;
        for (int i = 0; i < t.count; ++i) {
          EXPECT_TRUE(rebuilds(t.angles[i], m)) << r << " " << p << " " << y;
        }
      }
    }
  }
  // What reproduces nothing still gives nothing.
  const MTX3_s scaled = {{2, 0, 0, 0, 2, 0, 0, 0, 2}};
  EXPECT_EQ(all_rpy(scaled).count, 0);
}

// ---- Tests of matrices ----

TEST(Mtx3IsOrthoNormal, RowLengthsAndDotProductsWithin1e14) {
  // The cases sit close on either side of the limit. The reflection passes because only row
  // lengths and dot products are tested, not handedness.
  struct Case {
    const char* what;
    MTX3_s m;
    bool ortho_normal;
  };
  MTX3_s long_row = identity, longer_row = identity, skew = identity, skewer = identity;
  // Squaring roughly doubles a small excess: 1 + 4e-15 gives a squared length of about 1 + 8e-15,
  // inside 1e-14, and 1 + 6e-15 gives 1 + 1.2e-14, outside.
  long_row.m3[4] = 1 + 4e-15;
  longer_row.m3[4] = 1 + 6e-15;
  // Element 1 times the 1 in row 1 is the whole dot product of rows 0 and 1, while the length of
  // row 0 changes only by its square, far below rounding.
  skew.m3[1] = 1e-14;
  skewer.m3[1] = 2e-14;
  MTX3_s with_nan = identity, with_inf = identity;
  with_nan.m3[8] = nan;
  with_inf.m3[3] = inf;
  const Case cases[] = {
      {"identity", identity, true},
      {"reflection", rows(v(1, 0, 0), v(0, 1, 0), v(0, 0, -1)), true},
      {"rotation", rpy(0.3, 0.4, 0.5), true},
      {"row 1 length squared 1 + 8e-15", long_row, true},
      {"row 1 length squared 1 + 1.2e-14", longer_row, false},
      {"rows 0 and 1 dot 1e-14", skew, true},
      {"rows 0 and 1 dot 2e-14", skewer, false},
      {"NaN", with_nan, false},
      {"infinity", with_inf, false},
      {"zero", filled(0.0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(MTX3_is_ortho_normal(&c.m), c.ortho_normal) << c.what;
}

TEST(Mtx3IsEqual, ElementsWithinToleranceAndTheSameOrthoNormality) {
  const MTX3_s a = filled(0.5);
  MTX3_s b = a;
  b.m3[7] += 1e-7;
  MTX3_s near_identity = identity;
  // The squared length of row 2 grows by about 2e-7, so the matrix fails the ortho-normal test and
  // differs from the identity in kind, even where each element is within 1e-6.
  near_identity.m3[8] += 1e-7;  // not ortho-normal
  // The sine of 1e-7 puts elements 5 and 7 that far from zero, between the two tolerances used
  // below, while the matrix remains a rotation.
  MTX3_s rotated = rpy(1e-7, 0, 0);
  EXPECT_TRUE(MTX3_is_equal(&a, &b, 1e-6));   // both not ortho-normal
  EXPECT_FALSE(MTX3_is_equal(&a, &b, 1e-8));  // an element too far
  EXPECT_FALSE(MTX3_is_equal(&identity, &near_identity, 1e-6));
  EXPECT_TRUE(MTX3_is_equal(&identity, &rotated, 1e-6));
  EXPECT_TRUE(MTX3_is_identity(&rotated, 1e-6));
  EXPECT_FALSE(MTX3_is_identity(&rotated, 1e-8));
  EXPECT_FALSE(MTX3_is_identity(&near_identity, 1e-6));
}

// Infinity minus infinity is NaN, and a NaN difference is not within a tolerance, so even equal
// infinities must compare as different.
TEST(Mtx3IsEqual, ANonFiniteElementIsNeverWithinTolerance) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* what;
    MTX3_s a, b;
  } cases[] = {
      {"NaN against zeros", filled(nan), filled(0.0)},
      {"NaN against fives", filled(nan), filled(5.0)},
      {"zeros against NaN", filled(0.0), filled(nan)},
      {"NaN against NaN", filled(nan), filled(nan)},
      {"infinity against infinity", filled(inf), filled(inf)},
  };
  for (const auto& c : cases) EXPECT_FALSE(MTX3_is_equal(&c.a, &c.b, 1e-10)) << c.what;
  MTX3_s one_nan = identity;
  one_nan.m3[4] = nan;
  EXPECT_FALSE(MTX3_is_identity(&one_nan, 1e-10));
}

// ---- Construction ----

TEST(Mtx3Init, BuildsRightHandedFrames) {
  struct Case {
    const char* what;
    std::function<int(MTX3_s*)> init;
    MTX3_s want;
  };
  const VEC3_s x = v(1, 0, 0), y2 = v(0, 2, 0), z = v(0, 0, 3), minus_z = v(0, 0, -1);
  const VEC3_s up = v(0, 1, 0);
  const Case cases[] = {
      {"init x, 2y", [&](MTX3_s* m) { return MTX3_init(&x, &y2, m); }, identity},
      {"init_y_z", [&](MTX3_s* m) { return MTX3_init_y_z(&y2, &z, m); }, identity},
      // z is only checked: a z against x cross y still gives a right-handed frame.
      {"init_x_y_z, -z", [&](MTX3_s* m) { return MTX3_init_x_y_z(&x, &y2, &minus_z, m); },
       identity},
      {"init_x", [&](MTX3_s* m) { return MTX3_init_x(&x, m); }, identity},
      {"init_z of y", [&](MTX3_s* m) { return MTX3_init_z(&up, m); },
       rows(v(0, 0, -1), v(-1, 0, 0), v(0, 1, 0))},
      {"init_z of z", [&](MTX3_s* m) { return MTX3_init_z(&z, m); }, identity},
  };
  for (const Case& c : cases) {
    // Filled with 7 beforehand, so an element the constructor fails to write shows up in the
    // distance.
    MTX3_s m = filled(7.0);
    EXPECT_EQ(c.init(&m), 1) << c.what;
    EXPECT_LE(distance(m, c.want), 1e-15) << c.what;
  }
}

TEST(Mtx3Init, KeepsTheGivenDirections) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> d(-5.0, 5.0);
  for (int i = 0; i < 100; ++i) {
    const VEC3_s a = v(d(gen), d(gen), d(gen));
    const double n = std::sqrt(a.v3[0] * a.v3[0] + a.v3[1] * a.v3[1] + a.v3[2] * a.v3[2]);
    VEC3_s b;
    // A perpendicular partner is needed because MTX3_init_y_z refuses axes that are not
    // perpendicular.
    VEC3_ask_perpendicular(&a, &b);
    MTX3_s m;
    ASSERT_EQ(MTX3_init_x(&a, &m), 1);
    EXPECT_TRUE(MTX3_is_ortho_normal(&m));
    // Determinant +1 rules out a reflection, which the ortho-normal test alone would accept.
    EXPECT_NEAR(determinant(m), 1.0, 1e-14);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(m.m3[j], a.v3[j] / n, 1e-15);
    ASSERT_EQ(MTX3_init_z(&a, &m), 1);
    EXPECT_NEAR(determinant(m), 1.0, 1e-14);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(m.m3[6 + j], a.v3[j] / n, 1e-15);
    ASSERT_EQ(MTX3_init_y_z(&b, &a, &m), 1);
    EXPECT_NEAR(determinant(m), 1.0, 1e-14);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(m.m3[6 + j], a.v3[j] / n, 1e-15);
  }
}

// A refusal must return 0 and leave the output as it was, so a caller may keep its earlier matrix
// there.
TEST(Mtx3Init, RefusesNullAndSkewAxesAndLeavesOutUnwritten) {
  struct Case {
    const char* what;
    std::function<int(MTX3_s*)> init;
  };
  // The null vector has length 1e-11, below the 1e-10 at which a direction counts as zero.
  const VEC3_s x = v(1, 0, 0), y = v(0, 1, 0), z = v(0, 0, 1), null = v(1e-11, 0, 0);
  const VEC3_s skew_y = v(1e-9, 1, 0);  // unit dot product with x about 1e-9
  // Dot products of 2e-10 must already be refused, so the perpendicularity limit has to lie below
  // that.
  const VEC3_s skew_z = v(0, 2e-10, 1);
  const VEC3_s skew_zx = v(2e-10, 0, 1);
  const Case cases[] = {
      {"init null x", [&](MTX3_s* m) { return MTX3_init(&null, &y, m); }},
      {"init null y", [&](MTX3_s* m) { return MTX3_init(&x, &null, m); }},
      {"init skew", [&](MTX3_s* m) { return MTX3_init(&x, &skew_y, m); }},
      {"init_y_z null y", [&](MTX3_s* m) { return MTX3_init_y_z(&null, &z, m); }},
      {"init_y_z null z", [&](MTX3_s* m) { return MTX3_init_y_z(&y, &null, m); }},
      {"init_y_z skew", [&](MTX3_s* m) { return MTX3_init_y_z(&y, &skew_z, m); }},
      {"init_x_y_z null z", [&](MTX3_s* m) { return MTX3_init_x_y_z(&x, &y, &null, m); }},
      {"init_x_y_z y.x", [&](MTX3_s* m) { return MTX3_init_x_y_z(&x, &skew_y, &z, m); }},
      {"init_x_y_z z.x", [&](MTX3_s* m) { return MTX3_init_x_y_z(&x, &y, &skew_zx, m); }},
      {"init_x_y_z z.y", [&](MTX3_s* m) { return MTX3_init_x_y_z(&x, &y, &skew_z, m); }},
      {"init_x null", [&](MTX3_s* m) { return MTX3_init_x(&null, m); }},
      {"init_z null", [&](MTX3_s* m) { return MTX3_init_z(&null, m); }},
  };
  for (const Case& c : cases) {
    MTX3_s m;
    // A byte pattern that no constructor would produce makes even a partial write visible in the
    // byte comparison.
    std::memset(&m, 0xA5, sizeof m);
    const MTX3_s sentinel = m;
    EXPECT_EQ(c.init(&m), 0) << c.what;
    EXPECT_TRUE(same_bytes(m, sentinel)) << c.what;
  }
}

// Nothing is scaled or straightened: row 2 is the plain cross product of the given rows, (2, 0, 0)
// x (1, 3, 0) = (0, 0, 6).
TEST(Mtx3InitNoCheck, TakesTheRowsAsGiven) {
  const VEC3_s x = v(2, 0, 0), y = v(1, 3, 0);
  MTX3_s m;
  MTX3_init_no_check(&x, &y, &m);
  const MTX3_s want = {{2, 0, 0, 1, 3, 0, 0, 0, 6}};
  EXPECT_TRUE(same_bytes(m, want));
}

TEST(Mtx3RotAboutAxis, NullAxisGivesTheIdentity) {
  const VEC3_s zero = v(0, 0, 0), tiny = v(0, 1e-11, 0);
  // The NaN angle shows that a null axis must settle the result before the angle enters it;
  // otherwise NaN would spread into the matrix.
  for (double angle : {0.0, 0.7, -2.0, 100.0, nan}) {
    MTX3_s m = filled(3.0);
    MTX3_rot_about_axis(angle, &zero, &m);
    EXPECT_TRUE(same_bytes(m, identity)) << angle;
    MTX3_rot_about_axis(angle, &tiny, &m);
    EXPECT_TRUE(same_bytes(m, identity)) << angle;
  }
  // The axis has length 2 and must be scaled first. The quarter turn then has -1 at element 1 and
  // +1 at element 3, which fixes the sense of rotation.
  const VEC3_s z = v(0, 0, 2);
  MTX3_s m;
  MTX3_rot_about_axis(pi / 2, &z, &m);
  EXPECT_LE(distance(m, rows(v(0, -1, 0), v(1, 0, 0), v(0, 0, 1))), 1e-15);
}

// ---- Checking-mode assertions ----

TEST(Mtx3Assertions, NonOrthoNormalResultsAreReportedWithTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(MTX3_s*)> build;
    const char* text;
  };
  const VEC3_s bad = v(nan, 0, 0), x = v(1, 0, 0), y = v(0, 1, 0), z = v(0, 0, 1);
  const Case cases[] = {
      {"init", [&](MTX3_s* m) { MTX3_init(&bad, &y, m); }, "MTX3_is_ortho_normal (r)"},
      {"init_y_z", [&](MTX3_s* m) { MTX3_init_y_z(&y, &bad, m); }, "MTX3_is_ortho_normal (r)"},
      {"init_x_y_z", [&](MTX3_s* m) { MTX3_init_x_y_z(&bad, &y, &z, m); },
       "MTX3_is_ortho_normal (r)"},
      {"init_x", [&](MTX3_s* m) { MTX3_init_x(&bad, m); }, "MTX3_is_ortho_normal (r)"},
      {"init_z", [&](MTX3_s* m) { MTX3_init_z(&bad, m); }, "MTX3_is_ortho_normal (r)"},
      {"rot_about_axis, NaN angle", [&](MTX3_s* m) { MTX3_rot_about_axis(nan, &x, m); },
       "MTX3_is_ortho_normal (r)"},
      {"rot_about_axis, NaN axis", [&](MTX3_s* m) { MTX3_rot_about_axis(1.0, &bad, m); },
       "MTX3_is_ortho_normal (r)"},
      {"roll_pitch_yaw", [&](MTX3_s* m) { MTX3_init_roll_pitch_yaw(0.1, nan, 0.2, m); },
       "MTX3_is_ortho_normal (rot_mat)"},
  };
  for (const Case& c : cases) {
    MTX3_s m;
    {
      // The inner scope ends this object before the one for level 0 is made, so the two settings
      // do not overlap.
      Checking checking(1);
      c.build(&m);
      ASSERT_FALSE(checking.texts().empty()) << c.what;
      EXPECT_EQ(checking.texts().back(), c.text) << c.what;
      int count = 0;
      // Only texts beginning with "MTX3_" are counted, so other functions may report the NaN as
      // well, but the matrix check must speak exactly once.
      for (const std::string& t : checking.texts()) count += t.rfind("MTX3_", 0) == 0;
      EXPECT_EQ(count, 1) << c.what;
    }
    Checking off(0);
    c.build(&m);
    EXPECT_TRUE(off.texts().empty()) << c.what;
  }
  // Valid input at level 1 must stay silent, which shows that the reports above come from the bad
  // values and not from the level.
  Checking checking(1);
  MTX3_s m;
  MTX3_init_x_y_z(&x, &y, &z, &m);
  MTX3_init_roll_pitch_yaw(0.1, 0.2, 0.3, &m);
  EXPECT_TRUE(checking.texts().empty());
}

// ---- Ortho-normalisation ----

TEST(Mtx3OrthoNormalize, LeavesAnOrthoNormalMatrixAlone) {
  MTX3_s m = rpy(0.3, 0.4, 0.5);
  const MTX3_s before = m;
  EXPECT_FALSE(MTX3_ortho_normalize(&m));
  EXPECT_TRUE(same_bytes(m, before));
}

TEST(Mtx3OrthoNormalize, RepairsASmallError) {
  for (int i = 0; i < 9; ++i) {
    MTX3_s m = rpy(0.3, 0.4, 0.5);
    // An error of 1e-12 is a hundred times the 1e-14 limit, so the repair has to act wherever the
    // error sits, yet the result must stay close to the original.
    m.m3[i] += 1e-12;
    EXPECT_TRUE(MTX3_ortho_normalize(&m)) << i;
    EXPECT_TRUE(MTX3_is_ortho_normal(&m)) << i;
    EXPECT_LE(distance(m, rpy(0.3, 0.4, 0.5)), 1e-11) << i;
  }
}

// Rows 0 and 2 still perpendicular: the fast path keeps row 2 and the part of row 0 across it.
TEST(Mtx3OrthoNormalize, FastPathKeepsRowTwo) {
  const MTX3_s r = rpy(0.7, -0.2, 1.9);
  MTX3_s m = r;
  // Only row 1 is damaged. Rows 0 and 2 still determine it through their cross product, so the
  // original matrix comes back almost exactly.
  m.m3[3] += 1e-3;
  m.m3[4] -= 1e-3;
  m.m3[5] += 2e-3;
  EXPECT_TRUE(MTX3_ortho_normalize(&m));
  EXPECT_TRUE(MTX3_is_ortho_normal(&m));
  for (int j = 0; j < 3; ++j) {
    EXPECT_NEAR(m.m3[6 + j], r.m3[6 + j], 1e-15) << j;
    EXPECT_NEAR(m.m3[j], r.m3[j], 1e-15) << j;
  }
  EXPECT_LE(distance(m, r), 1e-14);
}

// Rows 0 and 2 no longer perpendicular: rebuilt from roll, pitch and yaw, and elements within
// 1e-10 of an axis are snapped to it.
TEST(Mtx3OrthoNormalize, RebuildSnapsNearlyAxisAlignedFrames) {
  // Rows 0 and 2 have the dot product -3e-11, beyond 1e-14, which rules out the fast path. The
  // stray elements are below 1e-10, so they must end as exact zeros, hence the distance of exactly
  // 0.
  MTX3_s m = rows(v(3e-11, -1, 0), v(1, 4e-11, 0), v(0, 3e-11, 1));
  EXPECT_TRUE(MTX3_ortho_normalize(&m));
  EXPECT_EQ(distance(m, rows(v(0, -1, 0), v(1, 0, 0), v(0, 0, 1))), 0.0);

  // A general matrix whose rows 0 and 2 are far from perpendicular.
  MTX3_s skew = rpy(0.3, 0.4, 0.5);
  // The errors are too large to expect the original back; the test asks only for some proper
  // rotation.
  skew.m3[0] += 0.01;
  skew.m3[8] -= 0.02;
  EXPECT_TRUE(MTX3_ortho_normalize(&skew));
  EXPECT_TRUE(MTX3_is_ortho_normal(&skew));
  EXPECT_NEAR(determinant(skew), 1.0, 1e-14);
}

// The passes are bounded: matrices that no pass can repair end too.
TEST(Mtx3OrthoNormalizeBounded, NonFiniteElementsEnd) {
  // Either the rebuild never read the bad element and made a rotation, or it is still there.
  const auto settled = [](const MTX3_s& m) {
    bool finite = true;
    for (double e : m.m3) finite = finite && std::isfinite(e);
    // A finite result must be a rotation with determinant +1, and a result that still holds NaN or
    // infinity must not pass as ortho-normal.
    return finite ? MTX3_is_ortho_normal(&m) && std::fabs(determinant(m) - 1.0) < 1e-14
                  : !MTX3_is_ortho_normal(&m);
  };
  for (double bad : {nan, inf, -inf}) {
    for (int i = 0; i < 9; ++i) {
      MTX3_s m = rpy(0.3, 0.4, 0.5);
      m.m3[i] = bad;
      // Coming back at all is part of the test, since a loop that waits for an ortho-normal matrix
      // would not end on these. The return value is true because the input was not ortho-normal.
      EXPECT_TRUE(MTX3_ortho_normalize(&m)) << bad << " at " << i;
      EXPECT_TRUE(settled(m)) << bad << " at " << i;
    }
    MTX3_s all = filled(bad);
    EXPECT_TRUE(MTX3_ortho_normalize(&all)) << bad;
    EXPECT_TRUE(settled(all)) << bad;
  }
}

TEST(Mtx3OrthoNormalizeBounded, RowsTooShortForTheInitAreRebuiltIntoARotation) {
  // All three lengths are below 1e-10, so no row can be made unit by scaling and the rotation has
  // to come from the rebuild.
  for (double length : {1e-12, 5e-11, 1e-13}) {
    MTX3_s m = filled(0.0);
    m.m3[0] = length;
    m.m3[4] = length;
    m.m3[8] = length;
    EXPECT_TRUE(MTX3_ortho_normalize(&m)) << length;
    EXPECT_TRUE(MTX3_is_ortho_normal(&m)) << length;
    EXPECT_NEAR(determinant(m), 1.0, 1e-14) << length;
  }
  // In MTX3__rebuild a zero matrix takes the gimbal lock branch with pitch sine -1, and the roll
  // pair 0, 0 is tidied to cosine -1. The rows become 0 0 1, 0 -1 0 and 1 0 0, which is a
  // rotation.
  MTX3_s zero = filled(0.0);
  EXPECT_TRUE(MTX3_ortho_normalize(&zero));
  EXPECT_TRUE(MTX3_is_ortho_normal(&zero));
}

// ---- Products ----

TEST(Mtx3Multiply, ProductMayOverwriteAnOperand) {
  const MTX3_s a0 = rpy(0.1, 0.2, 0.3), b = rpy(-0.4, 0.5, 1.1);
  MTX3_s expected;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      double s = 0;
      // The second operand stands on the left: the result is b times a, so exchanging the operands
      // gives a different matrix.
      for (int j = 0; j < 3; ++j) s += b.m3[3 * r + j] * a0.m3[3 * j + k];
      expected.m3[3 * r + k] = s;
    }
  }
  MTX3_s a = a0;
  // The output is first the one operand and then the other. A product written straight into its
  // output would read elements it had already replaced.
  MTX3_multiply(&a, &b, &a);
  EXPECT_LE(distance(a, expected), 1e-15);
  EXPECT_TRUE(MTX3_is_ortho_normal(&a));
  MTX3_s b2 = b;
  MTX3_multiply(&a0, &b2, &b2);
  EXPECT_LE(distance(b2, expected), 1e-15);

  // c = b * transpose(a): with a = b, the identity.
  MTX3_s c;
  MTX3_multiply_t(&b, &b, &c);
  EXPECT_LE(distance(c, identity), 1e-15);
}

// Products of matrices that are not both ortho-normal are left as they come.
TEST(Mtx3Multiply, GeneralProductsAreNotRepaired) {
  // With b diagonal, the product scales the rows of a by 2, 3 and 4, and the transposed one does
  // the same to its columns. Small whole numbers are exact in double, so the bytes can be
  // compared, and a repair step would change them.
  const MTX3_s a = {{1, 2, 3, 4, 5, 6, 7, 8, 10}}, b = {{2, 0, 0, 0, 3, 0, 0, 0, 4}};
  MTX3_s c;
  MTX3_multiply(&a, &b, &c);
  const MTX3_s want = {{2, 4, 6, 12, 15, 18, 28, 32, 40}};
  EXPECT_TRUE(same_bytes(c, want));
  MTX3_multiply_t(&a, &b, &c);
  const MTX3_s want_t = {{2, 8, 14, 6, 15, 24, 12, 24, 40}};
  EXPECT_TRUE(same_bytes(c, want_t));
}

// ---- Element-wise repair ----

TEST(Mtx3Fixup, NullRowsAreNotedAtCheckingLevelOne) {
  TempLog log;
  {
    // The inner scope restores the checking state before the log is read.
    Checking checking(1);
    MTX3_s zero = filled(0.0);
    EXPECT_EQ(MTX3_fixup(&zero), 0);
    // Row 0 is made unit before the null row 1 is found, so this call reports a changed element as
    // well as returning 0. The zero matrix stops at row 0 and does not reach the Y note, so each
    // note occurs once.
    MTX3_s y_null = rows(v(2, 0, 0), v(0, 0, 0), v(0, 0, 1));
    EXPECT_EQ(MTX3_fixup(&y_null), 0);
  }
  const std::string text = log.text();
  EXPECT_EQ(TempLog::count(text, "+++ X vector of matrix is zero\n"), 1) << text;
  EXPECT_EQ(TempLog::count(text, "+++ Y vector of matrix is zero\n"), 1) << text;
  // Row 0 of the second matrix went from length 2 to unit length.
  EXPECT_EQ(TempLog::count(text,
                           "+++ Element 0 of matrix modified from         2.000000000000000 "
                           "to         1.000000000000000\n"),
            1)
      << text;
}

TEST(Mtx3Fixup, ChangesAreLoggedAtLevelZero) {
  TempLog log;
  Checking checking(0);
  MTX3_s zero = filled(0.0);
  EXPECT_EQ(MTX3_fixup(&zero), 0);
  // Row 0 snaps to 0, 1, 0 and row 1 is scaled to -1, 0, 0. Their cross product gives 0, 0, 1, so
  // the nines in row 2 vanish without a report.
  MTX3_s m = rows(v(0, 1 + 5e-11, 3e-11), v(-0.5, 0, 0), v(9, 9, 9));
  EXPECT_EQ(MTX3_fixup(&m), 1);
  EXPECT_EQ(distance(m, rows(v(0, 1, 0), v(-1, 0, 0), v(0, 0, 1))), 0.0);
  const std::string text = log.text();
  // At level 0 the notes about null rows are silent, so the zero matrix above is signalled by its
  // return value alone.
  EXPECT_EQ(TempLog::count(text, "vector of matrix is zero"), 0) << text;
  // Snapped elements moved by at most 1e-10 and are not reported; row 1 was made unit.
  EXPECT_EQ(TempLog::count(text, "MTX3_fixup: Element "), 1) << text;
  // The padding is part of the expected text, because both numbers are printed 25 characters wide
  // with 15 decimals.
  EXPECT_EQ(TempLog::count(text,
                           "MTX3_fixup: Element 3 of matrix modified from        "
                           "-0.500000000000000 to        -1.000000000000000\n"),
            1)
      << text;
  EXPECT_EQ(TempLog::count(text, "NOTE::"), 0) << text;
}

}  // namespace
