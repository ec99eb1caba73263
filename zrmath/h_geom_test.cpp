// The small geometry routines: the worked cases, the frame's tolerance, and aliasing.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "zrmath/zrmath.h"
#include "zrmath/zrmath_test_support.h"

namespace {

using zrmath_test::host_settings;

using zrmath_test::pi;

void expect_rows(const double* got, std::initializer_list<double> want, double tolerance) {
  int i = 0;
  for (double w : want) {
    EXPECT_NEAR(got[i], w, tolerance) << "element " << i;
    ++i;
  }
}

TEST(SmallGeometry, ProductsAndDistances) {
  const double x2[2] = {1, 0}, y2[2] = {0, 1}, o2[2] = {0, 0}, p2[2] = {3, 4};
  double out;
  h003(x2, y2, &out);
  EXPECT_EQ(out, 1);
  h003(y2, x2, &out);
  EXPECT_EQ(out, -1);

  const double ex[3] = {1, 0, 0}, ey[3] = {0, 1, 0}, ez[3] = {0, 0, 1};
  h004(ex, ey, ez, &out);
  EXPECT_EQ(out, 1);
  h004(ey, ex, ez, &out);
  EXPECT_EQ(out, -1);
  const double a[3] = {1, 2, 3}, b[3] = {4, 5, 6}, c[3] = {7, 8, 10};
  h004(a, b, c, &out);
  EXPECT_EQ(out, -3);

  h200(o2, p2, &out);
  EXPECT_EQ(out, 25);
  const double o3[3] = {0, 0, 0}, p3[3] = {1, 2, 2};
  h301(o3, p3, &out);
  EXPECT_EQ(out, 3);

  // The squared distance against the tolerance's magnitude.
  const double near[2] = {0.2, 0}, far[2] = {0.5, 0};
  const double tolerance = 0.1, negative = -0.1;
  int within = -7;
  h206(o2, near, &tolerance, &within);
  EXPECT_EQ(within, 1);
  h206(o2, far, &tolerance, &within);
  EXPECT_EQ(within, 0);
  h206(o2, near, &negative, &within);
  EXPECT_EQ(within, 1);
}

TEST(SmallGeometry, PointOnACircle) {
  const double centre[3] = {1, 2, 3}, radius = 2, angle = pi / 2;
  double out[3];
  h013(centre, &radius, &angle, out);
  expect_rows(out, {1, 4, 3}, 1e-15);
}

TEST(SmallGeometry, MatrixVectorAndTranspose) {
  const double m[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  double v[3] = {1, 0, -1}, out[3];
  h100(v, m, out);
  expect_rows(out, {-2, -2, -2}, 0);
  h100(v, m, v);  // out may be v
  expect_rows(v, {-2, -2, -2}, 0);
  double t[9];
  h110(m, t);
  expect_rows(t, {1, 4, 7, 2, 5, 8, 3, 6, 9}, 0);
}

TEST(SmallGeometry, FrameFromZ) {
  host_settings(0, 1, 1.0);
  const double z[3] = {0, 0, 1}, y[3] = {0, 1, 0};
  double out[9];
  h099(z, out);
  expect_rows(out, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0);
  EXPECT_TRUE(std::signbit(out[2]));  // the unit (z, 0, -x) keeps -0
  h099(y, out);
  expect_rows(out, {0, 0, -1, -1, 0, 0, 0, 1, 0}, 0);

  // v is copied as it is, not normalised; the auxiliary vector is.
  const double long_z[3] = {0, 0, 3};
  h099(long_z, out);
  expect_rows(out, {1, 0, 0, 0, 3, 0, 0, 0, 3}, 0);
}

// After sys10 alone the length tolerance is -939.0: every auxiliary vector counts as null, and
// the first two rows are zero.
TEST(SmallGeometry, FrameWithTheSentinelTolerance) {
  int mode = 0;
  sys10(&mode);
  const double z[3] = {0, 0, 1};
  double out[9];
  h099(z, out);
  expect_rows(out, {0, 0, 0, 0, 0, 0, 0, 0, 1}, 0);
}

TEST(SmallGeometry, RotationAndReflection) {
  const double z[3] = {0, 0, 1}, quarter = pi / 2;
  double out[9];
  h923(z, &quarter, out);
  expect_rows(out, {0, -1, 0, 1, 0, 0, 0, 0, 1}, 1e-15);
  h924(z, out);
  expect_rows(out, {1, 0, 0, 0, 1, 0, 0, 0, -1}, 0);
  // Symmetric, with the lower elements copied from the upper ones.
  const double n[3] = {0.6, 0, 0.8};
  h924(n, out);
  expect_rows(out, {1 - 2 * 0.36, 0, -2 * 0.6 * 0.8, 0, 1, 0, -2 * 0.6 * 0.8, 0, 1 - 2 * 0.64},
              1e-15);
}

}  // namespace
