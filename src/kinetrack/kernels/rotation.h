// Rotation kernels on scalar-last quaternions [x, y, z, w], following the formulas of
// SciPy's Rotation (normalise on construction, Hamilton composition, apply through the
// rotation matrix, extrinsic "xyz" Euler angles). Plain C++: no Python, no NumPy.
// Callers compare against SciPy within a few ulp and leave singular inputs to SciPy.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kt::rot {

// q / |q|; false for a zero norm (SciPy raises there).
inline bool normalize(const double* q, double* out) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (n == 0.0 || !std::isfinite(n)) return false;
  for (int i = 0; i < 4; ++i) out[i] = q[i] / n;
  return true;
}

inline void inv(const double* q, double* out) {
  out[0] = -q[0];
  out[1] = -q[1];
  out[2] = -q[2];
  out[3] = q[3];
}

// p * q: q applied first, then p.
inline void compose(const double* p, const double* q, double* out) {
  const double cx = p[1] * q[2] - p[2] * q[1];
  const double cy = p[2] * q[0] - p[0] * q[2];
  const double cz = p[0] * q[1] - p[1] * q[0];
  const double x = p[3] * q[0] + q[3] * p[0] + cx;
  const double y = p[3] * q[1] + q[3] * p[1] + cy;
  const double z = p[3] * q[2] + q[3] * p[2] + cz;
  const double w = p[3] * q[3] - p[0] * q[0] - p[1] * q[1] - p[2] * q[2];
  out[0] = x;
  out[1] = y;
  out[2] = z;
  out[3] = w;
}

// Row-major 3x3 matrix of a unit quaternion.
inline void as_matrix(const double* q, double* m) {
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

inline void mat_vec(const double* m, const double* v, double* out) {
  const double a = m[0] * v[0] + m[1] * v[1] + m[2] * v[2];
  const double b = m[3] * v[0] + m[4] * v[1] + m[5] * v[2];
  const double c = m[6] * v[0] + m[7] * v[1] + m[8] * v[2];
  out[0] = a;
  out[1] = b;
  out[2] = c;
}

inline void apply(const double* q, const double* v, double* out) {
  double m[9];
  as_matrix(q, m);
  mat_vec(m, v, out);
}

// Rotation about one axis (0 x, 1 y, 2 z) by `angle`.
inline void elementary(int axis, double angle, double* out) {
  out[0] = out[1] = out[2] = 0.0;
  out[3] = std::cos(angle / 2.0);
  out[axis] = std::sin(angle / 2.0);
}

// Extrinsic "xyz": x first, then y, then z about the fixed axes.
inline void from_euler_xyz(const double* angles, double* out) {
  double q[4], e[4], t[4];
  elementary(0, angles[0], q);
  elementary(1, angles[1], e);
  compose(e, q, t);
  elementary(2, angles[2], e);
  compose(e, t, out);
}

// Extrinsic "xyz" angles [roll, pitch, yaw] of a unit quaternion. Returns false near
// gimbal lock, where SciPy warns and picks angles by convention: leave that to SciPy.
inline bool as_euler_xyz(const double* q, double* angles) {
  constexpr double kPi = 3.14159265358979323846;
  // axes i=0, j=1, k=2, not symmetric; sign = (i-j)(j-k)(k-i)/2 = 1
  const double a = q[3] - q[1];
  const double b = q[0] + q[2];
  const double c = q[1] + q[3];
  const double d = q[2] - q[0];
  const double half_sum = std::atan2(b, a);
  const double half_diff = std::atan2(d, c);
  double mid = 2 * std::atan2(std::hypot(c, d), std::hypot(a, b));
  // keep clear of SciPy's 1e-7 singularity bands
  if (std::fabs(mid) <= 1e-6 || std::fabs(mid - kPi) <= 1e-6) return false;
  double first = half_sum - half_diff;
  double third = half_sum + half_diff;
  mid -= kPi / 2;
  const double r[3] = {first, mid, third};
  for (int i = 0; i < 3; ++i) {
    // (x + pi) % (2 pi) - pi with NumPy's floored modulo
    const double m = 2 * kPi;
    double v = r[i] + kPi;
    double mod = std::fmod(v, m);
    if (mod != 0.0) {
      if ((mod < 0) != (m < 0)) mod += m;
    } else {
      mod = std::copysign(0.0, m);
    }
    angles[i] = mod - kPi;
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

}  // namespace kt::rot
