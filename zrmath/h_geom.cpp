// The older routines of small 2-D and 3-D geometry, and the rotation and reflection matrices
// behind the 4x4 rotation and mirror constructors.
#include <cmath>

#include "zrmath/zrmath.h"
#include "zrmath/zrmath_private.h"

extern "C" {

// Small vector and matrix routines with C linkage that take every argument by pointer, scalars
// included, and write the result through out. A 3x3 matrix is nine doubles stored row by row, so
// element (i, j) is at 3 * i + j, and h100 applies one to a column vector. Nothing reports an
// error, so unit length and non-overlapping arrays, where needed, are up to the caller.
void h003(const double* a, const double* b, double* out) { *out = a[0] * b[1] - a[1] * b[0]; }

void h004(const double* a, const double* b, const double* c, double* out) {
  *out = a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
         a[2] * (b[0] * c[1] - b[1] * c[0]);
}

// The circle lies parallel to the xy plane, and the angle is in radians from +x towards +y. All
// results are computed before the first write, so out may be centre.
void h013(const double* centre, const double* radius, const double* angle, double* out) {
  const double r = *radius, t = *angle;
  const double x = centre[0] + r * std::cos(t);
  const double y = centre[1] + r * std::sin(t);
  const double z = centre[2];
  out[0] = x;
  out[1] = y;
  out[2] = z;
}

void h099(const double* v, double* out) {
  const double x = v[0], y = v[1], z = v[2];
  VEC3_s u;
  // Both candidates are perpendicular to v, but (z, 0, -x) shrinks to nothing as v nears the y
  // axis. For v = (0, 1, 0) it would be zero, while this branch gives (0, 0, -1).
  if (std::fabs(y) > 0.9) {
    u = {{0.0, z, -y}};
  } else {
    u = {{z, 0.0, -x}};
  }
  // A null result leaves u zero, which is the first row then.
  double length;
  VEC3_unitize(&u, EQ_ask_length_tolerance(), &length, &u);
  double across[3];
  VEC3__cross(v, u.v3, across);
  for (int j = 0; j < 3; ++j) {
    out[j] = u.v3[j];
    out[3 + j] = across[j];
    out[6 + j] = v[j];
  }
}

void h100(const double* v, const double* m, double* out) {
  const double x = v[0], y = v[1], z = v[2];
  out[0] = m[0] * x + m[1] * y + m[2] * z;
  out[1] = m[3] * x + m[4] * y + m[5] * z;
  out[2] = m[6] * x + m[7] * y + m[8] * z;
}

// out must not be m: writing out[1] would destroy m[1] before it is read for out[3].
void h110(const double* m, double* out) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out[3 * i + j] = m[3 * j + i];
  }
}

void h200(const double* a, const double* b, double* out) {
  const double dy = a[1] - b[1], dx = a[0] - b[0];
  *out = dy * dy + dx * dx;
}

void h206(const double* a, const double* b, const double* tolerance, int* out) {
  const double dx = a[0] - b[0], dy = a[1] - b[1];
  *out = dx * dx + dy * dy <= std::fabs(*tolerance) ? 1 : 0;
}

void h301(const double* a, const double* b, double* out) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  *out = std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Needs a unit axis. A quarter turn about z takes x to y.
void h923(const double* axis, const double* angle, double* out) {
  const double x = axis[0], y = axis[1], z = axis[2];
  const double c = std::cos(*angle), s = std::sin(*angle);
  const double t = 1.0 - c;
  out[0] = t * x * x + c;
  out[1] = t * x * y - s * z;
  out[2] = t * x * z + s * y;
  out[3] = t * x * y + s * z;
  out[4] = t * y * y + c;
  out[5] = t * y * z - s * x;
  out[6] = t * x * z - s * y;
  out[7] = t * y * z + s * x;
  out[8] = t * z * z + c;
}

void h924(const double* n, double* out) {
  for (int i = 0; i < 3; ++i) {
    // Stride 4 walks the diagonal. For n = (0.6, 0, 0.8) it holds 0.28, 1 and -0.28.
    out[4 * i] = 1.0 - 2.0 * n[i] * n[i];
    for (int j = i + 1; j < 3; ++j) {
      out[3 * i + j] = -2.0 * n[i] * n[j];
      out[3 * j + i] = out[3 * i + j];
    }
  }
}

}  // extern "C"
