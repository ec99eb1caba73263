// The older routines that compare within a tolerance, place a value against a range, bring a
// periodic value into a range by whole periods and intersect angular intervals.
//
// Two values agree within a tolerance kind when abs(a - b) <= abs(tolerances[kind]), the
// tolerance read from acom at every use. The derived forms hand h006 a copy of their value and
// go on with the copy as h006 left it, snapped to an end of the range where it was that close.
#include <cmath>
#include <initializer_list>

#include "zrmath/zrmath.h"
#include "zrmath/zrmath_private.h"

namespace {

constexpr double two_pi = 6.283185307179586;
constexpr int number_kind = 0;
constexpr double int_limit = 2147483647.0;

bool agree(double a, double b, int kind) {
  return std::fabs(a - b) <= std::fabs(ACOM__ask_tolerance_of_kind(kind));
}

bool agree_number(double a, double b) { return agree(a, b, number_kind); }

// Toward zero; 0 for a t beyond the int range, NaN included, whose conversion is undefined.
int whole_part(double t) {
  if (!(std::fabs(t) <= int_limit)) return 0;
  return static_cast<int>(t);
}

int classify(double* x, const double* range, int kind) {
  int cls;
  h804(x, range, &kind, &cls);
  return cls;
}

bool in_range(double* x, const double* range) {
  const int kind = number_kind;
  int inside;
  h809(x, range, &kind, &inside);
  return inside == 1;
}

void reduce(double* x) {
  const double period = two_pi;
  h002(x, &period);
}

}  // namespace

extern "C" {

void h805(const double* a, const double* b, const int* kind, int* out) {
  *out = agree(*a, *b, *kind) ? 1 : 0;
}

void h806(const double* a, const double* b, const double* tolerance, int* out) {
  *out = 0;
  if (std::fabs(*a - *b) <= std::fabs(*tolerance)) *out = 1;
}

void h809(double* x, const double* range, const int* kind, int* inside) {
  *inside = 1;
  if (range[0] <= *x && *x <= range[1]) return;
  if (agree(*x, range[0], *kind)) {
    *x = range[0];
  } else if (agree(*x, range[1], *kind)) {
    *x = range[1];
  } else {
    *inside = 0;
  }
}

void h804(double* x, const double* range, const int* kind, int* cls) {
  if (agree(*x, range[0], *kind)) {
    *x = range[0];
    *cls = 2;
  } else if (*x <= range[0]) {
    *cls = 1;
  } else if (agree(*x, range[1], *kind)) {
    *x = range[1];
    *cls = 4;
  } else if (*x <= range[1]) {
    *cls = 3;
  } else {
    *cls = 5;
  }
}

void h000(double* x) {
  const double t = acom.tolerances[number_kind];
  if (!(std::fabs(*x) <= std::fabs(t))) return;
  if (*x >= 0.0) *x = t;
  // Tested again on the new value: with a negative tolerance it flips once more.
  if (*x < 0.0) *x = -t;
}

void h002(double* x, const double* period) {
  const double p = *period;
  if (p < 0.0) return;
  if (agree_number(*x, p)) {
    *x = 0.0;
    return;
  }
  if (agree_number(p, 0.0)) return;
  // The remainder by fmod, which is exact: x - trunc(x / p) p rounds the quotient, and far
  // from zero that leaves a "remainder" outside [0, p), even below zero, for h010 to misuse.
  if (*x > 0.0) {
    const double r = std::fmod(*x, p);
    *x = agree_number(r, 0.0) ? 0.0 : r;
    return;
  }
  const double r = std::fmod(std::fabs(*x), p);
  if (agree_number(r, 0.0)) {
    *x = 0.0;
    return;
  }
  *x = p - r;
  // A remainder below half a unit of p rounds p - r up to p itself, the same angle as 0.
  if (agree_number(*x, 0.0) || *x >= p) *x = 0.0;
}

void h006(double* x, const double* a, const double* b, const int* use_period, const double* period,
          int* inside, int* n) {
  double range[2] = {*a, *b};
  if (range[1] < range[0]) range[0] = *b, range[1] = *a;
  const double lo = range[0], hi = range[1];
  const int cls = classify(x, range, number_kind);
  if (cls >= 2 && cls <= 4) {
    *inside = 1;
    *n = 0;
    return;
  }
  const double span = *use_period == 1 ? *period : hi - lo;
  const double k = 1.0 / span;
  const double t_lo = (lo - *x) * k;
  const double t_hi = (hi - *x) * k;
  if (t_hi > 0.0) {
    const int whole = whole_part(t_hi);
    *n = whole;
    *inside = agree_number(whole, t_lo) || whole > t_lo ? 1 : 0;
    return;
  }
  if (t_lo >= 0.0) {
    *inside = 0;
    *n = 0;
    return;
  }
  const int whole = -whole_part(-t_lo);
  *n = whole;
  *inside = agree_number(whole, t_hi) || whole < t_hi ? 1 : 0;
}

void h0062(const double* x, const int* use_period, const double* period, double* out, int* n) {
  *out = *x;
  *n = 0;
  if (*use_period != 1) return;
  double v = *x;
  const double lo = 0.0;
  int inside;
  h006(&v, &lo, period, use_period, period, &inside, n);
  if (inside != 1) return;
  *out = v + *n * *period;
  if (agree_number(*out, *period)) {
    *out = 0.0;
    *n -= 1;
  }
}

void h0063(const double* x, const double* a, const double* b, const int* use_period,
           const double* period, int* inside, int* n, double* out) {
  *inside = 0;
  *n = 0;
  *out = *x;
  if (*use_period != 1) return;
  double v = *x;
  h006(&v, a, b, use_period, period, inside, n);
  *out = v + *n * *period;
  if (agree_number(*out, *b) && agree_number(*period, *b - *a)) {
    *out = *a;
    *n -= 1;
  }
}

void h0065(const double* a, const double* b, const double* period, double* out) {
  double v = *b;
  const double end = *a + *period;
  const int use_period = 1;
  int inside, n;
  h006(&v, a, &end, &use_period, period, &inside, &n);
  *out = n * *period + v - *a;
  if (agree_number(*out, *period)) *out = 0.0;
}

void h0005(const double* x, const double* base, const double* period, double* out, int* n) {
  *n = 0;
  double v = *x;
  const double end = *base + *period;
  const int use_period = 1;
  int inside;
  h006(&v, base, &end, &use_period, period, &inside, n);
  *out = *n * *period + v;
}

void h010(double* a, double* b, int* status, double* out) {
  *status = 1;
  double o[2] = {b[0], b[1]};
  bool found = true;
  if (in_range(&a[0], b)) {
    if (in_range(&a[1], b)) {
      o[0] = a[0];
      o[1] = a[1];
    } else {
      o[0] = a[0];
    }
  } else if (in_range(&a[1], b)) {
    o[1] = a[1];
  } else if (!in_range(&b[0], a)) {
    found = false;
  }
  if (found) {
    reduce(&o[0]);
    reduce(&o[1]);
    if (!agree_number(o[0], o[1])) {
      *status = 2;
      if (o[1] < o[0]) o[1] += two_pi;
    }
  }
  out[0] = o[0];
  out[1] = o[1];
}

void h009(double* a, double* b, int* status, double* out) {
  *status = 2;
  if (agree_number((a[1] - a[0]) - two_pi, 0.0)) {
    out[0] = b[0];
    out[1] = b[1];
    return;
  }
  if (agree_number(b[1] - b[0], two_pi)) {
    out[0] = a[0];
    out[1] = a[1];
    return;
  }
  h010(a, b, status, out);
  int second_status;
  double second[2];
  if (a[1] <= b[1]) {
    double moved[2] = {a[0] + two_pi, a[1] + two_pi};
    h010(moved, b, &second_status, second);
  } else {
    double moved[2] = {b[0] + two_pi, b[1] + two_pi};
    h010(a, moved, &second_status, second);
  }
  if (second_status != 2) return;
  if (*status == 2) {
    *status = 3;
    out[2] = second[0];
    out[3] = second[1];
  } else {
    *status = 2;
    out[0] = second[0];
    out[1] = second[1];
  }
}

void h012(double* a, double* b, const double* x, int* which) {
  double arcs[2][2] = {{*a, *b}, {*b, *a}};
  for (auto& arc : arcs) {
    if (arc[1] < arc[0]) arc[1] += two_pi;
  }
  for (int i = 0; i < 2; ++i) {
    for (double t : {*x, *x + two_pi}) {
      const int cls = classify(&t, arcs[i], number_kind);
      if (cls >= 2 && cls <= 4) {
        *which = i + 1;
        *a = arcs[i][0];
        *b = arcs[i][1];
        return;
      }
    }
  }
  *which = 3;
  *a = arcs[1][0];
  *b = arcs[1][1];
}

}  // extern "C"
