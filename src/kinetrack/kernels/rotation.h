// Rotation kernels on scalar-last quaternions [x, y, z, w], following SciPy's Rotation
// operation by operation: normalise on construction, renormalise after composition,
// apply through the rotation matrix, extrinsic "xyz" Euler angles. Plain C++: no Python,
// no NumPy.
//
// Applying a matrix rounds its dot products in an order that SciPy's compiled loop and
// the BLAS behind NumPy's matmul each fix, differently per build and processor: the
// candidates are the Dot3 orders below, and the set-up probes choose, per product, the
// one that reproduces this machine's libraries bit for bit (none: the callers defer to
// SciPy). Callers leave singular, non-finite or exceptional inputs to SciPy itself.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kt::rot {

// The order templates multiply the kernels instantiated in one unit, past what the
// compiler inlines unasked: the per-quaternion steps are forced inline, so that the loops
// over rows stay one function each, as with a single order.
#define KT_ALWAYS_INLINE inline __attribute__((always_inline))

// The per-quaternion functions below are templates over the number type: double, or two
// lanes of doubles (v2d, GCC/Clang vector extension) with which loops over stacks halve
// their divisions and square roots. Lane arithmetic is IEEE arithmetic per lane, so both
// give the same bits.
using v2d = double __attribute__((vector_size(16)));

inline double lane_sqrt(double x) { return std::sqrt(x); }
inline v2d lane_sqrt(v2d x) { return v2d{std::sqrt(x[0]), std::sqrt(x[1])}; }
inline bool valid_norm(double n) { return n != 0.0 && std::isfinite(n); }
inline bool valid_norm(v2d n) { return valid_norm(n[0]) && valid_norm(n[1]); }

// q / |q|, |q| = sqrt(((x*x + y*y) + z*z) + w*w); false for a zero or non-finite norm
// (SciPy raises for the zero norm).
template <class T>
KT_ALWAYS_INLINE bool normalize(const T* q, T* out) {
  const T n = lane_sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!valid_norm(n)) return false;
  for (int i = 0; i < 4; ++i) out[i] = q[i] / n;
  return true;
}

template <class T>
KT_ALWAYS_INLINE void inv(const T* q, T* out) {
  out[0] = -q[0];
  out[1] = -q[1];
  out[2] = -q[2];
  out[3] = q[3];
}

// Hamilton product p q, unnormalised (SciPy's composition of elementary rotations in
// from_euler).
template <class T>
KT_ALWAYS_INLINE void product(const T* p, const T* q, T* out) {
  const T cx = p[1] * q[2] - p[2] * q[1];
  const T cy = p[2] * q[0] - p[0] * q[2];
  const T cz = p[0] * q[1] - p[1] * q[0];
  const T x = p[3] * q[0] + q[3] * p[0] + cx;
  const T y = p[3] * q[1] + q[3] * p[1] + cy;
  const T z = p[3] * q[2] + q[3] * p[2] + cz;
  const T w = p[3] * q[3] - p[0] * q[0] - p[1] * q[1] - p[2] * q[2];
  out[0] = x;
  out[1] = y;
  out[2] = z;
  out[3] = w;
}

// p * q of two rotations (q applied first, then p): the product, renormalised as
// SciPy's Rotation.__mul__ does. False only if the product is not finite.
template <class T>
KT_ALWAYS_INLINE bool compose(const T* p, const T* q, T* out) {
  T t[4];
  product(p, q, t);
  return normalize(t, out);
}

// Row-major 3x3 matrix of a unit quaternion.
template <class T>
KT_ALWAYS_INLINE void as_matrix(const T* q, T* m) {
  const T x = q[0], y = q[1], z = q[2], w = q[3];
  const T x2 = x * x, y2 = y * y, z2 = z * z, w2 = w * w;
  const T xy = x * y, zw = z * w, xz = x * z, yw = y * w, yz = y * z, xw = x * w;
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

// The rounding order of a 3-term dot product a . b. SciPy's loops and the BLAS kernels
// behind NumPy's matmul each have one, and it changes with the build and the processor
// (which multiply-adds the compiler fused, how a kernel unrolled its sum), so it is
// probed at set-up against the installed libraries (native.cpp), never assumed. Every
// form ends in "+ 0.0": both accumulate into +0.0, so their sums are never -0.0.
enum class Dot3 : int {
  kPlain021,  // (a0 b0 + a2 b2) + a1 b1: SciPy's loop without fused multiply-adds (x86-64)
  kPair021,   // fma(a2, b2, a0 b0) + a1 b1: the same loop with its first pair fused (aarch64)
  kChain102,  // fma(a2, b2, fma(a0, b0, a1 b1)): OpenBLAS's gemv on x86-64
  kChain012,  // fma(a2, b2, fma(a1, b1, a0 b0)): OpenBLAS's gemm; its gemv on NEON cores
  kPlain012,  // (a0 b0 + a1 b1) + a2 b2: OpenBLAS's gemv on SVE cores
  kSplit012,  // fma(a2, b2, a0 b0 + a1 b1): a kernel whose sum is unrolled by two
};
constexpr Dot3 kDot3Orders[] = {Dot3::kPlain021, Dot3::kPair021,  Dot3::kChain102,
                                Dot3::kChain012, Dot3::kPlain012, Dot3::kSplit012};

// The orders found by the probes: SciPy's own loop (rotating by a stack of rotations, and
// by one rotation in releases that loop there), NumPy's matmul of a 3x3 matrix and one
// vector (gemv), and of two matrices (gemm). Defaults: those of x86-64 builds.
inline Dot3 loop_order = Dot3::kPlain021;
inline Dot3 gemv_order = Dot3::kChain102;
inline Dot3 gemm_order = Dot3::kChain012;

KT_ALWAYS_INLINE double lane_fma(double a, double b, double c) { return std::fma(a, b, c); }
KT_ALWAYS_INLINE v2d lane_fma(v2d a, v2d b, v2d c) {
  return v2d{std::fma(a[0], b[0], c[0]), std::fma(a[1], b[1], c[1])};
}

// a . b with a and b read at strides sa, sb (in elements), in order O.
template <Dot3 O, class T>
KT_ALWAYS_INLINE T dot3(const T* a, const T* b, std::ptrdiff_t sa = 1, std::ptrdiff_t sb = 1) {
  const T a0 = a[0], a1 = a[sa], a2 = a[2 * sa], b0 = b[0], b1 = b[sb], b2 = b[2 * sb];
  switch (O) {
    case Dot3::kPlain021:
      return (a0 * b0 + a2 * b2) + a1 * b1 + 0.0;
    case Dot3::kPair021:
      return lane_fma(a2, b2, a0 * b0) + a1 * b1 + 0.0;
    case Dot3::kChain102:
      return lane_fma(a2, b2, lane_fma(a0, b0, a1 * b1)) + 0.0;
    case Dot3::kChain012:
      return lane_fma(a2, b2, lane_fma(a1, b1, a0 * b0)) + 0.0;
    case Dot3::kPlain012:
      return (a0 * b0 + a1 * b1) + a2 * b2 + 0.0;
    case Dot3::kSplit012:
      return lane_fma(a2, b2, a0 * b0 + a1 * b1) + 0.0;
  }
  return a0;  // not reached
}

// m v (m row-major 3x3) in order O.
template <Dot3 O, class T>
KT_ALWAYS_INLINE void mat_vec(const T* m, const T* v, T* out) {
  const T r0 = dot3<O>(m, v), r1 = dot3<O>(m + 3, v), r2 = dot3<O>(m + 6, v);
  out[0] = r0;
  out[1] = r1;
  out[2] = r2;
}

// f(tag) with tag's ::value the order `o` as a constant: loops dispatch once, not per row.
template <Dot3 O>
struct Dot3Tag {
  static constexpr Dot3 value = O;
};
template <class F>
inline decltype(auto) with_order(Dot3 o, F&& f) {
  switch (o) {
    case Dot3::kPlain021: return f(Dot3Tag<Dot3::kPlain021>{});
    case Dot3::kPair021: return f(Dot3Tag<Dot3::kPair021>{});
    case Dot3::kChain102: return f(Dot3Tag<Dot3::kChain102>{});
    case Dot3::kChain012: return f(Dot3Tag<Dot3::kChain012>{});
    case Dot3::kPlain012: return f(Dot3Tag<Dot3::kPlain012>{});
    case Dot3::kSplit012: break;
  }
  return f(Dot3Tag<Dot3::kSplit012>{});
}

// m v as SciPy's own loop forms it.
template <class T>
inline void mat_vec(const T* m, const T* v, T* out) {
  with_order(loop_order, [&](auto o) { mat_vec<decltype(o)::value>(m, v, out); });
}

// m v as NumPy's matmul of a 3x3 matrix and one vector forms it (BLAS gemv); SciPy uses
// it for one rotation and one vector.
inline void mat_vec_blas(const double* m, const double* v, double* out) {
  with_order(gemv_order, [&](auto o) { mat_vec<decltype(o)::value>(m, v, out); });
}

// a @ b of two 3x3 matrices as NumPy's matmul forms it (BLAS gemm).
template <Dot3 O>
inline void mat_mul(const double* a, const double* b, double* out) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[3 * i + j] = dot3<O>(a + 3 * i, b + j, 1, 3);
}
inline void mat_mul_blas(const double* a, const double* b, double* out) {
  with_order(gemm_order, [&](auto o) { mat_mul<decltype(o)::value>(a, b, out); });
}

// One rotation applied to one vector: R.from_quat(q).apply(v) with q (4,), v (3,).
inline void apply(const double* q, const double* v, double* out) {
  double m[9];
  as_matrix(q, m);
  mat_vec_blas(m, v, out);
}

// Rotation about one axis (0 x, 1 y, 2 z) by `angle`.
inline void elementary(int axis, double angle, double* out) {
  out[0] = out[1] = out[2] = 0.0;
  out[3] = std::cos(angle / 2.0);
  out[axis] = std::sin(angle / 2.0);
}

// Extrinsic "xyz": x first, then y, then z about the fixed axes (no renormalisation).
inline void from_euler_xyz(const double* angles, double* out) {
  double q[4], e[4], t[4];
  elementary(0, angles[0], q);
  elementary(1, angles[1], e);
  product(e, q, t);
  elementary(2, angles[2], e);
  product(e, t, out);
}

// Extrinsic "xyz" angles [roll, pitch, yaw] of a unit scalar-last quaternion as SciPy's
// compiled backend computes them: the C library's atan2 and hypot, angles brought back
// into [-pi, pi] by one turn (not a floored modulo). False near gimbal lock (middle
// angle within 1e-6 of 0 or pi before the shift; SciPy warns within 1e-7 and picks
// angles by convention) and for NaN: left to SciPy.
inline bool as_euler_xyz(const double* q, double* angles) {
  constexpr double kPi = 3.14159265358979323846;
  // axes i = 0, j = 1, k = 2: not symmetric, sign +1
  const double a = q[3] - q[1];
  const double b = q[0] + q[2];
  const double c = q[1] + q[3];
  const double d = q[2] - q[0];
  const double mid = 2 * std::atan2(std::hypot(c, d), std::hypot(a, b));
  if (!(std::fabs(mid) > 1e-6 && std::fabs(mid - kPi) > 1e-6)) return false;
  const double half_sum = std::atan2(b, a);
  const double half_diff = std::atan2(d, c);
  angles[0] = half_sum - half_diff;
  angles[1] = mid - kPi / 2;
  angles[2] = half_sum + half_diff;
  for (int i = 0; i < 3; ++i) {
    if (angles[i] < -kPi)
      angles[i] += 2 * kPi;
    else if (angles[i] > kPi)
      angles[i] -= 2 * kPi;
  }
  return true;
}


// Batch form for contiguous rows: out[i] = normalize(p * normalize(q[i])), as SciPy's
// Rotation(p) * Rotation.from_quat(q) gives it. Straight-line loops so they vectorise.
// Returns false (out unspecified) when some q[i] or product has a zero or non-finite
// norm: SciPy raises or warns there, so the caller defers to it.
inline bool compose_left_batch(const double* p, const double* q, double* out, std::ptrdiff_t n) {
  constexpr uint64_t kExp = 0x7ff0000000000000ull;
  uint64_t bad = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double* a = q + 4 * i;
    double* o = out + 4 * i;
    const double nrm = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2] + a[3] * a[3]);
    uint64_t bits;
    std::memcpy(&bits, &nrm, sizeof bits);
    bad |= static_cast<uint64_t>((bits & kExp) == kExp) | static_cast<uint64_t>(nrm == 0.0);
    const double x = a[0] / nrm, y = a[1] / nrm, z = a[2] / nrm, w = a[3] / nrm;
    const double cx = p[1] * z - p[2] * y;
    const double cy = p[2] * x - p[0] * z;
    const double cz = p[0] * y - p[1] * x;
    const double rx = p[3] * x + w * p[0] + cx;
    const double ry = p[3] * y + w * p[1] + cy;
    const double rz = p[3] * z + w * p[2] + cz;
    const double rw = p[3] * w - p[0] * x - p[1] * y - p[2] * z;
    const double m = std::sqrt(rx * rx + ry * ry + rz * rz + rw * rw);
    std::memcpy(&bits, &m, sizeof bits);
    bad |= static_cast<uint64_t>((bits & kExp) == kExp) | static_cast<uint64_t>(m == 0.0);
    o[0] = rx / m;
    o[1] = ry / m;
    o[2] = rz / m;
    o[3] = rw / m;
  }
  return bad == 0;
}

// Quaternion of a proper rotation matrix (row-major), SciPy's from_matrix for a matrix
// that passes its checks as orthogonal: the branch of the largest of m00, m11, m22 and
// the trace, then normalised. Returns false where SciPy's own checks or a near tie
// between branches (whose choice fixes the sign of the result) could decide otherwise:
// a matrix that is not orthogonal to 1e-13 or not right-handed, or two branch values
// within 1e-12 of each other.
inline bool from_matrix(const double* m, double* out) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const double g = m[3 * i] * m[3 * j] + m[3 * i + 1] * m[3 * j + 1] +
                       m[3 * i + 2] * m[3 * j + 2];
      if (!(std::fabs(g - (i == j ? 1.0 : 0.0)) <= 1e-13)) return false;
    }
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  if (!(det > 0.5)) return false;
  const double trace = m[0] + m[4] + m[8];
  const double decision[4] = {m[0], m[4], m[8], trace};
  int choice = 0;
  for (int k = 1; k < 4; ++k)
    if (decision[k] > decision[choice]) choice = k;
  for (int k = 0; k < 4; ++k)
    if (k != choice && decision[choice] - decision[k] <= 1e-12) return false;
  double q[4];
  if (choice == 3) {
    q[0] = m[7] - m[5];
    q[1] = m[2] - m[6];
    q[2] = m[3] - m[1];
    q[3] = 1 + trace;
  } else {
    const int i = choice, j = (i + 1) % 3, k = (j + 1) % 3;
    q[i] = 1 - trace + 2 * m[4 * i];
    q[j] = m[3 * j + i] + m[3 * i + j];
    q[k] = m[3 * k + i] + m[3 * i + k];
    q[3] = m[3 * k + j] - m[3 * j + k];
  }
  return normalize(q, out);
}

}  // namespace kt::rot
