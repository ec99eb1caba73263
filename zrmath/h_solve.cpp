// The older equation solvers: quadratic and cubic roots, a 3x3 linear system, and the complex
// product and principal root that the cubic uses.
//
// A value counts as zero when abs(v) <= the number tolerance as it stands in acom, read at
// every test: the sentinel -939.0 makes nothing zero and an untouched record only exact zeros.
// The constants are the doubles the results were tuned with; they are not spelt as fractions
// so that nobody "simplifies" them into other roundings.
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "zrmath/zrmath.h"
#include "zrmath/zrmath_private.h"

namespace {

constexpr double one_third = 0.3333333333333333;
constexpr double two_27ths = 0.07407407407407407;
constexpr double two_thirds = 0.6666666666666666;
constexpr double pi = 3.141592653589793;
constexpr double half_pi = 1.5707963267948966;
constexpr double three_half_pi = 4.71238898038469;
constexpr double two_pi = 6.283185307179586;

bool is_zero(double v) { return std::fabs(v) <= EQ_ask_number_tolerance(); }

// How many times abs(v) can be multiplied by 10 and stay at or below 10, at most 100: about
// the number of decimal places before its first digit.
int decades_below_one(double v) {
  double t = std::fabs(v);
  int count = 0;
  while (count < 100) {
    t *= 10.0;
    if (!(t <= 10.0)) break;
    ++count;
  }
  return count;
}

// The real cube root, through the magnitude so that pow never sees a negative base.
double real_cube_root(double v) {
  const double root = std::pow(std::fabs(v), one_third);
  return v >= 0.0 ? root : -root;
}

// The length of the coefficient vector. The plain root of the sum of squares overflows above
// about 1e154 (and vanishes below 1e-154), which would report large coefficients as "all
// zero"; only then is the vector scaled by its largest magnitude first, so that every result
// in range keeps its bits.
double coefficient_length(const double* coef, int count) {
  double sum = 0.0, largest = 0.0;
  for (int i = 0; i < count; ++i) {
    sum += coef[i] * coef[i];
    largest = std::max(largest, std::fabs(coef[i]));
  }
  if (std::isfinite(sum) && sum >= std::numeric_limits<double>::min()) return std::sqrt(sum);
  if (largest == 0.0 || !std::isfinite(largest)) return std::sqrt(sum);
  double scaled = 0.0;
  for (int i = 0; i < count; ++i) {
    const double c = coef[i] / largest;
    scaled += c * c;
  }
  return largest * std::sqrt(scaled);
}

// How far from zero a root's value on the cubic may be, relative to the sizes of its terms,
// before the root is taken for noise: sound results stay many digits below it.
constexpr double root_residual = 1e-10;

double monic_cubic(double a, double b, double c, double x) { return ((x + a) * x + b) * x + c; }

double relative_residual(double a, double b, double c, std::complex<double> z) {
  const std::complex<double> value = ((z + a) * z + b) * z + c;
  const double m = std::abs(z);
  const double size = ((m + std::fabs(a)) * m + std::fabs(b)) * m + std::fabs(c);
  if (size == 0.0) return std::abs(value) == 0.0 ? 0.0 : 1.0;
  return std::abs(value) / size;
}

// Newton's steps on the monic cubic, for as long as they bring the value down.
double polish_real_root(double a, double b, double c, double x) {
  double best = std::fabs(monic_cubic(a, b, c, x));
  for (int step = 0; step < 100 && best > 0.0; ++step) {
    const double slope = (3.0 * x + 2.0 * a) * x + b;
    if (slope == 0.0) break;
    const double next = x - monic_cubic(a, b, c, x) / slope;
    const double value = std::fabs(monic_cubic(a, b, c, next));
    if (!(value < best)) break;
    x = next;
    best = value;
  }
  return x;
}

// The roots of x^3 + a x^2 + b x + c as one real root and the quadratic left when it is
// divided out. This is the way out when the closed form has given values that are not roots:
// when one root lies far out (a tiny leading coefficient), the reduced cubic's discriminant is
// the difference of two terms of about a^6 and cancels to noise, which can even turn one real
// root and a pair into three "real" roots.
void solve_by_division(double a, double b, double c, const double* candidates, int count,
                       double* re, double* im, int* nreal) {
  double root = polish_real_root(a, b, c, -a);
  for (int k = 0; k < count; ++k) {
    const double x = polish_real_root(a, b, c, candidates[k]);
    if (relative_residual(a, b, c, x) < relative_residual(a, b, c, root)) root = x;
  }
  // Divide from the top or from the constant, whichever reproduces the coefficient it did not
  // use the better: the first is sound for a small root, the second for a large one.
  const double top1 = a + root, top0 = b + top1 * root;
  const double top_error = std::fabs(c + root * top0) / (std::fabs(c) + std::fabs(root * top0));
  double quadratic[3] = {top0, top1, 1.0};
  if (root != 0.0) {
    const double bottom0 = -c / root, bottom1 = (bottom0 - b) / root;
    const double bottom_error = std::fabs(a - (bottom1 - root)) /
                                (std::fabs(a) + std::fabs(bottom1) + std::fabs(root));
    if (bottom_error < top_error) quadratic[0] = bottom0, quadratic[1] = bottom1;
  }
  re[0] = root;
  im[0] = 0.0;
  int quadratic_status, quadratic_degree, quadratic_nreal;
  h014(quadratic, re + 1, im + 1, &quadratic_status, &quadratic_degree, &quadratic_nreal);
  *nreal = quadratic_nreal + 1;
}

void solve_3x3(const double* a, const double* b, const double* c, const double* r, double* x,
               int* status) {
  double bc[3], rc[3], br[3];
  VEC3__cross(b, c, bc);
  const double det = VEC3__dot(a, bc);
  if (is_zero(det)) {
    *status = 2;
    return;
  }
  const double k = 1.0 / det;
  VEC3__cross(r, c, rc);
  VEC3__cross(b, r, br);
  const double x0 = VEC3__dot(r, bc) * k;
  const double x1 = VEC3__dot(a, rc) * k;
  const double x2 = VEC3__dot(a, br) * k;
  *status = 1;
  x[0] = x0;
  x[1] = x1;
  x[2] = x2;
}

}  // namespace

extern "C" {

void h014(const double* coef, double* re, double* im, int* status, int* degree, int* nreal) {
  const double c0 = coef[0], c1 = coef[1], c2 = coef[2];
  *nreal = 0;
  *degree = 0;
  *status = 1;
  re[0] = re[1] = 0.0;
  im[0] = im[1] = 0.0;
  const double n = coefficient_length(coef, 3);
  if (is_zero(n)) {
    *status = 4;
    return;
  }
  const double k = 1.0 / n;
  const double a = k * c2, b = k * c1, c = k * c0;
  if (!is_zero(a)) {
    *degree = 2;
    const double d = is_zero(b) ? -4.0 * c * a : b * b - (c * a) * 4.0;
    const double r = is_zero(d) ? 0.0 : std::sqrt(std::fabs(d));
    const double h = 1.0 / (2.0 * a);
    if (d > -EQ_ask_number_tolerance()) {
      *status = 3;
      *nreal = 2;
      re[0] = (r - b) * h;
      re[1] = (-b - r) * h;
    } else {
      *status = 2;
      re[0] = re[1] = -(b * h);
      im[0] = h * r;
      im[1] = -im[0];
    }
  } else if (!is_zero(b)) {
    *degree = 1;
    *status = 3;
    *nreal = 1;
    re[0] = -(c / b);
  } else if (is_zero(c)) {
    *status = 4;
  }
}

void h016(const double* coef, double* re, double* im, int* status, int* degree, int* nreal) {
  *nreal = 0;
  const double n = coefficient_length(coef, 4);
  if (is_zero(std::sqrt(std::sqrt(n)))) {
    *status = 4;
    return;
  }
  const double k = 1.0 / n;
  double d[4] = {coef[0] * k, coef[1] * k, coef[2] * k, coef[3] * k};
  if (is_zero(d[3])) {
    h014(d, re, im, status, degree, nreal);
    return;
  }
  *degree = 3;
  *status = 3;
  const double lead = 1.0 / d[3];
  d[0] *= lead;
  d[1] *= lead;
  d[2] *= lead;
  d[3] = 1.0;

  if (is_zero(d[0])) {
    // x = 0 is a root; the other two are the quadratic's, and need no shift.
    re[0] = im[0] = 0.0;
    const double quadratic[3] = {d[1], d[2], 1.0};
    int quadratic_status, quadratic_degree, quadratic_nreal;
    h014(quadratic, re + 1, im + 1, &quadratic_status, &quadratic_degree, &quadratic_nreal);
    *nreal = quadratic_nreal + 1;
    return;
  }

  // Depressed cubic t^3 + p t + q, with x = t - a / 3.
  const double a = d[2], b = d[1], c = d[0];
  double p = b - a * a * one_third;
  double q = c - a * b * one_third + a * a * a * two_27ths;
  if (std::fabs(p) < 1e-25) p = 0.0;
  if (std::fabs(q) < 1e-37) q = 0.0;
  double disc = -4.0 * p * p * p - 27.0 * q * q;

  // The discriminant is zero relative to the size of p and q.
  const int m = std::min(decades_below_one(p), decades_below_one(q) - 3);
  const double test = m >= 6 ? disc * std::pow(10.0, 6 * (m / 2)) : disc;
  if (std::fabs(test) < 1e-15) disc = 0.0;

  const double h = -13.5 * q;
  const double w_negative = disc < 0.0 ? 1.5 * std::sqrt(-3.0 * disc) : 0.0;
  const double w_positive = disc >= 0.0 ? 1.5 * std::sqrt(3.0 * disc) : 0.0;
  const double sqrt3 = std::sqrt(3.0);
  if (disc < 0.0) {
    *nreal = 1;
    double big = real_cube_root(h + w_negative);
    double small = real_cube_root(h - w_negative);
    // The root of the difference loses digits; the product of the two is -3 p.
    if (q > 0.0 && small != 0.0) big = -3.0 * p / small;
    if (q < 0.0 && big != 0.0) small = -3.0 * p / big;
    re[0] = (big + small) / 3.0;
    im[0] = 0.0;
    re[1] = re[2] = -(big + small) / 6.0;
    im[1] = (small - big) * sqrt3 / 6.0;
    im[2] = -im[1];
  } else {
    *nreal = 3;
    const double z[2] = {h, w_positive};
    const int three = 3;
    double w[2];
    h018(z, &three, w);
    re[0] = two_thirds * w[0];
    re[1] = two_thirds * (-w[0] / 2.0 - w[1] * sqrt3 / 2.0);
    re[2] = two_thirds * (-w[0] / 2.0 + w[1] * sqrt3 / 2.0);
    im[0] = im[1] = im[2] = 0.0;
  }
  const double shift = a / 3.0;
  re[0] -= shift;
  re[1] -= shift;
  re[2] -= shift;

  // Written as "beyond", so that non-finite input keeps what the closed form gave.
  for (int k = 0; k < 3; ++k) {
    if (relative_residual(a, b, c, {re[k], im[k]}) > root_residual) {
      const double candidates[3] = {re[0], re[1], re[2]};
      solve_by_division(a, b, c, candidates, 3, re, im, nreal);
      return;
    }
  }
}

void h015(const double* a, const double* b, const double* c, const double* r, double* x,
          int* status) {
  solve_3x3(a, b, c, r, x, status);
}

void h015a(const double* a, const double* b, const double* c, const double* r, double* x,
           int* status) {
  solve_3x3(a, b, c, r, x, status);
  if (*status != 2) return;
  const double tol = EQ_ask_number_tolerance();
  const double* columns[3] = {a, b, c};
  double unit[3][3], length[3];
  for (int k = 0; k < 3; ++k) {
    const double squared = VEC3__dot(columns[k], columns[k]);
    if (!(squared > tol * tol)) return;
    length[k] = std::sqrt(squared);
    for (int j = 0; j < 3; ++j) unit[k][j] = columns[k][j] / length[k];
  }
  double y[3];
  int retry;
  solve_3x3(unit[0], unit[1], unit[2], r, y, &retry);
  if (retry != 1) return;
  *status = 1;
  for (int k = 0; k < 3; ++k) x[k] = y[k] / length[k];
}

void h017(const double* a, const double* b, double* out) {
  const double imaginary = a[0] * b[1] + a[1] * b[0];
  const double real = a[0] * b[0] - a[1] * b[1];
  out[1] = imaginary;
  out[0] = real;
}

void h018(const double* z, const int* n, double* out) {
  // There is no 0-th root; dividing by 0 would also trip the floating-point traps.
  if (*n == 0) return;
  const double x = z[0], y = z[1];
  const double r = std::sqrt(x * x + y * y);
  double theta;
  if (x > 0.0) {
    theta = std::atan(y / x);
    if (y < 0.0) theta += two_pi;
  } else if (x < 0.0) {
    theta = y == 0.0 ? pi : std::atan(y / x) + pi;
  } else if (y > 0.0) {
    theta = half_pi;
  } else if (y < 0.0) {
    theta = three_half_pi;
  } else {
    theta = 0.0;
  }
  const double e = 1.0 / *n;
  const double rho = std::pow(r, e);
  const double phi = e * theta;
  out[0] = rho * std::cos(phi);
  out[1] = rho * std::sin(phi);
}

}  // extern "C"
