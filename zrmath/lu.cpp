// LU decomposition by Crout's method with implicit row scaling, and its back-substitution.
//
// Every sum is formed by subtracting the products one at a time in k order, starting from the
// element itself. The order decides the last bit of each factor, and with it whether a pivot
// of a singular matrix comes out exactly zero.
#include <cmath>
#include <cstddef>
#include <utility>

#include "kelp/error/error.h"
#include "kelp/sm/sm.h"
#include "zrmath/zrmath.h"
#include "zrmath/zrmath_private.h"

namespace {

constexpr double tiny_pivot = 1e-20;

// The decomposition and the solve are written once, over anything indexable as a[i][j], so that
// the 4x4 inverse runs the very same operations on a plain array, with its size known, its
// scratch on the stack and no row pointers, and gives the same bits as the general entry points.
// scale holds n doubles; n is at least 1. With n = 4 every loop below unrolls whole (the pragmas),
// so the 4x4 inverse runs as straight-line code.
template <class Rows>
[[gnu::always_inline]] inline int crout(Rows a, int n, int* index, double* parity, bool* zero_pivot,
                                        double* scale) {
  *zero_pivot = false;
  *parity = 1.0;
#pragma GCC unroll 4
  for (int i = 0; i < n; ++i) {
    double big = 0.0;
#pragma GCC unroll 4
    for (int j = 0; j < n; ++j) {
      const double v = std::fabs(a[i][j]);
      if (v > big) big = v;
    }
    if (big == 0.0) return 1;
    scale[i] = 1.0 / big;
  }

#pragma GCC unroll 4
  for (int j = 0; j < n; ++j) {
#pragma GCC unroll 4
    for (int i = 0; i < j; ++i) {
      double sum = a[i][j];
#pragma GCC unroll 4
      for (int k = 0; k < i; ++k) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
    }
    // Starts at the diagonal so that a column of NaN, which no candidate beats, swaps nothing.
    int pivot = j;
    double big = 0.0;
#pragma GCC unroll 4
    for (int i = j; i < n; ++i) {
      double sum = a[i][j];
#pragma GCC unroll 4
      for (int k = 0; k < j; ++k) sum -= a[i][k] * a[k][j];
      a[i][j] = sum;
      const double candidate = scale[i] * std::fabs(sum);
      if (candidate >= big) {
        big = candidate;
        pivot = i;
      }
    }
    if (pivot != j) {
#pragma GCC unroll 4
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
#pragma GCC unroll 4
      for (int i = j + 1; i < n; ++i) a[i][j] *= inverse;
    }
  }
  return 0;
}

// index holds rows 0 to n - 1.
template <class Rows>
[[gnu::always_inline]] inline void solve(Rows a, int n, const int* index, double* b) {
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

// ---- The 4x4 inverse: the four solves of solve() on the unit columns, side by side ----
// x[i][c] is element i of column c. Each column sees exactly its own operations in its own
// order, so the bits are those of four separate solves; side by side, the divisions of one
// column need not wait for those of another.

// Whether every multiplier below the diagonal is finite. Then the forward solve may run every
// column from row 0: the terms that solve() skips multiply an exact +0 (a row the column's 1 has
// not reached yet), and a finite multiple of +0 taken from a sum leaves the sum's bits as they
// were (1 stays 1 and +0 stays +0). An infinite or NaN multiplier would make that term NaN.
inline bool finite_below_diagonal(const double lu[4][4]) {
  return std::isfinite(lu[1][0]) && std::isfinite(lu[2][0]) && std::isfinite(lu[2][1]) &&
         std::isfinite(lu[3][0]) && std::isfinite(lu[3][1]) && std::isfinite(lu[3][2]);
}

// The forward solve from row 0, without branches. The row exchanges of the index only permute
// the unit columns, so the exchanged rows are built directly: row i holds its 1 in column q[i].
inline void forward_unit_columns(const double lu[4][4], const int* index, double x[4][4]) {
  int q[4] = {0, 1, 2, 3};
  for (int i = 0; i < 4; ++i) std::swap(q[i], q[index[i]]);
  for (int i = 0; i < 4; ++i) {
    for (int c = 0; c < 4; ++c) x[i][c] = q[i] == c ? 1.0 : 0.0;
    for (int j = 0; j < i; ++j) {
      for (int c = 0; c < 4; ++c) x[i][c] -= lu[i][j] * x[j][c];
    }
  }
}

// The forward solve exactly as solve() runs it, each column skipping the rows before its first
// nonzero element; for factors with a non-finite multiplier.
[[gnu::noinline, gnu::cold]] void forward_unit_columns_skipping_zeros(const double lu[4][4],
                                                                      const int* index,
                                                                      double x[4][4]) {
  for (int i = 0; i < 4; ++i) {
    for (int c = 0; c < 4; ++c) x[i][c] = i == c ? 1.0 : 0.0;
  }
  bool marked[4] = {false, false, false, false};
  int first[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const int p = index[i];
    for (int c = 0; c < 4; ++c) {
      double s = x[p][c];
      x[p][c] = x[i][c];
      if (marked[c]) {
        for (int j = first[c]; j < i; ++j) s -= lu[i][j] * x[j][c];
      } else if (s != 0.0) {
        marked[c] = true;
        first[c] = i;
      }
      x[i][c] = s;
    }
  }
}

inline void backward_columns(const double lu[4][4], double x[4][4]) {
  for (int i = 3; i >= 0; --i) {
    for (int j = i + 1; j < 4; ++j) {
      for (int c = 0; c < 4; ++c) x[i][c] -= lu[i][j] * x[j][c];
    }
    for (int c = 0; c < 4; ++c) x[i][c] /= lu[i][i];
  }
}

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
  const int result = crout(a, n, index, parity, zero_pivot, scale);
  SM_free(scale);
  return result;
}

int MTX4__invert(const double a[16], double inverse[16]) {
  double lu[4][4];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) lu[i][j] = a[4 * i + j];
  }
  double scale[4];
  int index[4];
  double parity;
  bool zero_pivot;
  // A pivot that had to be replaced means the matrix is singular: its "inverse" would be
  // elements near 1e20, a failure dressed as a result.
  if (crout(lu, 4, index, &parity, &zero_pivot, scale) != 0 || zero_pivot) return 1;
  double x[4][4];
  if (finite_below_diagonal(lu)) {
    forward_unit_columns(lu, index, x);
  } else {
    forward_unit_columns_skipping_zeros(lu, index, x);
  }
  backward_columns(lu, x);
  for (int i = 0; i < 4; ++i) {
    for (int c = 0; c < 4; ++c) inverse[4 * i + c] = x[i][c];
  }
  return 0;
}

int ludcmp_a(double** a, int n, int* index, double* parity) {
  bool zero_pivot;
  // The scratch is refused by a raise (before the storage manager is started, for one), which
  // must not leave a C function: the host learns of it as of any other failure.
  try {
    return MTX4__ludcmp(a, n, index, parity, &zero_pivot);
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    ex.doDefaultEndAction(ERROR_recover_default);
    return 1;
  }
}

void lubksb_a(double* const* a, int n, const int* index, double* b) {
  // The index comes from the caller: one that points outside b solves nothing.
  for (int i = 0; i < n; ++i) {
    if (index[i] < 0 || index[i] >= n) return;
  }
  solve(a, n, index, b);
}

}  // extern "C"
