// LU decomposition by Crout's method with implicit row scaling, and its back-substitution.
//
// Every sum is formed by subtracting the products one at a time in k order, starting from the
// element itself. The order decides the last bit of each factor, and with it whether a pivot
// of a singular matrix comes out exactly zero.
#include <cmath>
#include <cstddef>
#include <utility>

#include "kelp/sm/sm.h"
#include "zrmath/zrmath.h"
#include "zrmath/zrmath_private.h"

namespace {

constexpr double tiny_pivot = 1e-20;

}  // namespace

extern "C" {

int MTX4__ludcmp(double** a, int n, int* index, double* parity, bool* zero_pivot) {
  *zero_pivot = false;
  if (n < 0) return 1;
  if (n == 0) {
    *parity = 1.0;
    return 0;
  }
  double* scale = static_cast<double*>(SM_alloc(static_cast<std::size_t>(n) * sizeof(double)));
  // The storage manager's handler has seen the refusal; nothing may be written through it.
  if (scale == nullptr) return 1;
  *parity = 1.0;

  for (int i = 0; i < n; ++i) {
    double big = 0.0;
    for (int j = 0; j < n; ++j) {
      const double v = std::fabs(a[i][j]);
      if (v > big) big = v;
    }
    if (big == 0.0) {
      SM_free(scale);
      return 1;
    }
    scale[i] = 1.0 / big;
  }

  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < j; ++i) {
      double sum = a[i][j];
      for (int k = 0; k < i; ++k) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
    }
    // Starts at the diagonal so that a column of NaN, which no candidate beats, swaps nothing.
    int pivot = j;
    double big = 0.0;
    for (int i = j; i < n; ++i) {
      double sum = a[i][j];
      for (int k = 0; k < j; ++k) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
      const double candidate = scale[i] * std::fabs(sum);
      if (candidate >= big) {
        big = candidate;
        pivot = i;
      }
    }
    if (pivot != j) {
      for (int k = 0; k < n; ++k) std::swap(a[pivot][k], a[j][k]);
      *parity = -*parity;
      scale[pivot] = scale[j];
    }
    index[j] = pivot;
    if (a[j][j] == 0.0) {
      a[j][j] = tiny_pivot;
      *zero_pivot = true;
    }
    if (j != n - 1) {
      const double inverse = 1.0 / a[j][j];
      for (int i = j + 1; i < n; ++i) a[i][j] *= inverse;
    }
  }
  SM_free(scale);
  return 0;
}

int ludcmp_a(double** a, int n, int* index, double* parity) {
  bool zero_pivot;
  return MTX4__ludcmp(a, n, index, parity, &zero_pivot);
}

void lubksb_a(double* const* a, int n, const int* index, double* b) {
  // The index comes from the caller: one that points outside b solves nothing.
  for (int i = 0; i < n; ++i) {
    if (index[i] < 0 || index[i] >= n) return;
  }
  bool marked = false;  // row 0 is a valid first mark, so the mark needs a flag of its own
  int first = 0;
  for (int i = 0; i < n; ++i) {
    const int p = index[i];
    double s = b[p];
    b[p] = b[i];
    if (marked) {
      for (int j = first; j < i; ++j) s -= a[i][j] * b[j];
    } else if (s != 0.0) {
      marked = true;
      first = i;
    }
    b[i] = s;
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (int j = i + 1; j < n; ++j) s -= a[i][j] * b[j];
    b[i] = s / a[i][i];
  }
}

}  // extern "C"
