// Rotations, products, angles and coordinate maps checked against Eigen over seeded random
// cases, and every operation fed with non-finite and extreme values.
//
// Eigen stores column-major; every comparison goes element (i, j) against element (i, j).
#include <gtest/gtest.h>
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
using Eigen::Vector3d;
using zrmath_test::Checking;
using zrmath_test::host_settings;

using zrmath_test::pi;
// An absolute bound on each element or angle. The largest exact values it meets are product
// elements of general matrices, at most 3 * 3 * 3 = 27, where double rounding is near 1e-14, so
// there is ample margin.
constexpr double within_rounding = 1e-12;

// Element access keeps the row-major layout of m3: e(1, 2) lands in m3[5]. A raw copy of Eigen's
// nine doubles would give the transpose, which for a rotation is the inverse turn.
MTX3_s ours_of(const Matrix3d& e) {
  MTX3_s m;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m.m3[3 * i + j] = e(i, j);
  }
  return m;
}

double max_difference(const MTX3_s& m, const Matrix3d& e) {
  double d = 0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) d = std::fmax(d, std::fabs(m.m3[3 * i + j] - e(i, j)));
  }
  return d;
}

VEC3_s ours_of(const Vector3d& v) { return VEC3_s{{v(0), v(1), v(2)}}; }

// Each test builds its own generator from a fixed seed, so its cases do not depend on which tests
// ran before. The distributions are not specified bit for bit by the standard, so another standard
// library may draw other values.
class Random {
 public:
  explicit Random(unsigned seed) : gen_(seed) {}
  double angle() { return std::uniform_real_distribution<double>(-pi, pi)(gen_); }
  double in(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen_); }
  Vector3d vector() { return Vector3d(in(-10, 10), in(-10, 10), in(-10, 10)); }
  // Three elementary turns reach every orientation, though not evenly spread. The product of
  // AngleAxis objects is a quaternion, hence the conversion to a matrix.
  Matrix3d rotation() {
    return (AngleAxisd(angle(), Vector3d::UnitZ()) * AngleAxisd(angle(), Vector3d::UnitY()) *
            AngleAxisd(angle(), Vector3d::UnitX()))
        .toRotationMatrix();
  }

 private:
  std::mt19937_64 gen_;
};

// The order of the factors matters: with roll and yaw both 90 degrees and pitch 0, (0, 1, 0) goes
// to (0, 0, 1), whereas the reverse order would take it to (-1, 0, 0).
TEST(ZrmathEigen, RollPitchYawIsZThenYThenX) {
  Random random(1);
  for (int i = 0; i < 300; ++i) {
    const double r = random.angle(), p = random.angle(), y = random.angle();
    MTX3_s m;
    MTX3_init_roll_pitch_yaw(r, p, y, &m);
    const Matrix3d want = (AngleAxisd(y, Vector3d::UnitZ()) * AngleAxisd(p, Vector3d::UnitY()) *
                           AngleAxisd(r, Vector3d::UnitX()))
                              .toRotationMatrix();
    ASSERT_LE(max_difference(m, want), within_rounding) << r << " " << p << " " << y;
  }
}

TEST(ZrmathEigen, RotationAboutAnAxis) {
  Random random(2);
  for (int i = 0; i < 300; ++i) {
    // The range goes past a full turn either way, so angles outside [-pi, pi] are covered too.
    const double angle = random.in(-10, 10);
    const Vector3d axis = random.vector();
    const VEC3_s a = ours_of(axis);
    MTX3_s m;
    MTX3_rot_about_axis(angle, &a, &m);
    // Eigen needs a unit axis, while the library gets the axis at its random length and has to
    // allow for that itself.
    const Matrix3d want = AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    ASSERT_LE(max_difference(m, want), within_rounding) << angle;
  }
}

TEST(ZrmathEigen, ProductsAreBTimesAAndBTimesATransposed) {
  Random random(3);
  for (int i = 0; i < 300; ++i) {
    // Rotations (whose product is ortho-normalised) and general matrices (left as they are).
    const bool rotations = i % 2 == 0;
    Matrix3d a, b;
    if (rotations) {
      a = random.rotation();
      b = random.rotation();
    } else {
      // k runs through the elements row by row: k = 5 is row 1, column 2.
      for (int k = 0; k < 9; ++k)
        a(k / 3, k % 3) = random.in(-3, 3), b(k / 3, k % 3) = random.in(-3, 3);
    }
    const MTX3_s ma = ours_of(a), mb = ours_of(b);
    MTX3_s c;
    MTX3_multiply(&ma, &mb, &c);
    ASSERT_LE(max_difference(c, b * a), within_rounding);
    MTX3_multiply_t(&ma, &mb, &c);
    ASSERT_LE(max_difference(c, b * a.transpose()), within_rounding);
    // This is a stricter demand than the comparisons above: rows must be unit and perpendicular
    // within 1e-14, which a matrix merely within 1e-12 of the right product could miss.
    if (rotations) {
      ASSERT_TRUE(MTX3_is_ortho_normal(&c));
    }
  }
}

TEST(ZrmathEigen, AngleBetweenIsTheTurnAboutTheReference) {
  Random random(4);
  for (int i = 0; i < 300; ++i) {
    const Vector3d r = random.vector();
    Vector3d a = r.unitOrthogonal() * random.in(0.1, 10);
    a = AngleAxisd(random.angle(), r.normalized()) * a;  // any direction across r
    // The result lies in [0, 2 pi), so close to either end a rounding error could move it by a
    // whole turn. Keeping 1e-6 away makes a plain difference a fair comparison.
    const double theta = random.in(1e-6, 2 * pi - 1e-6);
    // b gets a further random factor, so the two lengths differ and the angle must not depend on
    // them.
    const Vector3d b = AngleAxisd(theta, r.normalized()) * a * random.in(0.1, 10);
    const VEC3_s oa = ours_of(a), ob = ours_of(b), orf = ours_of(r);
    ASSERT_NEAR(VEC3_angle_between(&oa, &ob, &orf), theta, within_rounding) << theta;
  }
}

// The two maps are checked separately against Eigen, not as a round trip, so errors that cancel
// each other would still show. The origin is subtracted before the turn into work axes and added
// after the turn back.
TEST(ZrmathEigen, WorkCoordinateMaps) {
  Random random(5);
  for (int i = 0; i < 200; ++i) {
    const Matrix3d w = random.rotation();
    const Vector3d o = random.vector(), p = random.vector();
    const MTX3_s mw = ours_of(w);
    for (int k = 0; k < 9; ++k) acom.work_matrix[k] = mw.m3[k];
    for (int k = 0; k < 3; ++k) acom.work_origin[k] = o(k);
    const double in[3] = {p(0), p(1), p(2)};
    double out[3];
    mappaw(in, out);
    const Vector3d to_work = w * (p - o);
    for (int k = 0; k < 3; ++k) ASSERT_NEAR(out[k], to_work(k), 1e-12);
    mappwa(in, out);
    const Vector3d to_absolute = w.transpose() * p + o;
    for (int k = 0; k < 3; ++k) ASSERT_NEAR(out[k], to_absolute(k), 1e-12);
  }
}

TEST(ZrmathEigen, SphericalCoordinatesRoundTrip) {
  // This must precede map22: h053 counts coordinates within the number tolerance as 0, and a
  // coarse tolerance of 1e-4 could lose far more than the 1e-12 allowed below.
  host_settings(0, 1, 1.0);  // fine number tolerance
  Random random(6);
  for (int i = 0; i < 300; ++i) {
    const Vector3d p = random.vector();
    const double in[3] = {p(0), p(1), p(2)};
    double spherical[3], back[3];
    map22(in, spherical);
    EXPECT_NEAR(spherical[0], p.norm(), 1e-12);
    EXPECT_GE(spherical[1], 0.0);
    // The azimuth range is half open, so a full turn has to come back as 0, while the polar angle
    // may equal pi. For example, (0, -1, 0) gives radius 1, azimuth 3 pi / 2 and polar angle pi /
    // 2.
    EXPECT_LT(spherical[1], 2 * pi);
    EXPECT_GE(spherical[2], 0.0);
    EXPECT_LE(spherical[2], pi);
    map23(spherical, back);
    for (int k = 0; k < 3; ++k) ASSERT_NEAR(back[k], in[k], 1e-12) << i;
  }
}

// Non-finite and extreme values reach every operation, with and without checking, under the
// sanitizers: garbage out, but no fault and no endless loop.
TEST(ZrmathNonFinite, EveryOperationTakesExtremeValues) {
  // The finite extremes matter as well: the square of 1e-300 underflows to 0 and that of 1e300
  // overflows to infinity, so a length can degenerate although every component is finite.
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             1e-300,
                             -1e-300,
                             1e300,
                             0.0,
                             1.0};
  std::mt19937_64 gen(7);
  // Both bounds are inclusive, hence the size less 1.
  std::uniform_int_distribution<int> pick(0, std::size(specials) - 1);
  const auto any = [&] { return specials[pick(gen)]; };
  zrmath_test::TempLog log;  // notes and records of the checking run go here
  MCS_register_display_fn([] {});
  // Every residue the loop keys on (i % 100 down to i % 3) comes round within 60 iterations.
  const int iterations = testkit::sweep(60, 300);
  for (int level : {0, 1}) {
    Checking checking(level);
    host_settings(0, 0, 1000);
    for (int i = 0; i < iterations; ++i) {
      VEC3_s a{{any(), any(), any()}}, b{{any(), any(), any()}}, c{{any(), any(), any()}};
      VEC3_s out, out2, out3;
      double length;
      VEC3_unitize(&a, any(), &length, &out);
      VEC3_is_parallel(&a, &b, any());
      VEC3_is_perpendicular(&a, &b, any());
      VEC3_ask_perpendicular(&a, &out);
      VEC3_angle_between(&a, &b, &c);
      VEC3_make_trihedral(&a, &b, &out, &out2, &out3);

      MTX3_s m, n, r;
      for (double& e : m.m3) e = any();
      for (double& e : n.m3) e = any();
      MTX3_is_ortho_normal(&m);
      MTX3_is_equal(&m, &n, any());
      MTX3_is_identity(&m, any());
      MTX3_init(&a, &b, &r);
      MTX3_init_y_z(&a, &b, &r);
      MTX3_init_x_y_z(&a, &b, &c, &r);
      MTX3_init_x(&a, &r);
      MTX3_init_z(&a, &r);
      MTX3_init_no_check(&a, &b, &r);
      MTX3_init_roll_pitch_yaw(any(), any(), any(), &r);
      MTX3_rot_about_axis(any(), &a, &r);
      double roll, pitch, yaw, angles[8][3];
      // Starting at -1 makes the check below fail if the call leaves count unwritten. The array
      // has 8 rows because up to 8 triples may be stored.
      int count = -1;
      MTX3_ask_roll_pitch_yaw(&m, &roll, &pitch, &yaw);
      MTX3_ask_all_roll_pitch_yaw(&m, &count, angles);
      ASSERT_GE(count, 0);
      ASSERT_LE(count, 8);
      // The repair works in place, so it gets a copy and m stays as drawn for the products that
      // follow.
      r = m;
      MTX3_ortho_normalize(&r);
      MTX3_multiply(&m, &n, &r);
      MTX3_multiply_t(&m, &n, &r);
      r = m;
      MTX3_fixup(&r);

      const double x = any(), y = any(), value = any();
      // Runs from -1 to 8, so a kind just outside each end of 0 to 7 is included.
      const int kind = i % 10 - 1;
      double d;
      sys22(&value, &kind, &d);
      h053(&y, &x, &d);
      ACOM_set_name_display_char_size(x);
      const double p[3] = {x, y, value};
      double q[3];
      for (int k = 0; k < 9; ++k) acom.work_matrix[k] = any();
      for (int k = 0; k < 3; ++k) acom.work_origin[k] = any();
      for (auto map :
           {mapvaw, map11, mapvwa, map10, mappaw, map13, m511, mappwa, map12, map22, map23}) {
        map(p, q);
      }
      // An extreme tolerance is planted for the next two calls only; sys21 then derives it afresh,
      // so it does not carry over into later iterations.
      acom.tolerances[0] = any();
      h053(&y, &x, &d);
      map22(p, q);
      sys21();
      const unsigned int item = static_cast<unsigned int>(i);
      d7391(&item);
      // At i = 0 the list is emptied first, so a406 searches an empty list; at i = 7 it removes
      // the item just appended.
      if (i % 50 == 0) d7392();
      if (i % 7 == 0) a406(&item);
    }
  }
}

}  // namespace
