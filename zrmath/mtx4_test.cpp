// 4x4 transforms and the LU pair: the worked cases, the refusals that leave outputs alone, the
// pivot rule, and the scratch block of the decomposition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "kelp/sm/sm_private.h"
#include "zrmath/zrmath.h"
#include "zrmath/zrmath_private.h"
#include "zrmath/zrmath_test_support.h"

namespace {

using zrmath_test::Checking;
using zrmath_test::StorageManager;
using zrmath_test::TempLog;

constexpr double within_rounding = 1e-12;

const MTX4_s identity = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

MTX4_s sentinel() {
  MTX4_s m;
  for (int i = 0; i < 16; ++i) m.m4[i] = -1000.0 - i;
  return m;
}

bool same_bytes(const MTX4_s& a, const MTX4_s& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

MTX4_s of_rows(std::initializer_list<double> e) {
  MTX4_s m;
  int i = 0;
  for (double v : e) m.m4[i++] = v;
  return m;
}

// M (p, 1)
PNT3_s apply(const MTX4_s& m, PNT3_s p) {
  PNT3_s out;
  for (int i = 0; i < 3; ++i) {
    const double* r = m.m4 + 4 * i;
    out.p3[i] = r[0] * p.p3[0] + r[1] * p.p3[1] + r[2] * p.p3[2] + r[3];
  }
  return out;
}

void expect_point(const PNT3_s& got, double x, double y, double z) {
  EXPECT_NEAR(got.p3[0], x, within_rounding);
  EXPECT_NEAR(got.p3[1], y, within_rounding);
  EXPECT_NEAR(got.p3[2], z, within_rounding);
}

double max_difference(const MTX4_s& a, const MTX4_s& b) {
  double d = 0;
  for (int i = 0; i < 16; ++i) d = std::fmax(d, std::fabs(a.m4[i] - b.m4[i]));
  return d;
}

class Mtx4 : public ::testing::Test {
 protected:
  StorageManager storage;
};

// ---- Constructors ----

TEST_F(Mtx4, RotationAboutALine) {
  const PNT3_s through{{1, 0, 0}};
  const VEC3_s z{{0, 0, 1}}, minus_z{{0, 0, -1}};
  MTX4_s plus, minus;
  ASSERT_EQ(MTX4_rotation(&through, &z, 90, &plus), 0);
  expect_point(apply(plus, PNT3_s{{2, 0, 0}}), 1, 1, 0);
  // Turning the other way about the opposite axis is the same transform, bit for bit.
  ASSERT_EQ(MTX4_rotation(&through, &minus_z, -90, &minus), 0);
  EXPECT_TRUE(same_bytes(plus, minus));
  EXPECT_TRUE(MTX4_is_ortho_normal(&plus));
}

// The degree factor is the literal 0.01745329251994328, four units in the last place below
// pi / 180: 180 degrees give a sine of 2.6e-15 rather than 1.2e-16.
TEST_F(Mtx4, RotationUsesTheLiteralDegreeFactor) {
  const PNT3_s origin{{0, 0, 0}};
  const VEC3_s z{{0, 0, 1}};
  MTX4_s m;
  ASSERT_EQ(MTX4_rotation(&origin, &z, 180, &m), 0);
  EXPECT_EQ(m.m4[4], std::sin(180 * 0.01745329251994328));
  EXPECT_NE(m.m4[4], std::sin(180 * (std::numbers::pi / 180)));
}

// The axis passes the squared-length test (1e-20 against 1e-10 * 1e-10, which rounds up) but
// unitises to zero: refused like any null axis, the output unwritten.
TEST_F(Mtx4, NullAxisAndNormalAreRefused) {
  const PNT3_s p{{1, 2, 3}};
  const VEC3_s directions[] = {{{0, 0, 1e-11}}, {{0, 0, 1e-10}}, {{0, 0, 0}}};
  for (const VEC3_s& d : directions) {
    SCOPED_TRACE(d.v3[2]);
    MTX4_s out = sentinel();
    EXPECT_EQ(MTX4_rotation(&p, &d, 90, &out), 1);
    EXPECT_TRUE(same_bytes(out, sentinel()));
    EXPECT_EQ(MTX4_mirror(&p, &d, &out), 1);
    EXPECT_TRUE(same_bytes(out, sentinel()));
  }
  // Just above the boundary both build.
  const VEC3_s small{{0, 0, 1.0000001e-10}};
  MTX4_s out;
  EXPECT_EQ(MTX4_rotation(&p, &small, 90, &out), 0);
  EXPECT_EQ(MTX4_mirror(&p, &small, &out), 0);
}

TEST_F(Mtx4, MirrorAndScaling) {
  const PNT3_s through{{0, 0, 1}};
  const VEC3_s normal{{0, 0, 2}};
  MTX4_s m;
  ASSERT_EQ(MTX4_mirror(&through, &normal, &m), 0);
  expect_point(apply(m, PNT3_s{{0, 0, 3}}), 0, 0, -1);
  expect_point(apply(m, PNT3_s{{4, 5, 1}}), 4, 5, 1);

  const PNT3_s centre{{1, 1, 1}};
  const VEC3_s factors{{2, 2, 2}};
  MTX4_scaling(&centre, &factors, &m);
  expect_point(apply(m, PNT3_s{{2, 2, 2}}), 3, 3, 3);
  expect_point(apply(m, centre), 1, 1, 1);
}

TEST_F(Mtx4, CoordinateSystemToCoordinateSystem) {
  const PNT3_s o1{{1, 2, 3}}, o2{{6, 2, 3}};
  const VEC3_s x{{1, 1, 0}}, y{{-1, 1, 0}};
  MTX4_s m;
  ASSERT_EQ(MTX4_csys_to_csys(&o1, &x, &y, &o1, &x, &y, &m), 0);
  EXPECT_LE(max_difference(m, identity), within_rounding);
  ASSERT_EQ(MTX4_csys_to_csys(&o1, &x, &y, &o2, &x, &y, &m), 0);
  MTX4_s shift = identity;
  shift.m4[3] = 5;
  EXPECT_LE(max_difference(m, shift), within_rounding);

  // A null axis (any of the four) or axes that are not perpendicular: refused, out unwritten.
  const VEC3_s null{{0, 0, 1e-11}}, slanted{{1e-9, 1, 0}}, ex{{1, 0, 0}};
  struct Case {
    const VEC3_s *x1, *y1, *x2, *y2;
  };
  const Case refused[] = {{&null, &y, &x, &y}, {&x, &null, &x, &y},     {&x, &y, &null, &y},
                          {&x, &y, &x, &null}, {&ex, &slanted, &x, &y}, {&x, &y, &ex, &slanted}};
  for (const Case& c : refused) {
    MTX4_s out = sentinel();
    EXPECT_EQ(MTX4_csys_to_csys(&o1, c.x1, c.y1, &o2, c.x2, c.y2, &out), 1);
    EXPECT_TRUE(same_bytes(out, sentinel()));
  }
}

// ---- Tests and repairs ----

TEST_F(Mtx4, IdentityAndEquality) {
  MTX4_s m = identity;
  EXPECT_TRUE(MTX4_is_identity(&m, 0));
  m.m4[12] = 0.5;
  EXPECT_FALSE(MTX4_is_identity(&m, 1e-6));
  EXPECT_TRUE(MTX4_is_equal_transform(&m, &identity, 1e-6, 1e-6, 1e-6));

  // Each of the three tolerances of the transform comparison, at its edge.
  MTX4_s t = identity;
  t.m4[15] = 1.5;
  EXPECT_FALSE(MTX4_is_equal_transform(&t, &identity, 1, 1, 0.25));
  EXPECT_TRUE(MTX4_is_equal_transform(&t, &identity, 1, 1, 0.5));
  t = identity;
  t.m4[3] = 3, t.m4[7] = 4;  // 5 away
  EXPECT_FALSE(MTX4_is_equal_transform(&t, &identity, 1, 4.9, 1));
  EXPECT_TRUE(MTX4_is_equal_transform(&t, &identity, 1, 5, 1));
  t = identity;
  t.m4[1] = 1e-3;
  EXPECT_FALSE(MTX4_is_equal_transform(&t, &identity, 1e-4, 1, 1));
  // Within the rotation tolerance, but only one of the two is ortho-normal.
  EXPECT_FALSE(MTX4_is_equal_transform(&t, &identity, 1e-2, 1, 1));
  EXPECT_FALSE(MTX4_is_equal(&t, &identity, 1e-2));
  MTX4_s u = t;
  u.m4[1] = 2e-3;
  EXPECT_TRUE(MTX4_is_equal(&t, &u, 1e-2));  // neither is ortho-normal
}

// A NaN translation or scale must not pass for the identity: the assembly documents leave
// identity transforms out, so the value would be lost without a word.
TEST_F(Mtx4, ANonFiniteElementIsNeverWithinTolerance) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int i : {0, 1, 3, 7, 11, 12, 14, 15}) {
    MTX4_s m = identity;
    m.m4[i] = nan;
    EXPECT_FALSE(MTX4_is_identity(&m, 1e-10)) << "NaN at " << i;
    EXPECT_FALSE(MTX4_is_equal(&m, &identity, 1e-10)) << "NaN at " << i;
    EXPECT_FALSE(MTX4_is_equal(&identity, &m, 1e-10)) << "NaN at " << i;
  }
  for (int i : {0, 3, 7, 11, 15}) {
    MTX4_s m = identity;
    m.m4[i] = nan;
    EXPECT_FALSE(MTX4_is_equal_transform(&m, &identity, 1e-10, 1e-10, 1e-10)) << "NaN at " << i;
    EXPECT_FALSE(MTX4_is_equal_transform(&identity, &m, 1e-10, 1e-10, 1e-10)) << "NaN at " << i;
  }
}

TEST_F(Mtx4, RepairsTouchOnlyTheRotationPart) {
  TempLog log;
  Checking checking(0);
  MTX4_s m = of_rows({2, 0, 0, 7, 0, 1 + 1e-12, 0, 8, 0, 0, 3, 9, 0.1, 0.2, 0.3, 4});
  const MTX4_s before = m;
  EXPECT_FALSE(MTX4_is_ortho_normal(&m));
  MTX4_s repaired = m;
  EXPECT_TRUE(MTX4_ortho_normalize(&repaired));
  EXPECT_TRUE(MTX4_is_ortho_normal(&repaired));
  MTX4_s fixed = m;
  EXPECT_EQ(MTX4_fixup(&fixed), 1);
  EXPECT_TRUE(MTX4_is_ortho_normal(&fixed));
  for (int i : {3, 7, 11, 12, 13, 14, 15}) {
    EXPECT_EQ(repaired.m4[i], before.m4[i]) << i;
    EXPECT_EQ(fixed.m4[i], before.m4[i]) << i;
  }
  // Already ortho-normal: nothing written.
  MTX4_s good = identity;
  good.m4[3] = 5;
  EXPECT_FALSE(MTX4_ortho_normalize(&good));

  MTX4_s zero = of_rows({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1});
  EXPECT_EQ(MTX4_fixup(&zero), 0);
  EXPECT_EQ(zero.m4[3], 1);
}

TEST_F(Mtx4, ProductsMayOverwriteAnOperand) {
  const MTX4_s a = of_rows({1, 2, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1});
  const MTX4_s b = of_rows({0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 5, 0, 0, 0, 1});
  MTX4_s want, got;
  MTX4_multiply(&a, &b, &want);
  got = a;
  MTX4_multiply(&got, &b, &got);
  EXPECT_TRUE(same_bytes(got, want));
  got = b;
  MTX4_multiply(&a, &got, &got);
  EXPECT_TRUE(same_bytes(got, want));
  // Applying b after a: a moves (0, 0, 0) to (1, 2, 3), b turns it to (-2, 1, 8).
  expect_point(apply(want, PNT3_s{{0, 0, 0}}), -2, 1, 8);

  MTX4_multiply_t(&a, &b, &want);
  got = a;
  MTX4_multiply_t(&got, &b, &got);
  EXPECT_TRUE(same_bytes(got, want));
  // Products of non-ortho-normal matrices are left as they are.
  MTX4_s aa;
  MTX4_multiply(&a, &a, &aa);
  EXPECT_EQ(aa.m4[1], 4);
}

// ---- Inversion ----

TEST_F(Mtx4, InvertsInPlace) {
  const MTX4_s a = of_rows({2, 0, 0, 1, 0, 4, 0, 2, 0, 0, 8, 3, 0, 0, 0, 1});
  MTX4_s inverse, in_place = a;
  ASSERT_EQ(MTX4_invert(&a, &inverse), 0);
  ASSERT_EQ(MTX4_invert(&in_place, &in_place), 0);
  EXPECT_TRUE(same_bytes(inverse, in_place));
  const MTX4_s want = of_rows({0.5, 0, 0, -0.5, 0, 0.25, 0, -0.5, 0, 0, 0.125, -0.375, 0, 0, 0, 1});
  EXPECT_LE(max_difference(inverse, want), within_rounding);
}

// Singular as the decomposition sees it: a zero row, or an exactly zero pivot. The pivots of
// the equal rows below are powers of two, so the zero is exact in any order of the sums. The
// output is left alone, also when it is the input.
TEST_F(Mtx4, SingularMatricesAreRefused) {
  const MTX4_s singular[] = {
      of_rows({2, 1, 0, 0, 2, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}),
      of_rows({1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 0, 0, 0, 1}),
  };
  for (const MTX4_s& a : singular) {
    MTX4_s out = sentinel();
    EXPECT_EQ(MTX4_invert(&a, &out), 1);
    EXPECT_TRUE(same_bytes(out, sentinel()));
    MTX4_s in_place = a;
    EXPECT_EQ(MTX4_invert(&in_place, &in_place), 1);
    EXPECT_TRUE(same_bytes(in_place, a));
  }
}

// No threshold: a nearly singular matrix, with a pivot of about 5e-10, still inverts.
TEST_F(Mtx4, NearlySingularMatrixInverts) {
  const MTX4_s a = of_rows({1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9 + 1e-9, 0, 0, 0, 0, 1});
  MTX4_s inverse;
  ASSERT_EQ(MTX4_invert(&a, &inverse), 0);
  MTX4_s product;
  MTX4_multiply(&a, &inverse, &product);
  EXPECT_LE(max_difference(product, identity), 1e-5);
  EXPECT_GT(std::fabs(inverse.m4[0]), 1e8);
}

// The inverse is the general pair's, bit for bit: ludcmp_a, then lubksb_a on each unit column.
// The table has ties between pivot rows, a pivot taken from the last row, zeros that the
// forward solve skips, values near the limits of double, and NaN and infinity, whose
// propagation depends on every operation being the same.
MTX4_s inverse_through_the_pair(const MTX4_s& a, int* result) {
  double rows[4][4];
  double* pointers[4] = {rows[0], rows[1], rows[2], rows[3]};
  for (int k = 0; k < 16; ++k) rows[k / 4][k % 4] = a.m4[k];
  int index[4];
  double parity;
  MTX4_s out = sentinel();
  *result = ludcmp_a(pointers, 4, index, &parity);
  if (*result != 0) return out;
  for (int j = 0; j < 4; ++j) {
    double column[4] = {0, 0, 0, 0};
    column[j] = 1;
    lubksb_a(pointers, 4, index, column);
    for (int i = 0; i < 4; ++i) out.m4[4 * i + j] = column[i];
  }
  return out;
}

TEST_F(Mtx4, InverseIsTheGeneralPairsBitForBit) {
  const double nan = std::nan(""), inf = INFINITY;
  std::vector<MTX4_s> cases = {
      of_rows({1, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1, 1, 1, 1}),
      of_rows({0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0}),
      of_rows({1, 2, 3, 4, 2, 4, 6, 8.5, 3, 7, 1, 2, 4, 1, 9, 3}),
      of_rows({1e-300, 1, 0, 0, 1, 1e300, 0, 0, 0, 0, 3, 1e-308, 0, 0, 7, 1}),
      of_rows({1, 2, 3, 4, 0.1, 0.2, 0.3, 0.4 + 1e-15, 7, 1, 8, 2, 3, 3, 3, 5}),
      of_rows({nan, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3, 4, 5, 7}),
      of_rows({1, 2, 3, 4, 5, inf, 6, 7, 8, 9, 1, 2, 3, 4, 5, 7}),
      of_rows({2, 0, 0, 1, 0, 4, 0, 2, 0, 0, 8, 3, 0, 0, 0, 1}),
      // A multiplier that overflows to infinity (a tiny pivot chosen by its row's scale), and
      // one that is NaN: the forward solve must still skip the zeros before each column's 1,
      // since infinity or NaN times zero is NaN.
      of_rows({1e-300, 0, 0, 0, 1e10, 1e300, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}),
      of_rows({0, 0, 1, 0, 1e-300, 0, 0, 0, 1e10, 1e300, 0, 0, 0, 0, 0, 1}),
      of_rows({1, 0, 0, 0, nan, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}),
      of_rows({0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, -inf, 0, 0, 1}),
      // Negative zeros and negative multipliers, whose products with the skipped zeros are -0.
      of_rows({-0.0, 1, 0, 0, 1, -0.0, 0, 0, 0, 0, -1, 0, 0, 0, 0, -0.5}),
      of_rows({4, -0.0, -0.0, -0.0, -1, 3, -0.0, 0, -2, -1, 5, -0.0, -3, -2, -1, 6}),
      // Subnormal elements.
      of_rows({4.9e-324, 1, 0, 0, 1, 0, 0, 0, 0, 0, 2.2e-308, 0, 0, 0, 1e-310, 1}),
  };
  uint64_t x = 88172645463325252u;
  for (int n = 0; n < 4000; ++n) {
    MTX4_s m;
    for (double& e : m.m4) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // Small integers give exact ties and exact cancellations; the rest are scaled widely, and
      // every fourth matrix over nearly the whole range of double, so that multipliers overflow
      // and sums underflow. A third of those elements are zeros of either sign.
      const double unit = static_cast<double>(x >> 11) / 9007199254740992.0 - 0.5;
      if (n % 4 == 0) {
        e = static_cast<double>(static_cast<int>(x % 7) - 3);
      } else if (n % 4 == 3) {
        e = x % 3 == 0 ? std::copysign(0.0, unit)
                       : std::ldexp(unit, static_cast<int>((x >> 3) % 2001) - 1000);
      } else {
        e = std::ldexp(unit, static_cast<int>((x >> 3) % 41) - 20);
      }
    }
    cases.push_back(m);
  }
  int singular = 0;
  for (size_t c = 0; c < cases.size(); ++c) {
    int pair_result;
    const MTX4_s want = inverse_through_the_pair(cases[c], &pair_result);
    MTX4_s got = sentinel(), in_place = cases[c];
    const int result = MTX4_invert(&cases[c], &got);
    EXPECT_EQ(MTX4_invert(&in_place, &in_place), result) << c;
    if (result != 0) {
      ++singular;
      EXPECT_TRUE(same_bytes(got, sentinel())) << c;
      EXPECT_TRUE(same_bytes(in_place, cases[c])) << c;
      continue;
    }
    ASSERT_EQ(pair_result, 0) << c;
    EXPECT_TRUE(same_bytes(got, want)) << c;
    EXPECT_TRUE(same_bytes(in_place, want)) << c;
  }
  // The small-integer matrices include singular ones, so the refusal is exercised too.
  EXPECT_GT(singular, 0);
}

// ---- The LU pair ----

struct Lu {
  std::vector<std::vector<double>> rows;
  std::vector<double*> pointers;
  std::vector<int> index;
  double parity = -7;

  explicit Lu(std::vector<std::vector<double>> r) : rows(std::move(r)), index(rows.size(), -7) {
    for (auto& row : rows) pointers.push_back(row.data());
  }
  int decompose() {
    return ludcmp_a(pointers.data(), static_cast<int>(rows.size()), index.data(), &parity);
  }
  std::vector<double> solve(std::vector<double> b) {
    lubksb_a(pointers.data(), static_cast<int>(rows.size()), index.data(), b.data());
    return b;
  }
};

TEST_F(Mtx4, LuPivotRule) {
  // Rows (0, 1), (1, 0): the second row is the only candidate for the first pivot.
  Lu swap({{0, 1}, {1, 0}});
  ASSERT_EQ(swap.decompose(), 0);
  EXPECT_EQ(swap.index, (std::vector<int>{1, 1}));
  EXPECT_EQ(swap.parity, -1);
  // Rows (1, 0), (1, 1): equal scaled candidates, and the last row wins.
  Lu tie({{1, 0}, {1, 1}});
  ASSERT_EQ(tie.decompose(), 0);
  EXPECT_EQ(tie.index, (std::vector<int>{1, 1}));
  EXPECT_EQ(tie.parity, -1);
  EXPECT_EQ(tie.rows, (std::vector<std::vector<double>>{{1, 1}, {1, -1}}));
  // Rows (1, 0), (2, 100): scaled, row 0 is the better pivot (1 against 2 / 100), where plain
  // partial pivoting would take row 1.
  Lu scaled({{1, 0}, {2, 100}});
  ASSERT_EQ(scaled.decompose(), 0);
  EXPECT_EQ(scaled.index, (std::vector<int>{0, 1}));
  EXPECT_EQ(scaled.parity, 1);
}

TEST_F(Mtx4, LuSolvesWithLeadingZerosAndZero) {
  Lu lu({{4, 1, 2}, {1, 5, 1}, {2, 1, 6}});
  ASSERT_EQ(lu.decompose(), 0);
  const std::vector<double> x = lu.solve({0, 0, 9});  // leading zeros skipped in the sums
  // A x = b, checked with the original matrix.
  const double a[3][3] = {{4, 1, 2}, {1, 5, 1}, {2, 1, 6}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(a[i][0] * x[0] + a[i][1] * x[1] + a[i][2] * x[2], i == 2 ? 9 : 0, 1e-14);
  }
  EXPECT_EQ(lu.solve({0, 0, 0}), (std::vector<double>{0, 0, 0}));
  // The first pivot row is row 0: b = e0 must be marked there, not skipped.
  const std::vector<double> y = lu.solve({1, 0, 0});
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(a[i][0] * y[0] + a[i][1] * y[1] + a[i][2] * y[2], i == 0 ? 1 : 0, 1e-14);
  }
}

TEST_F(Mtx4, LuZeroRowAndSizes) {
  Lu zero_row({{1, 2}, {0, 0}});
  const auto before = zero_row.rows;
  EXPECT_EQ(zero_row.decompose(), 1);
  EXPECT_EQ(zero_row.rows, before);

  // n = 0 decomposes nothing; a negative n is refused before anything is taken or written.
  int index = -7;
  double parity = -7;
  EXPECT_EQ(ludcmp_a(nullptr, 0, &index, &parity), 0);
  EXPECT_EQ(parity, 1);
  parity = -7;
  EXPECT_EQ(ludcmp_a(nullptr, -3, &index, &parity), 1);
  EXPECT_EQ(parity, -7);
  EXPECT_EQ(index, -7);
  lubksb_a(nullptr, 0, nullptr, nullptr);
  lubksb_a(nullptr, -3, nullptr, nullptr);
}

TEST_F(Mtx4, LuBadIndexSolvesNothing) {
  Lu lu({{2, 0}, {0, 2}});
  ASSERT_EQ(lu.decompose(), 0);
  for (int bad : {-1, 2, 1 << 30}) {
    lu.index = {0, bad};
    EXPECT_EQ(lu.solve({4, 6}), (std::vector<double>{4, 6}));
  }
}

// One block per decomposition, given back on every path: the transient chain is the same
// before and after.
TEST_F(Mtx4, LuScratchIsFreedOnEveryPath) {
  void* const head = SM__ask_transient_head();
  Lu good({{1, 2}, {3, 4}});
  EXPECT_EQ(good.decompose(), 0);
  EXPECT_EQ(SM__ask_transient_head(), head);
  Lu zero_row({{1, 2}, {0, 0}});
  EXPECT_EQ(zero_row.decompose(), 1);
  EXPECT_EQ(SM__ask_transient_head(), head);
  MTX4_s out;
  const MTX4_s singular = of_rows({2, 1, 0, 0, 2, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  EXPECT_EQ(MTX4_invert(&singular, &out), 1);
  EXPECT_EQ(MTX4_invert(&identity, &out), 0);
  EXPECT_EQ(SM__ask_transient_head(), head);
  EXPECT_EQ(SM_validate_all(), 0);
}

// A refused scratch block (here: no storage manager, and a handler that reports without
// raising) gives 1 from the decomposition, with nothing read or written. The 4x4 inverse takes
// no scratch, so it works without a storage manager and gives the same bits as with one.
std::vector<int>& sm_reports() {
  static std::vector<int> codes;
  return codes;
}

TEST(Mtx4NoStorage, RefusedScratchWritesNothingAndInverseNeedsNone) {
  const SM_error_handler_t previous =
      SM_change_error_handler([](int code, const void*, int) { sm_reports().push_back(code); });
  Lu lu({{1, 2}, {3, 4}});
  const auto before = lu.rows;
  EXPECT_EQ(lu.decompose(), 1);
  EXPECT_EQ(lu.rows, before);
  EXPECT_EQ(lu.index, (std::vector<int>{-7, -7}));
  EXPECT_EQ(lu.parity, -7);
  const MTX4_s a = of_rows({2, 0, 0, 1, 0, 4, 0, 2, 0, 0, 8, 3, 0, 0, 0, 1});
  MTX4_s out = sentinel();
  EXPECT_EQ(MTX4_invert(&a, &out), 0);
  const MTX4_s want = of_rows({0.5, 0, 0, -0.5, 0, 0.25, 0, -0.5, 0, 0, 0.125, -0.375, 0, 0, 0, 1});
  EXPECT_TRUE(same_bytes(out, want));
  EXPECT_EQ(sm_reports(), (std::vector<int>{SM_err_not_initialised}));
  SM_change_error_handler(previous);
}

}  // namespace
