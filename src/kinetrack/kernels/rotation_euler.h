// Extrinsic "xyz" Euler angles of a unit scalar-last quaternion [x, y, z, w] as SciPy's
// compiled Rotation backend computes them: the C library's atan2 and hypot, and angles
// brought back into [-pi, pi] by one turn (not by a floored modulo). Plain C++.
#pragma once

#include <cmath>

namespace kt::rot {

// [roll, pitch, yaw]. False near gimbal lock (middle angle within 1e-6 of 0 or pi before
// the shift; SciPy warns within 1e-7 and picks angles by convention): left to SciPy.
inline bool as_euler_xyz_scipy(const double* q, double* angles) {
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

}  // namespace kt::rot
