// Quaternion algebra on scalar-first quaternions [w, x, y, z], operation for operation
// as NumPy evaluates the module's formulas, so float64 results are bit-identical:
// products before sums, sums and differences left to right, the operand written first
// on the left, and NumPy's sum over a short last axis, which starts from +0.0 and adds
// the entries in order. Plain C++: no Python, no NumPy. Compile without floating-point
// contraction.
//
// Every kernel writes `n` rows to the contiguous `out` and returns false if it produced
// a NaN (the caller then leaves the case to NumPy, whose NaN payloads and warnings are
// the reference). Without an invalid-operation exception, which the caller watches for,
// a NaN can only come from a NaN argument, and the first entry of every row of these
// formulas depends on every component they read: testing it is enough.
#pragma once

#include <cstddef>

namespace kt::kern {

// Rows of doubles in memory: entry k of row r at base + r * rs + k * cs (bytes). A row
// stride of 0 repeats one row (broadcasting).
struct Rows {
  const char* base;
  std::ptrdiff_t rs, cs;
  double operator()(std::ptrdiff_t r, int k) const {
    return *reinterpret_cast<const double*>(base + r * rs + k * cs);
  }
};

// a - b and -b, row by row, without a temporary.
struct Difference {
  Rows a, b;
  double operator()(std::ptrdiff_t r, int k) const { return a(r, k) - b(r, k); }
};
struct Negation {
  Rows b;
  double operator()(std::ptrdiff_t r, int k) const { return -b(r, k); }
};

inline bool is_nan(double x) { return x != x; }

// np.sum(q * q, axis=-1) for one quaternion, in NumPy's order: from +0.0, left to right.
inline double sum_sq4(double a, double b, double c, double d) {
  double s = 0.0;
  s += a * a;
  s += b * b;
  s += c * c;
  s += d * d;
  return s;
}

// q with entries 1.. of each row negated (the in-place multiplication by -1 equals
// negation for every number but NaN, which the caller leaves to NumPy).
inline bool conjugate(const Rows& q, std::ptrdiff_t n, int k, double* out) {
  bool nan = false;
  for (std::ptrdiff_t r = 0; r < n; ++r) {
    double* o = out + r * k;
    o[0] = q(r, 0);
    nan |= is_nan(o[0]);
    for (int j = 1; j < k; ++j) {
      o[j] = -q(r, j);
      nan |= is_nan(o[j]);
    }
  }
  return !nan;
}

// conj(q) / max(sum(q ** 2), eps), the maximum NaN-propagating as NumPy's.
inline bool inverse(const Rows& q, std::ptrdiff_t n, double eps, double* out) {
  bool nan = false;
  for (std::ptrdiff_t r = 0; r < n; ++r) {
    const double w = q(r, 0), x = q(r, 1), y = q(r, 2), z = q(r, 3);
    const double s = sum_sq4(w, x, y, z);
    const double d = (s >= eps || is_nan(s)) ? s : eps;
    double* o = out + 4 * r;
    o[0] = w / d;
    o[1] = -x / d;
    o[2] = -y / d;
    o[3] = -z / d;
    nan |= is_nan(o[0]);
  }
  return !nan;
}

// Hamilton product a b, sixteen multiplications.
inline bool product(const Rows& a, const Rows& b, std::ptrdiff_t n, double* out) {
  bool nan = false;
  for (std::ptrdiff_t r = 0; r < n; ++r) {
    const double w1 = a(r, 0), x1 = a(r, 1), y1 = a(r, 2), z1 = a(r, 3);
    const double w2 = b(r, 0), x2 = b(r, 1), y2 = b(r, 2), z2 = b(r, 3);
    double* o = out + 4 * r;
    o[0] = w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2;
    o[1] = w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2;
    o[2] = w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2;
    o[3] = w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2;
    nan |= is_nan(o[0]);
  }
  return !nan;
}

// The same product in nine multiplications.
inline bool product_e(const Rows& a, const Rows& b, std::ptrdiff_t n, double* out) {
  bool nan = false;
  for (std::ptrdiff_t r = 0; r < n; ++r) {
    const double w1 = a(r, 0), x1 = a(r, 1), y1 = a(r, 2), z1 = a(r, 3);
    const double w2 = b(r, 0), x2 = b(r, 1), y2 = b(r, 2), z2 = b(r, 3);
    const double ww = (z1 + x1) * (x2 + y2);
    const double yy = (w1 - y1) * (w2 + z2);
    const double zz = (w1 + y1) * (w2 - z2);
    const double xx = ww + yy + zz;
    const double qq = 0.5 * (xx + (z1 - x1) * (x2 - y2));
    double* o = out + 4 * r;
    o[0] = qq - ww + (z1 - y1) * (y2 - z2);
    o[1] = qq - xx + (x1 + w1) * (x2 + w2);
    o[2] = qq - yy + (w1 - x1) * (y2 + z2);
    o[3] = qq - zz + (z1 + y1) * (w2 - x2);
    nan |= is_nan(o[0]);
  }
  return !nan;
}

// a x b in NumPy's order: (a1 b2 - a2 b1, a2 b0 - a0 b2, a0 b1 - a1 b0).
inline void cross(const double* a, const double* b, double* c) {
  c[0] = a[1] * b[2] - a[2] * b[1];
  c[1] = a[2] * b[0] - a[0] * b[2];
  c[2] = a[0] * b[1] - a[1] * b[0];
}

// v + w t + u x t with t = 2 (u x v), u the vector part of q.
template <class Q, class V>
inline bool rotate(const Q& q, const V& v, std::ptrdiff_t n, double* out) {
  bool nan = false;
  for (std::ptrdiff_t r = 0; r < n; ++r) {
    const double w = q(r, 0);
    const double u[3] = {q(r, 1), q(r, 2), q(r, 3)};
    const double x[3] = {v(r, 0), v(r, 1), v(r, 2)};
    double c[3], t[3], d[3];
    cross(u, x, c);
    for (int j = 0; j < 3; ++j) t[j] = 2.0 * c[j];
    cross(u, t, d);
    double* o = out + 3 * r;
    for (int j = 0; j < 3; ++j) o[j] = x[j] + w * t[j] + d[j];
    nan |= is_nan(o[0]);
  }
  return !nan;
}

}  // namespace kt::kern
