// The 4x4 transforms, the LU pair, the linear solver and the rotation and reflection matrices
// checked against Eigen over seeded random cases; and every routine fed non-finite values.
//
// Eigen stores column-major; every comparison goes element (i, j) against element (i, j).
#include <gtest/gtest.h>
#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "testkit/long_run.h"
#include "zrmath/zrmath.h"
#include "zrmath/zrmath_private.h"
#include "zrmath/zrmath_test_support.h"

namespace {

using Eigen::AngleAxisd;
using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::MatrixXd;
using Eigen::Translation3d;
using Eigen::Vector3d;
using Eigen::VectorXd;
using zrmath_test::Checking;
using zrmath_test::host_settings;
using zrmath_test::StorageManager;

using zrmath_test::pi;
// Radians in one degree. MTX4_rotation takes its angle in degrees and Eigen in radians, so the
// angle is multiplied by this before it goes to AngleAxisd.
constexpr double degree = 0.01745329251994328;

// MTX4_s keeps its elements row by row: (i, j) sits at m4[4 * i + j], so (1, 2) is m4[6] and a
// translation lies in m4[3], m4[7] and m4[11]. Copying Eigen's storage straight across would give
// the transpose.
MTX4_s ours_of(const Matrix4d& e) {
  MTX4_s m;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) m.m4[4 * i + j] = e(i, j);
  }
  return m;
}

Matrix4d eigen_of(const MTX4_s& m) {
  Matrix4d e;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) e(i, j) = m.m4[4 * i + j];
  }
  return e;
}

// Reads nine doubles in row order, the layout in which h923 and h924 write their matrices.
Matrix3d eigen_of9(const double* m) {
  Matrix3d e;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) e(i, j) = m[3 * i + j];
  }
  return e;
}

// Largest element difference relative to the largest element of want.
double relative_difference(const Matrix4d& got, const Matrix4d& want) {
  // The divisor is never below 1, so small matrices are judged by absolute error: a difference of
  // 1e-13 against a largest element of 0.5 stays 1e-13, while 1e-11 against 200 becomes 5e-14.
  return (got - want).cwiseAbs().maxCoeff() / std::fmax(1.0, want.cwiseAbs().maxCoeff());
}

VEC3_s vec(const Vector3d& v) { return VEC3_s{{v(0), v(1), v(2)}}; }
PNT3_s pnt(const Vector3d& v) { return PNT3_s{{v(0), v(1), v(2)}}; }

// Seeded source of test cases. Each call to in() advances the one generator, so adding, removing
// or reordering draws in a test changes the cases that come after.
class Random {
 public:
  explicit Random(unsigned seed) : gen_(seed) {}
  double in(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen_); }
  Vector3d vector() { return Vector3d(in(-10, 10), in(-10, 10), in(-10, 10)); }
  Vector3d unit() { return Vector3d::Random().normalized(); }
  // Redraws until the length is at least 0.1, which keeps axes well away from the null vector. The
  // result is not normalized: its length runs up to about 1.73, so a caller that needs a unit
  // vector must normalize it.
  Vector3d direction() {
    Vector3d v;
    do v = Vector3d(in(-1, 1), in(-1, 1), in(-1, 1));
    while (v.norm() < 0.1);
    return v;
  }
  Matrix3d rotation() {
    return AngleAxisd(in(-pi, pi), direction().normalized()).toRotationMatrix();
  }

 private:
  std::mt19937_64 gen_;
};

class NumericEigen : public ::testing::Test {
 protected:
  // Sets the tolerances anew before each test. They live in the global acom, which the non-finite
  // test overwrites.
  void SetUp() override { host_settings(0, 1, 1.0); }
  // Constructed before SetUp and alive until the test body is done, because ludcmp_a takes its
  // scratch from the storage manager.
  StorageManager storage;
};

TEST_F(NumericEigen, InverseOfWellConditionedMatrices) {
  Random random(2102);
  for (int i = 0; i < 400; ++i) {
    Matrix4d a = Matrix4d::Identity();
    // Even cases are affine, with the bottom row 0 0 0 1 left from the identity. The scale factors
    // are at least 0.2, so the determinant of the 3x3 part is at least 0.008 and the inverse stays
    // accurate enough for the 1e-12 bound.
    if (i % 2 == 0) {
      // A rotation times a scale, plus a translation.
      a.topLeftCorner<3, 3>() =
          random.rotation() *
          Vector3d(random.in(0.2, 5), random.in(0.2, 5), random.in(0.2, 5)).asDiagonal();
      a.topRightCorner<3, 1>() = random.vector();
    } else {
      for (int k = 0; k < 16; ++k) a(k / 4, k % 4) = random.in(-1, 1);
      // Puts the diagonal between 3 and 5 while the other elements stay within 1 in size, so the
      // diagonal dominates its row and the matrix keeps clear of singular.
      a += 4 * Matrix4d::Identity();
    }
    const Matrix4d want = a.inverse();
    const MTX4_s ma = ours_of(a);
    MTX4_s inverse, in_place = ma;
    ASSERT_EQ(MTX4_invert(&ma, &inverse), 0) << i;
    // Input and output are the same matrix here, so the routine must not overwrite elements it
    // still has to read.
    ASSERT_EQ(MTX4_invert(&in_place, &in_place), 0) << i;
    ASSERT_LE(relative_difference(eigen_of(inverse), want), 1e-12) << i;
    ASSERT_LE(relative_difference(eigen_of(in_place), want), 1e-12) << i;
  }
}

TEST_F(NumericEigen, Products) {
  Random random(2103);
  for (int i = 0; i < 300; ++i) {
    Matrix4d a, b;
    for (int k = 0; k < 16; ++k)
      a(k / 4, k % 4) = random.in(-3, 3), b(k / 4, k % 4) = random.in(-3, 3);
    const MTX4_s ma = ours_of(a), mb = ours_of(b);
    MTX4_s c;
    MTX4_multiply(&ma, &mb, &c);
    // The second argument ends up on the left: the product is b * a, which applies a first and
    // then b to a column vector. In MTX4_multiply_t the first argument is the transposed one.
    ASSERT_LE(relative_difference(eigen_of(c), b * a), 1e-14);
    MTX4_multiply_t(&ma, &mb, &c);
    ASSERT_LE(relative_difference(eigen_of(c), b * a.transpose()), 1e-14);
  }
}

// Where the transform takes x.
Vector3d image(const MTX4_s& m, const Vector3d& x) {
  // homogeneous() appends a 1 and head<3>() drops the fourth coordinate without dividing by it, so
  // this holds only for matrices whose bottom row is 0 0 0 1.
  return (eigen_of(m) * x.homogeneous()).head<3>();
}

TEST_F(NumericEigen, ConstructorsOnRandomPoints) {
  Random random(2104);
  for (int i = 0; i < 300; ++i) {
    const Vector3d p = random.vector(), x = random.vector();
    const PNT3_s point = pnt(p);
    MTX4_s m;

    // The library gets the axis at its raw length while Eigen gets it normalized, so agreement
    // also shows that MTX4_rotation does not depend on the length.
    const Vector3d axis = random.direction();
    const VEC3_s our_axis = vec(axis);
    const double angle = random.in(-720, 720);
    ASSERT_EQ(MTX4_rotation(&point, &our_axis, angle, &m), 0);
    // Read from right to left: p is moved to the origin, the turn is made there, and p is moved
    // back. The point p itself therefore stays fixed.
    const Eigen::Affine3d rotation =
        Translation3d(p) * AngleAxisd(angle * degree, axis.normalized()) * Translation3d(-p);
    ASSERT_LE(relative_difference(eigen_of(m), rotation.matrix()), 1e-12) << i;
    ASSERT_LE((image(m, x) - rotation * x).norm(), 1e-11) << i;

    const Vector3d normal = random.direction(), n = normal.normalized();
    const VEC3_s our_normal = vec(normal);
    ASSERT_EQ(MTX4_mirror(&point, &our_normal, &m), 0);
    // The formula needs the unit normal n, although MTX4_mirror is given the unnormalized one. For
    // n = (0, 0, 1) it is diag(1, 1, -1), which flips only the part of x - p along the normal.
    const Matrix3d reflection = Matrix3d::Identity() - 2 * n * n.transpose();
    ASSERT_LE((image(m, x) - (p + reflection * (x - p))).norm(), 1e-11) << i;

    // Factors may be negative, which also mirrors along that axis. With p = 1, f = -2 and x = 4 in
    // one coordinate, the image is 1 - 2 * 3 = -5.
    const Vector3d f(random.in(-3, 3), random.in(-3, 3), random.in(-3, 3));
    const VEC3_s factors = vec(f);
    MTX4_scaling(&point, &factors, &m);
    ASSERT_LE((image(m, x) - (p + f.asDiagonal() * (x - p))).norm(), 1e-11) << i;

    const Matrix3d r1 = random.rotation(), r2 = random.rotation();
    const Vector3d o1 = random.vector(), o2 = random.vector();
    // Axes given at other lengths; the frames are the rows of the rotations.
    const VEC3_s x1 = vec(r1.row(0).transpose() * 2), y1 = vec(r1.row(1).transpose() * 0.5);
    const VEC3_s x2 = vec(r2.row(0).transpose() * 3), y2 = vec(r2.row(1).transpose());
    const PNT3_s origin1 = pnt(o1), origin2 = pnt(o2);
    ASSERT_EQ(MTX4_csys_to_csys(&origin1, &x1, &y1, &origin2, &x2, &y2, &m), 0);
    // r1 * (x - o1) gives the coordinates of x in the first frame, since the rows of r1 are its
    // axes; r2.transpose() lays the same coordinates along the axes of the second. So o1 goes to
    // o2, and o1 plus the first x axis goes to o2 plus the second x axis. The z axes are not
    // passed: each is the cross product of x and y, as the frames are right-handed.
    ASSERT_LE((image(m, x) - (o2 + r2.transpose() * r1 * (x - o1))).norm(), 1e-11) << i;
  }
}

TEST_F(NumericEigen, RotationAndReflectionMatrices) {
  Random random(2105);
  for (int i = 0; i < 300; ++i) {
    const Vector3d u = random.direction().normalized();
    const double axis[3] = {u(0), u(1), u(2)};
    // Radians, unlike the degrees of MTX4_rotation, and the axis is passed already normalized.
    const double angle = random.in(-10, 10);
    double out[9];
    h923(axis, &angle, out);
    ASSERT_LE((eigen_of9(out) - AngleAxisd(angle, u).toRotationMatrix()).cwiseAbs().maxCoeff(),
              1e-14);
    h924(axis, out);
    ASSERT_LE(
        (eigen_of9(out) - (Matrix3d::Identity() - 2 * u * u.transpose())).cwiseAbs().maxCoeff(),
        1e-15);
  }
}

TEST_F(NumericEigen, LinearSystemOfColumns) {
  Random random(2108);
  for (int i = 0; i < 300; ++i) {
    Matrix3d m;
    for (int k = 0; k < 9; ++k) m(k / 3, k % 3) = random.in(-5, 5);
    // Nearly singular draws are skipped, since there the two solutions could differ by more than
    // the bound through rounding alone.
    if (std::fabs(m.determinant()) < 0.5) continue;
    const Vector3d r = random.vector();
    const Vector3d want = m.fullPivLu().solve(r);
    double a[3], b[3], c[3], rr[3] = {r(0), r(1), r(2)};
    // a, b and c are the columns of the matrix, so the system reads x[0] * a + x[1] * b + x[2] * c
    // = r.
    for (int k = 0; k < 3; ++k) a[k] = m(k, 0), b[k] = m(k, 1), c[k] = m(k, 2);
    double x[3];
    int status;
    h015(a, b, c, rr, x, &status);
    // Status 1 means solved here, whereas the MTX4 routines and ludcmp_a return 0 on success.
    ASSERT_EQ(status, 1);
    ASSERT_LE((Vector3d(x[0], x[1], x[2]) - want).norm(), 1e-10 * std::fmax(1, want.norm()));
    // Scaled down below the determinant tolerance: only the retry solves it.
    const double s = 1e-5;
    // Scaling all three columns by 1e-5 scales the determinant by 1e-15, so 0.5 becomes 5e-16. The
    // right side is unchanged, so the solution grows by 1e5, and the comparison multiplies it by s
    // to undo that.
    for (int k = 0; k < 3; ++k) a[k] *= s, b[k] *= s, c[k] *= s;
    h015a(a, b, c, rr, x, &status);
    ASSERT_EQ(status, 1);
    ASSERT_LE((Vector3d(x[0], x[1], x[2]) * s - want).norm(), 1e-9 * std::fmax(1, want.norm()));
  }
}

// Solutions and determinants against Eigen; the factors by rebuilding L U and comparing it
// with A's rows swapped in index order (Eigen pivots without the row scaling, so its factors
// differ).
TEST_F(NumericEigen, LuDecompositionAndBackSubstitution) {
  Random random(2110);
  for (int n = 1; n <= 8; ++n) {
    for (int trial = 0; trial < 50; ++trial) {
      MatrixXd a(n, n);
      for (int k = 0; k < n * n; ++k) a(k / n, k % n) = random.in(-1, 1);
      VectorXd b(n);
      for (int k = 0; k < n; ++k) b(k) = random.in(-10, 10);
      // ludcmp_a factors in place through the row pointers, so it works on this copy and a stays
      // intact for the comparisons. The checks below read rows directly, which relies on the
      // routine swapping elements and not pointers.
      std::vector<std::vector<double>> rows(n, std::vector<double>(n));
      std::vector<double*> pointers;
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) rows[i][j] = a(i, j);
        pointers.push_back(rows[i].data());
      }
      std::vector<int> index(n);
      double parity;
      ASSERT_EQ(ludcmp_a(pointers.data(), n, index.data(), &parity), 0);
      // lubksb_a takes the right side in x and overwrites it with the solution.
      std::vector<double> x(b.data(), b.data() + n);
      lubksb_a(pointers.data(), n, index.data(), x.data());

      const auto lu = a.partialPivLu();
      const VectorXd want = lu.solve(b);
      // The bound grows with the solution, since a random matrix may be poorly conditioned and
      // then gives large values with a matching error.
      const double size = std::fmax(1.0, want.cwiseAbs().maxCoeff());
      for (int k = 0; k < n; ++k) ASSERT_NEAR(x[k], want(k), 1e-9 * size) << n << " " << trial;
      // L has a unit diagonal, so the determinant is the product of U's diagonal times parity, the
      // sign of the row swaps. For rows (0, 1) and (1, 0), one swap leaves the identity and parity
      // -1 gives -1.
      double determinant = parity;
      for (int k = 0; k < n; ++k) determinant *= rows[k][k];
      ASSERT_NEAR(determinant, a.determinant(), 1e-12 * std::fmax(1.0, std::fabs(a.determinant())));

      MatrixXd l = MatrixXd::Identity(n, n), u = MatrixXd::Zero(n, n);
      for (int i = 0; i < n; ++i) {
        // Both factors share one array: below the diagonal lies L, on and above it U. The ones on
        // L's diagonal are not stored and come from the identity.
        for (int j = 0; j < n; ++j) (j < i ? l(i, j) : u(i, j)) = rows[i][j];
      }
      MatrixXd swapped = a;
      // index is a sequence of swaps, not a permutation, so it must be applied from 0 upwards.
      // With index = {2, 2, 2}, swapping 0 with 2 and then 1 with 2 leaves A's rows in the order
      // 2, 0, 1.
      for (int j = 0; j < n; ++j) swapped.row(j).swap(swapped.row(index[j]));
      ASSERT_LE((l * u - swapped).cwiseAbs().maxCoeff(), 1e-14) << n << " " << trial;
    }
  }
}

// NaN, plus and minus infinity and 0 through every routine, with and without checking, under
// the sanitizers: garbage out, but no fault, no undefined conversion and no endless loop.
TEST_F(NumericEigen, NonFiniteValuesThroughEveryRoutine) {
  // The finite extremes matter as well: 1e300 squared overflows to infinity and -1e-300 squared
  // underflows to 0, so special values also arise in the middle of a calculation.
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             0.0,
                             -0.0,
                             1.0,
                             1e300,
                             -1e-300};
  std::mt19937_64 gen(2111);
  std::uniform_int_distribution<int> pick(0, std::size(specials) - 1);
  const auto any = [&] { return specials[pick(gen)]; };
  zrmath_test::TempLog log;
  // Every residue the loop keys on (i % 100 down to i % 3) comes round within 60 iterations.
  const int iterations = testkit::sweep(60, 400);
  for (int level : {0, 1}) {
    // The collecting handler returns false, so at level 1 the routines run on past a failed
    // assertion instead of stopping the test.
    Checking checking(level);
    for (int i = 0; i < iterations; ++i) {
      if (i % 100 == 0) {
        acom.tolerances[0] = any();  // the tolerances themselves may be anything a host wrote
        acom.tolerances[1] = any();
      } else if (i % 100 == 50) {
        // Halfway through each hundred the ordinary tolerances come back, so the routines meet
        // special values under both wild and normal settings.
        host_settings(0, 1, 1.0);
      }
      double v[16], w[16], u[16], out[16];
      for (int k = 0; k < 16; ++k) v[k] = any(), w[k] = any(), u[k] = any();
      const double r[3] = {any(), any(), any()};
      // kind runs from -1 to 8, one beyond each end of the valid 0 to 7; n runs from -3 to 3 and
      // flag from 0 to 2. The local degree hides the constant of that name.
      int status, degree, nreal, kind = i % 10 - 1, n = i % 7 - 3, flag = i % 3;
      double re[3], im[3], x = any(), y = any();

      // From here on no result is compared: the test passes when all the calls return and the
      // sanitizers report nothing.
      h014(v, re, im, &status, &degree, &nreal);
      h016(v, re, im, &status, &degree, &nreal);
      h015(v, w, u, r, out, &status);
      h015a(v, w, u, r, out, &status);
      h017(v, w, out);
      h018(v, &n, out);

      h805(&v[0], &v[1], &kind, &status);
      h806(&v[0], &v[1], &v[2], &status);
      // x is passed by address, so it is drawn again before each such call; otherwise the next
      // routine could be fed whatever the previous one left there.
      x = any();
      h809(&x, w, &kind, &status);
      x = any();
      h804(&x, w, &kind, &status);
      x = any();
      h000(&x);
      x = any();
      h002(&x, &v[3]);
      x = any();
      h006(&x, &v[0], &v[1], &flag, &v[2], &status, &n);
      h0062(&v[0], &flag, &v[1], &y, &n);
      h0063(&v[0], &v[1], &v[2], &flag, &v[3], &status, &n, &y);
      h0065(&v[0], &v[1], &v[2], &y);
      h0005(&v[0], &v[1], &v[2], &y, &n);
      double a2[2] = {any(), any()}, b2[2] = {any(), any()};
      h010(a2, b2, &status, out);
      h009(a2, b2, &status, out);
      h012(&a2[0], &a2[1], &v[4], &status);

      h003(v, w, &y);
      h004(v, w, u, &y);
      h013(v, &w[0], &w[1], out);
      h099(v, out);
      h100(v, w, out);
      h110(v, out);
      h200(v, w, &y);
      h206(v, w, &u[0], &status);
      h301(v, w, &y);
      h923(v, &w[0], out);
      h924(v, out);

      MTX4_s a, b, c;
      for (int k = 0; k < 16; ++k) a.m4[k] = v[k], b.m4[k] = w[k];
      MTX4_multiply(&a, &b, &c);
      MTX4_multiply_t(&a, &b, &c);
      MTX4_is_ortho_normal(&a);
      MTX4_is_equal(&a, &b, any());
      MTX4_is_equal_transform(&a, &b, any(), any(), any());
      MTX4_is_identity(&a, any());
      // The two repairs work in place, so c is reset from a before each one and both get the raw
      // special values.
      c = a;
      MTX4_ortho_normalize(&c);
      c = a;
      MTX4_fixup(&c);
      MTX4_invert(&a, &c);
      const PNT3_s p{{any(), any(), any()}};
      const VEC3_s d1{{any(), any(), any()}}, d2{{any(), any(), any()}};
      MTX4_scaling(&p, &d1, &c);
      MTX4_rotation(&p, &d1, any(), &c);
      MTX4_mirror(&p, &d1, &c);
      MTX4_csys_to_csys(&p, &d1, &d2, &p, &d2, &d1, &c);

      double rows[3][3];
      double* pointers[3] = {rows[0], rows[1], rows[2]};
      for (int k = 0; k < 9; ++k) rows[k / 3][k % 3] = any();
      // The result of ludcmp_a is ignored and lubksb_a runs regardless. Starting from zeros keeps
      // the row numbers it reads defined and in range even for entries the factoring did not set.
      int index[3] = {0, 0, 0};
      double parity;
      ludcmp_a(pointers, 3, index, &parity);
      double rhs[3] = {any(), any(), any()};
      lubksb_a(pointers, 3, index, rhs);
    }
  }
}

}  // namespace
