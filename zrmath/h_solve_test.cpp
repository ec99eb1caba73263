// The equation solvers: the worked cases, the status codes, and numpy's roots of a few hundred
// seeded polynomials.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "zrmath/zrmath.h"
#include "zrmath/zrmath_test_support.h"

namespace {

using zrmath_test::host_settings;

using zrmath_test::pi;
constexpr double within = 1e-9;

// The settings the worked cases assume: number and length tolerances of 1e-10.
class Solvers : public ::testing::Test {
 protected:
  void SetUp() override { host_settings(0, 1, 1.0); }
};

struct Roots {
  double re[3] = {-7, -7, -7}, im[3] = {-7, -7, -7};
  int status = -7, degree = -7, nreal = -7;
};

Roots quadratic(double c0, double c1, double c2) {
  const double coef[3] = {c0, c1, c2};
  Roots r;
  h014(coef, r.re, r.im, &r.status, &r.degree, &r.nreal);
  return r;
}

Roots cubic(double c0, double c1, double c2, double c3) {
  const double coef[4] = {c0, c1, c2, c3};
  Roots r;
  h016(coef, r.re, r.im, &r.status, &r.degree, &r.nreal);
  return r;
}

void expect_roots(const Roots& got, const std::vector<std::complex<double>>& want) {
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_NEAR(got.re[k], want[k].real(), within) << "root " << k;
    EXPECT_NEAR(got.im[k], want[k].imag(), within) << "root " << k;
  }
}

TEST_F(Solvers, QuadraticCases) {
  struct Case {
    double c0, c1, c2;
    int status, degree, nreal;
    std::vector<std::complex<double>> roots;
  };
  const Case cases[] = {
      {2, -3, 1, 3, 2, 2, {2.0, 1.0}},
      {1, 0, 1, 2, 2, 0, {{0, 1}, {0, -1}}},
      {2, 4, 0, 3, 1, 1, {-0.5}},
      {1, 0, 0, 1, 0, 0, {0.0, 0.0}},
      {0, 0, 0, 4, 0, 0, {0.0, 0.0}},
      // Below the tolerance after scaling by the coefficients' length: a constant equation.
      {1, 1e-11, 1e-11, 1, 0, 0, {0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.c0 << " " << c.c1 << " " << c.c2);
    const Roots r = quadratic(c.c0, c.c1, c.c2);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.degree, c.degree);
    EXPECT_EQ(r.nreal, c.nreal);
    expect_roots(r, c.roots);
  }
  // The real parts of the conjugate pair are -(b h) with b = 0.
  const Roots pair = quadratic(1, 0, 1);
  EXPECT_TRUE(std::signbit(pair.re[0]));
  EXPECT_TRUE(std::signbit(pair.re[1]));
}

TEST_F(Solvers, CubicCases) {
  struct Case {
    double c0, c1, c2, c3;
    int status, degree, nreal;
    std::vector<std::complex<double>> roots;
  };
  const double s = std::sqrt(3.0) / 2;
  const Case cases[] = {
      {-6, 11, -6, 1, 3, 3, 3, {3.0, 1.0, 2.0}},
      {-1, 0, 0, 1, 3, 3, 1, {1.0, {-0.5, -s}, {-0.5, s}}},
      {0, -1, 0, 1, 3, 3, 3, {0.0, 1.0, -1.0}},
      {-8, 12, -6, 1, 3, 3, 3, {2.0, 2.0, 2.0}},
      // A vanishing cubic coefficient hands the rest to the quadratic.
      {1, 2, 3, 1e-12, 2, 2, 0, {{-1.0 / 3, std::sqrt(2.0) / 3}, {-1.0 / 3, -std::sqrt(2.0) / 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.c0 << " " << c.c1 << " " << c.c2 << " " << c.c3);
    const Roots r = cubic(c.c0, c.c1, c.c2, c.c3);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.degree, c.degree);
    EXPECT_EQ(r.nreal, c.nreal);
    expect_roots(r, c.roots);
  }
}

// Coefficients whose squares overflow (or vanish) are still scaled to unit length, not taken
// for an all-zero equation.
TEST_F(Solvers, CoefficientsBeyondTheSquareRangeAreSolved) {
  for (double scale : {1e160, 1e300}) {
    SCOPED_TRACE(::testing::Message() << "scale " << scale);
    Roots r = quadratic(2 * scale, -3 * scale, 1 * scale);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.degree, 2);
    EXPECT_EQ(r.nreal, 2);
    expect_roots(r, {2.0, 1.0});
    r = cubic(-6 * scale, 11 * scale, -6 * scale, 1 * scale);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.degree, 3);
    EXPECT_EQ(r.nreal, 3);
    expect_roots(r, {3.0, 1.0, 2.0});
  }
  // Only the largest coefficient is huge: the others still count.
  const Roots r = quadratic(-1e200, 0, 1e200);
  EXPECT_EQ(r.status, 3);
  expect_roots(r, {1.0, -1.0});
}

// A leading coefficient just above the tolerance puts one root far out; the discriminant of
// the reduced cubic then cancels to noise, and the roots must still be roots.
TEST_F(Solvers, NearlyQuadraticCubicGivesRealRoots) {
  struct Case {
    double c0, c1, c2, c3;
    double far_root;
  };
  const Case cases[] = {
      {1, 2, 3, 1e-9, -3e9},
      {1, 2, 3, 1e-8, -3e8},
      {1, 1, 1, 2e-10, -5e9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.c0 << " " << c.c1 << " " << c.c2 << " " << c.c3);
    const Roots r = cubic(c.c0, c.c1, c.c2, c.c3);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.degree, 3);
    EXPECT_EQ(r.nreal, 1);
    int far = 0;
    for (int k = 0; k < 3; ++k) {
      // Relative to the sizes of the terms, as the roots are only as good as the doubles.
      const std::complex<double> z(r.re[k], r.im[k]);
      const std::complex<double> value = ((c.c3 * z + c.c2) * z + c.c1) * z + c.c0;
      const double size = ((std::abs(c.c3) * std::abs(z) + std::abs(c.c2)) * std::abs(z) +
                           std::abs(c.c1)) * std::abs(z) + std::abs(c.c0);
      EXPECT_LE(std::abs(value), 1e-9 * size) << "root " << k << " " << z;
      if (r.im[k] == 0 && std::fabs(r.re[k] / c.far_root - 1) < 1e-6) ++far;
    }
    EXPECT_EQ(far, 1);
  }
}

TEST_F(Solvers, AllZeroCubicWritesOnlyStatusAndNreal) {
  const Roots r = cubic(0, 0, 0, 0);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.nreal, 0);
  EXPECT_EQ(r.degree, -7);
  EXPECT_EQ(r.re[0], -7);
}

// With the record as sys10 leaves it (-939.0) no value is zero; with it untouched only exact
// zeros are.
TEST(SolverTolerance, IsReadAsItStands) {
  int mode = 0;
  sys10(&mode);
  Roots r = quadratic(1, 1e-300, 1e-300);
  EXPECT_EQ(r.degree, 2);
  EXPECT_EQ(r.status, 2);  // a pair with a huge imaginary part: 1e-300 x^2 counts

  acom.tolerances[0] = 0.0;
  r = quadratic(0, 0, 0);
  EXPECT_EQ(r.status, 4);
  r = quadratic(1, 1e-300, 0);
  EXPECT_EQ(r.degree, 1);
  EXPECT_EQ(r.status, 3);
}

TEST_F(Solvers, LinearSystem) {
  const double e0[3] = {1, 0, 0}, e1[3] = {0, 1, 0}, e2[3] = {0, 0, 1};
  const double r[3] = {1, 2, 3};
  double x[3] = {-7, -7, -7};
  int status = -7;
  h015(e0, e1, e2, r, x, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(x[0], 1);
  EXPECT_EQ(x[1], 2);
  EXPECT_EQ(x[2], 3);

  // Small columns: singular for h015 (x unwritten), solved by h015a's retry on unit columns.
  const double s0[3] = {1e-6, 0, 0}, s1[3] = {0, 1e-6, 0}, s2[3] = {0, 0, 1e-6};
  double y[3] = {-7, -7, -7};
  h015(s0, s1, s2, r, y, &status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(y[0], -7);
  h015a(s0, s1, s2, r, y, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NEAR(y[0], 1e6, 1e-3);
  EXPECT_NEAR(y[1], 2e6, 1e-3);
  EXPECT_NEAR(y[2], 3e6, 1e-3);

  // Dependent columns, and a column too short for the retry: status 2, x unwritten.
  const double twice[3] = {2, 0, 0}, tiny[3] = {1e-11, 0, 0};
  for (const double* c : {twice, tiny}) {
    double z[3] = {-7, -7, -7};
    h015a(e0, e1, c, r, z, &status);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(z[0], -7);
  }
}

TEST_F(Solvers, ComplexProductAndRoot) {
  const double a[2] = {1, 2}, b[2] = {3, -1};
  double out[2];
  h017(a, b, out);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], 5);

  const double z[2] = {-8, 0};
  const int three = 3;
  double w[2];
  h018(z, &three, w);
  EXPECT_NEAR(w[0], 1, 1e-12);
  EXPECT_NEAR(w[1], std::sqrt(3.0), 1e-12);

  // The angle of z by exact comparisons: each axis direction and each quadrant.
  struct Case {
    double x, y, angle;
  };
  const Case cases[] = {{1, 0, 0}, {0, 1, pi / 2},      {-1, 0, pi},        {0, -1, 1.5 * pi},
                        {0, 0, 0}, {-1, -1, 1.25 * pi}, {1, -1, 1.75 * pi}, {-1, 1, 0.75 * pi}};
  const int one = 1;
  for (const Case& c : cases) {
    const double zc[2] = {c.x, c.y};
    double root[2];
    h018(zc, &one, root);  // the first root is z itself, rebuilt from its angle
    EXPECT_NEAR(root[0], c.x, 1e-15);
    EXPECT_NEAR(root[1], c.y, 1e-15);
    const int four = 4;
    h018(zc, &four, root);
    EXPECT_NEAR(std::atan2(root[1], root[0]), std::remainder(c.angle / 4, 2 * pi), 1e-15)
        << c.x << " " << c.y;
  }
}

TEST_F(Solvers, ZerothRootLeavesOutUnwritten) {
  const double z[2] = {2, 3};
  const int zero = 0;
  double out[2] = {-7, -7};
  h018(z, &zero, out);
  EXPECT_EQ(out[0], -7);
  EXPECT_EQ(out[1], -7);
}

// The principal root takes the angle in [0, 2 pi), so below the real axis it is not the
// (-pi, pi] root of std::pow: check w^n = z and the angle of w instead.
TEST_F(Solvers, PrincipalRootProperties) {
  std::mt19937_64 gen(21);
  std::uniform_real_distribution<double> coordinate(-100, 100);
  for (int i = 0; i < 500; ++i) {
    const double z[2] = {coordinate(gen), coordinate(gen)};
    for (int n = 1; n <= 5; ++n) {
      double w[2];
      h018(z, &n, w);
      const std::complex<double> back = std::pow(std::complex<double>(w[0], w[1]), n);
      const double size = std::hypot(z[0], z[1]);
      ASSERT_NEAR(back.real(), z[0], 1e-12 * size) << n;
      ASSERT_NEAR(back.imag(), z[1], 1e-12 * size) << n;
      double angle = std::atan2(w[1], w[0]);
      if (angle < 0) angle += 2 * pi;
      if (angle > 2 * pi - 1e-12) angle = 0;  // a root on the positive real axis from below
      ASSERT_GE(angle, -1e-12) << n;
      ASSERT_LT(angle, 2 * pi / n + 1e-12) << n;
    }
  }
}

// ---- numpy ----

std::string temp_path() {
  char pattern[] = "/tmp/zrmath_roots_XXXXXX";
  const int fd = mkstemp(pattern);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  return pattern;
}

// Lines of coefficients (lowest power first) in; numpy's roots out, one line of "re im"
// pairs per polynomial. Fails the test, naming the Debian package, when numpy is missing.
std::vector<std::vector<std::complex<double>>> numpy_roots(
    const std::vector<std::vector<double>>& polynomials) {
  std::vector<std::vector<std::complex<double>>> result;
  if (access("/usr/bin/python3", X_OK) != 0) {
    ADD_FAILURE() << "/usr/bin/python3 is missing: install the Debian package python3";
    return result;
  }
  const std::string in = temp_path(), out = temp_path();
  {
    std::ofstream f(in);
    f.precision(17);
    for (const auto& p : polynomials) {
      for (double c : p) f << c << ' ';
      f << '\n';
    }
  }
  const std::string script =
      "import sys\n"
      "try:\n"
      "    import numpy\n"
      "except ImportError:\n"
      "    sys.exit(3)\n"
      "for line in open(sys.argv[1]):\n"
      "    c = [float(t) for t in line.split()]\n"
      "    r = numpy.roots(c[::-1])\n"
      "    print(' '.join('%r %r' % (float(z.real), float(z.imag)) for z in r))\n";
  const std::string command = "/usr/bin/python3 -c \"$ZRMATH_SCRIPT\" " + in + " > " + out;
  setenv("ZRMATH_SCRIPT", script.c_str(), 1);
  const int rc = std::system(command.c_str());
  unsetenv("ZRMATH_SCRIPT");
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 3) {
    ADD_FAILURE() << "numpy is missing for /usr/bin/python3: install the Debian package "
                     "python3-numpy";
  } else if (rc != 0) {
    ADD_FAILURE() << "/usr/bin/python3 failed with status " << rc;
  } else {
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream s(line);
      std::vector<std::complex<double>> roots;
      double re, im;
      while (s >> re >> im) roots.emplace_back(re, im);
      result.push_back(roots);
    }
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  return result;
}

// Coefficients, lowest power first, of lead * (x - r0)(x - r1)...
std::vector<double> expand(double lead, const std::vector<std::complex<double>>& roots) {
  std::vector<std::complex<double>> c = {lead};
  for (const auto& r : roots) {
    std::vector<std::complex<double>> next(c.size() + 1, 0.0);
    for (std::size_t i = 0; i < c.size(); ++i) {
      next[i + 1] += c[i];
      next[i] -= c[i] * r;
    }
    c = next;
  }
  std::vector<double> out;
  for (const auto& v : c) out.push_back(v.real());
  return out;
}

TEST_F(Solvers, RootsAgreeWithNumpy) {
  std::mt19937_64 gen(2101);
  std::uniform_real_distribution<double> value(-10, 10), size(0.5, 10), lead(-5, 5);
  const auto separated = [&](std::vector<double> taken) {
    for (;;) {
      double r = value(gen);
      bool ok = std::fabs(r) >= 0.5;
      for (double t : taken) ok = ok && std::fabs(r - t) >= 0.5;
      if (ok) return r;
    }
  };
  const auto leading = [&] {
    double l = lead(gen);
    while (std::fabs(l) < 0.2) l = lead(gen);
    return l;
  };
  std::vector<std::vector<double>> polynomials;
  std::vector<int> real_counts;
  for (int i = 0; i < 300; ++i) {
    std::vector<std::complex<double>> roots;
    int real_count;
    switch (i % 6) {
      case 0: {  // cubic, three real roots
        const double a = separated({}), b = separated({a}), c = separated({a, b});
        roots = {a, b, c};
        real_count = 3;
        break;
      }
      case 1: {  // cubic, one real root and a pair
        roots = {separated({}), {value(gen), size(gen)}};
        roots.push_back(std::conj(roots[1]));
        real_count = 1;
        break;
      }
      case 2: {  // cubic through 0
        const double a = separated({0.0});
        roots = {0.0, a, separated({0.0, a})};
        real_count = 3;
        break;
      }
      case 3: {  // quadratic, two real roots
        const double a = separated({});
        roots = {a, separated({a})};
        real_count = 2;
        break;
      }
      case 4:  // quadratic, a pair
        roots = {{value(gen), size(gen)}};
        roots.push_back(std::conj(roots[0]));
        real_count = 0;
        break;
      default:  // quadratic through 0
        roots = {0.0, separated({0.0})};
        real_count = 2;
        break;
    }
    // A root 0 leaves an exactly zero constant term.
    polynomials.push_back(expand(leading(), roots));
    real_counts.push_back(real_count);
  }
  const auto want = numpy_roots(polynomials);
  ASSERT_EQ(want.size(), polynomials.size());
  for (std::size_t i = 0; i < polynomials.size(); ++i) {
    const auto& p = polynomials[i];
    Roots r = p.size() == 4 ? cubic(p[0], p[1], p[2], p[3]) : quadratic(p[0], p[1], p[2]);
    SCOPED_TRACE(::testing::Message() << "case " << i);
    ASSERT_EQ(r.nreal, real_counts[i]);
    ASSERT_EQ(want[i].size(), p.size() - 1);
    // The same multiset: each of ours takes the nearest numpy root not taken yet.
    std::vector<bool> taken(want[i].size(), false);
    for (std::size_t k = 0; k < want[i].size(); ++k) {
      const std::complex<double> ours(r.re[k], r.im[k]);
      std::size_t best = want[i].size();
      for (std::size_t j = 0; j < want[i].size(); ++j) {
        if (taken[j]) continue;
        if (best == want[i].size() || std::abs(want[i][j] - ours) < std::abs(want[i][best] - ours))
          best = j;
      }
      taken[best] = true;
      ASSERT_LE(std::abs(want[i][best] - ours), within * std::max(1.0, std::abs(want[i][best])))
          << "root " << k << " " << ours << " numpy " << want[i][best];
    }
  }
}

}  // namespace
