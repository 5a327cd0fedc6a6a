// Pose resets to a new zero frame on SciPy's formulas (kernels/rotation.h).
// Quaternions in and out are scalar-first [w, x, y, z]. Plain C++.
//
// Each kernel returns false, having written nothing, where SciPy or NumPy would raise or warn
// (zero norm, gimbal lock) or where a value outside the tame range could let NumPy's error
// state see an overflow or underflow; the caller then takes the generic path.
#pragma once

#include <cmath>

#include "rotation.h"

namespace kt::pose {

// Zero, or finite with magnitude within [lo, hi]: products of two such values (lo = 1e-100)
// are normal, so a matrix-vector product over them raises no floating-point condition.
inline bool tame(double v, double lo, double hi) {
  const double a = std::fabs(v);
  return a == 0.0 || (a >= lo && a <= hi);
}

// [w, x, y, z] -> unit [x, y, z, w]; false for a quaternion outside the tame range or of
// zero norm.
inline bool unit_xyzw(const double* wxyz, double* out) {
  const double q[4] = {wxyz[1], wxyz[2], wxyz[3], wxyz[0]};
  for (double v : q)
    if (!tame(v, 1e-50, 1e50)) return false;
  return rot::normalize(q, out);
}

inline void to_wxyz(const double* xyzw, double* out) {
  out[0] = xyzw[3];
  out[1] = xyzw[0];
  out[2] = xyzw[1];
  out[3] = xyzw[2];
}

// p_odom - p_offset, for positions whose difference stays tame.
inline bool displacement(const double* p_odom, const double* p_offset, double* d) {
  for (int i = 0; i < 3; ++i) {
    if (!tame(p_odom[i], 0.0, 1e100) || !tame(p_offset[i], 0.0, 1e100)) return false;
    d[i] = p_odom[i] - p_offset[i];
    if (!tame(d[i], 1e-100, 2e100)) return false;
  }
  return true;
}

// The rotation `q_inv` (already inverted) applied to d through its matrix; `matvec` is the
// matrix-vector product SciPy's apply performs (NumPy's matmul).
template <class MatVec>
inline bool apply(const double* q_inv, const double* d, double* out, MatVec matvec) {
  double m[9];
  rot::as_matrix(q_inv, m);
  for (double v : m)
    if (!tame(v, 1e-100, 2.0)) return false;
  matvec(m, d, out);
  return true;
}

template <class MatVec>
inline bool reset_pose(const double* p_odom, const double* q_odom, const double* p_offset,
                       const double* q_offset, double* p_new, double* q_new, MatVec matvec) {
  double off[4], odom[4], d[3];
  if (!unit_xyzw(q_offset, off) || !unit_xyzw(q_odom, odom) ||
      !displacement(p_odom, p_offset, d))
    return false;
  double off_inv[4], rel[4], rel_unit[4], p[3];
  rot::inv(off, off_inv);
  if (!apply(off_inv, d, p, matvec)) return false;
  rot::product(off_inv, odom, rel);
  if (!rot::normalize(rel, rel_unit)) return false;  // the product is renormalised
  p_new[0] = p[0];
  p_new[1] = p[1];
  p_new[2] = p[2];
  to_wxyz(rel_unit, q_new);
  return true;
}

template <class MatVec>
inline bool reset_pose_yaw_only(const double* p_odom, const double* q_odom,
                                const double* p_offset, const double* q_offset, double* p_new,
                                double* q_new, MatVec matvec) {
  double odom[4], off[4], d[3], e_odom[3], e_off[3];
  if (!unit_xyzw(q_odom, odom) || !unit_xyzw(q_offset, off) ||
      !rot::as_euler_xyz(odom, e_odom) || !rot::as_euler_xyz(off, e_off) ||
      !displacement(p_odom, p_offset, d))
    return false;
  const double yaw_new = e_odom[2] - e_off[2];  // not wrapped
  double q[4], yaw_off[4], yaw_off_inv[4], p[3];
  rot::elementary(2, yaw_new, q);
  rot::elementary(2, e_off[2], yaw_off);
  rot::inv(yaw_off, yaw_off_inv);
  if (!apply(yaw_off_inv, d, p, matvec)) return false;
  p_new[0] = p[0];
  p_new[1] = p[1];
  p_new[2] = p[2];
  to_wxyz(q, q_new);
  return true;
}

// The orientation of the keep-roll-pitch resets (scalar-last) and the offset heading.
inline bool keep_rp_quat(const double* q_odom, const double* q_offset, double* q,
                         double* yaw_offset) {
  double odom[4], off[4], e_odom[3], e_off[3];
  if (!unit_xyzw(q_odom, odom) || !rot::as_euler_xyz(odom, e_odom) ||
      !unit_xyzw(q_offset, off) || !rot::as_euler_xyz(off, e_off))
    return false;
  const double angles[3] = {e_odom[0], e_odom[1], e_odom[2] - e_off[2]};
  rot::from_euler_xyz(angles, q);
  *yaw_offset = e_off[2];
  return true;
}

inline bool reset_quat_yaw_only_keep_rp(const double* q_odom, const double* q_offset,
                                        double* q_new) {
  double q[4], yaw_offset;
  if (!keep_rp_quat(q_odom, q_offset, q, &yaw_offset)) return false;
  to_wxyz(q, q_new);
  return true;
}

template <class MatVec>
inline bool reset_pose_yaw_only_keep_rp(const double* p_odom, const double* q_odom,
                                        const double* p_offset, const double* q_offset,
                                        double* p_new, double* q_new, MatVec matvec) {
  double q[4], yaw_offset, d[3];
  if (!keep_rp_quat(q_odom, q_offset, q, &yaw_offset) || !displacement(p_odom, p_offset, d))
    return false;
  double yaw_off[4], yaw_off_inv[4], p[3];
  rot::elementary(2, yaw_offset, yaw_off);
  rot::inv(yaw_off, yaw_off_inv);
  if (!apply(yaw_off_inv, d, p, matvec)) return false;
  p_new[0] = p[0];
  p_new[1] = p[1];
  p_new[2] = p_odom[2];  // the height is the current odometry height itself
  to_wxyz(q, q_new);
  return true;
}

}  // namespace kt::pose
