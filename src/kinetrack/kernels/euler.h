// Roll, pitch and yaw of a scalar-first quaternion [w, x, y, z] by the closed formulas,
// operation by operation as the NumPy form evaluates them. Plain C++: no Python, no NumPy.
#pragma once

#include <cmath>

namespace kt::euler {

constexpr double kPi = 3.14159265358979323846;

// Every component zero or of magnitude within [1e-50, 1e50]: each product, sum and angle
// of the formulas is then finite and either exactly zero or normal, so no floating-point
// condition beyond inexact arises and NumPy's error state has nothing to report.
inline bool formula_safe(const double* q) {
  for (int i = 0; i < 4; ++i) {
    const double a = std::fabs(q[i]);
    if (!(a == 0.0 || (a >= 1e-50 && a <= 1e50))) return false;
  }
  return true;
}

// The integer constants 2 and 1 of the formulas act as the doubles 2.0 and 1.0. The
// transcendental steps are the caller's (NumPy's own routines where they differ from the C
// library): `atan2_pair(y, x, out)` gives atan2(y[i], x[i]) for the roll and yaw terms
// together, `asin(x)` the pitch.
template <class Atan2Pair, class Asin>
inline void quat_to_euler(const double* q, double* out, Atan2Pair&& atan2_pair, Asin&& asin) {
  const double qw = q[0], qx = q[1], qy = q[2], qz = q[3];
  const double sinr_cosp = 2.0 * (qw * qx + qy * qz);
  const double cosr_cosp = 1.0 - 2.0 * (qx * qx + qy * qy);
  const double sinp = 2.0 * (qw * qy - qz * qx);
  const double siny_cosp = 2.0 * (qw * qz + qx * qy);
  const double cosy_cosp = 1.0 - 2.0 * (qy * qy + qz * qz);
  const double y[2] = {sinr_cosp, siny_cosp};
  const double x[2] = {cosr_cosp, cosy_cosp};
  double roll_yaw[2];
  atan2_pair(y, x, roll_yaw);
  out[0] = roll_yaw[0];
  out[1] = std::fabs(sinp) >= 1.0 ? std::copysign(kPi / 2, sinp) : asin(sinp);
  out[2] = roll_yaw[1];
}

}  // namespace kt::euler
