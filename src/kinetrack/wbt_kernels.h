// Per-step anchor alignment arithmetic, written to give what the rotation library returns
// for the same operations (scalar-last quaternions [x, y, z, w]). No Python here.
#pragma once

#include <cmath>

namespace kt::wbt {

// Normalises q as the library's from_quat does (division by the Euclidean norm, summed
// in component order). False when the library would reject it: a norm of zero or NaN.
inline bool normalise(double q[4]) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(n > 0.0)) return false;
  for (int i = 0; i < 4; ++i) q[i] /= n;
  return true;
}

// The inverse of a stored rotation: the vector part negated, the scalar kept.
inline void inverse(const double q[4], double r[4]) {
  r[0] = -q[0];
  r[1] = -q[1];
  r[2] = -q[2];
  r[3] = q[3];
}

// p * q (q applied first), the library's composition formula before it normalises.
inline void compose(const double p[4], const double q[4], double r[4]) {
  const double c0 = p[1] * q[2] - p[2] * q[1];
  const double c1 = p[2] * q[0] - p[0] * q[2];
  const double c2 = p[0] * q[1] - p[1] * q[0];
  r[0] = p[3] * q[0] + q[3] * p[0] + c0;
  r[1] = p[3] * q[1] + q[3] * p[1] + c1;
  r[2] = p[3] * q[2] + q[3] * p[2] + c2;
  r[3] = p[3] * q[3] - p[0] * q[0] - p[1] * q[1] - p[2] * q[2];
}

// The rotation matrix of q (row-major), term for term as the library builds it.
inline void matrix(const double q[4], double m[9]) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  const double x2 = x * x, y2 = y * y, z2 = z * z, w2 = w * w;
  const double xy = x * y, zw = z * w, xz = x * z, yw = y * w, yz = y * z, xw = x * w;
  m[0] = x2 - y2 - z2 + w2;
  m[1] = 2 * (xy - zw);
  m[2] = 2 * (xz + yw);
  m[3] = 2 * (xy + zw);
  m[4] = -x2 + y2 - z2 + w2;
  m[5] = 2 * (yz - xw);
  m[6] = 2 * (xz - yw);
  m[7] = 2 * (yz + xw);
  m[8] = -x2 - y2 + z2 + w2;
}

// m @ v. The library hands this product to NumPy's matmul, whose BLAS kernel on x86-64
// forms each row as fma(m2, v2, fma(m0, v0, m1 * v1)); the same order keeps the results
// bit-identical there (and within an ulp or two of any other summation order).
inline void apply(const double m[9], const double v[3], double out[3]) {
  for (int j = 0; j < 3; ++j) {
    const double* r = m + 3 * j;
    out[j] = std::fma(r[2], v[2], std::fma(r[0], v[0], r[1] * v[1]));
  }
}

}  // namespace kt::wbt
