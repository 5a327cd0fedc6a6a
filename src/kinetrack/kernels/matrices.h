// Rotation matrices of quaternions and rotation of vectors by their inverse: the closed
// forms of the module (bit-identical to NumPy evaluating them) and the loops over
// SciPy's per-rotation kernels of rotation.h. Plain C++: no Python, no NumPy.
#pragma once

#include <cmath>
#include <cstddef>

#include "quat_algebra.h"
#include "rotation.h"

namespace kt::kern {

// Scalar-first quaternions to row-major 3x3 matrices (9 doubles per row of `out`):
// 2 / |q|^2 times the bracketed terms, the diagonal subtracted from 1.
inline bool matrix_from_quat(const Rows& q, std::ptrdiff_t n, double* out) {
  bool nan = false;
  for (std::ptrdiff_t row = 0; row < n; ++row) {
    const double r = q(row, 0), i = q(row, 1), j = q(row, 2), k = q(row, 3);
    const double s = sum_sq4(r, i, j, k);
    const double ts = 2.0 / s;
    double* o = out + 9 * row;
    o[0] = 1.0 - ts * (j * j + k * k);
    o[1] = ts * (i * j - k * r);
    o[2] = ts * (i * k + j * r);
    o[3] = ts * (i * j + k * r);
    o[4] = 1.0 - ts * (i * i + k * k);
    o[5] = ts * (j * k - i * r);
    o[6] = ts * (i * k - j * r);
    o[7] = ts * (j * k + i * r);
    o[8] = 1.0 - ts * (i * i + j * j);
    nan |= is_nan(o[0]);
  }
  return !nan;
}

// v rotated by the inverse of scalar-last q, unnormalised:
// v (2 w^2 - 1) - (u x v)(2 w) + u (2 (u . v)).
inline bool rotate_inverse(const Rows& q, const Rows& v, std::ptrdiff_t n, double* out) {
  bool nan = false;
  for (std::ptrdiff_t r = 0; r < n; ++r) {
    const double u[3] = {q(r, 0), q(r, 1), q(r, 2)};
    const double w = q(r, 3);
    const double x[3] = {v(r, 0), v(r, 1), v(r, 2)};
    const double f = 2.0 * (w * w) - 1.0;
    double c[3];
    cross(u, x, c);
    const double g = 2.0 * w;
    double dot = 0.0;
    dot += u[0] * x[0];
    dot += u[1] * x[1];
    dot += u[2] * x[2];
    const double h = 2.0 * dot;
    double* o = out + 3 * r;
    for (int j = 0; j < 3; ++j) o[j] = x[j] * f - c[j] * g + u[j] * h;
    nan |= is_nan(o[0]);
  }
  return !nan;
}

// Row r of `a` (k components) as doubles, rows r and r + 1 as two lanes.
template <int K>
inline void load(const Rows& a, std::ptrdiff_t r, double* out) {
  for (int k = 0; k < K; ++k) out[k] = a(r, k);
}
template <int K>
inline void load(const Rows& a, std::ptrdiff_t r, rot::v2d* out) {
  for (int k = 0; k < K; ++k) out[k] = rot::v2d{a(r, k), a(r + 1, k)};
}
template <int K>
inline void store(const double* v, double* out) {
  for (int k = 0; k < K; ++k) out[k] = v[k];
}
template <int K>  // lane 0 to row `out`, lane 1 to the next row
inline void store(const rot::v2d* v, double* out) {
  for (int k = 0; k < K; ++k) {
    out[k] = v[k][0];
    out[K + k] = v[k][1];
  }
}

// SciPy: R.from_quat(q).as_matrix() for each scalar-last row. False for a zero or
// non-finite norm.
template <class T>
inline bool matrix_of_row(const Rows& q, std::ptrdiff_t r, double* out) {
  T raw[4], u[4], m[9];
  load<4>(q, r, raw);
  if (!rot::normalize(raw, u)) return false;
  rot::as_matrix(u, m);
  store<9>(m, out);
  return true;
}
inline bool matrices_of(const Rows& q, std::ptrdiff_t n, double* out) {
  std::ptrdiff_t r = 0;
  for (; r + 1 < n; r += 2)
    if (!matrix_of_row<rot::v2d>(q, r, out + 9 * r)) return false;
  return r == n || matrix_of_row<double>(q, r, out + 9 * r);
}

// SciPy's frame subtraction on a stack of two or more rotations, row by row:
// r10 = inv(from_quat(q01)), q12 = (r10 * from_quat(q02)).as_quat() (or r10's without
// q02), t12 = r10.apply(rel) in SciPy's loop order O (rel of one row serves every rotation).
// False for a zero or non-finite norm.
template <class T, rot::Dot3 O>
inline bool subtract_row(const Rows& q01, const Rows* q02, const Rows& rel, std::ptrdiff_t r,
                         double* q12, double* t12) {
  T raw[4], u[4], q[4], m[9], v[3], t[3];
  load<4>(q01, r, raw);
  if (!rot::normalize(raw, u)) return false;
  rot::inv(u, u);
  if (q02) {
    T u2[4];
    load<4>(*q02, r, raw);
    if (!rot::normalize(raw, u2) || !rot::compose(u, u2, q)) return false;
  } else {
    for (int k = 0; k < 4; ++k) q[k] = u[k];
  }
  rot::as_matrix(u, m);
  load<3>(rel, r, v);
  rot::mat_vec<O>(m, v, t);
  store<4>(q, q12);
  store<3>(t, t12);
  return true;
}
template <rot::Dot3 O>
inline bool subtract_stack(const Rows& q01, const Rows* q02, const Rows& rel, std::ptrdiff_t n,
                           double* q12, double* t12) {
  std::ptrdiff_t r = 0;
  for (; r + 1 < n; r += 2)
    if (!subtract_row<rot::v2d, O>(q01, q02, rel, r, q12 + 4 * r, t12 + 3 * r)) return false;
  return r == n || subtract_row<double, O>(q01, q02, rel, r, q12 + 4 * r, t12 + 3 * r);
}
inline bool subtract_stack(const Rows& q01, const Rows* q02, const Rows& rel, std::ptrdiff_t n,
                           double* q12, double* t12) {
  return rot::with_order(rot::loop_order, [&](auto o) {
    return subtract_stack<decltype(o)::value>(q01, q02, rel, n, q12, t12);
  });
}

// The rows of `v` rotated by matrix `m` as SciPy rotates several vectors by one rotation
// (a BLAS product, in the probed gemm order), written in Fortran order: component i of
// row r at out[r + i * n], the layout of SciPy's transposed result.
template <rot::Dot3 O>
KT_ALWAYS_INLINE void apply_gemm_rows(const double* m, const Rows& v, std::ptrdiff_t n,
                                      double* out) {
  for (std::ptrdiff_t r = 0; r < n; ++r) {
    const double x[3] = {v(r, 0), v(r, 1), v(r, 2)};
    for (int i = 0; i < 3; ++i) out[r + i * n] = rot::dot3<O>(m + 3 * i, x);
  }
}

inline void apply_gemm_portable(const double* m, const Rows& v, std::ptrdiff_t n,
                                double* out) {
  rot::with_order(rot::gemm_order,
                  [&](auto o) { apply_gemm_rows<decltype(o)::value>(m, v, n, out); });
}

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
// x86-64 baseline has no FMA instruction, so std::fma is a library call; where the CPU
// has one, a clone compiled for it keeps large batches at memory speed.
__attribute__((target("fma"))) inline void apply_gemm_fma(const double* m, const Rows& v,
                                                         std::ptrdiff_t n, double* out) {
  rot::with_order(rot::gemm_order,
                  [&](auto o) { apply_gemm_rows<decltype(o)::value>(m, v, n, out); });
}
inline void apply_gemm(const double* m, const Rows& v, std::ptrdiff_t n, double* out) {
  static const bool fma = __builtin_cpu_supports("fma");
  if (fma) {
    apply_gemm_fma(m, v, n, out);
  } else {
    apply_gemm_portable(m, v, n, out);
  }
}
#else
inline void apply_gemm(const double* m, const Rows& v, std::ptrdiff_t n, double* out) {
  apply_gemm_portable(m, v, n, out);
}
#endif

}  // namespace kt::kern
