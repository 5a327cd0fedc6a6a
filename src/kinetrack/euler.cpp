// Euler angles from quaternions: SciPy, NumPy and PyTorch forms.
#include "kinetrack.h"

// Declares three Python-callable functions that take one quaternion argument each. Every body only
// passes the function's own name to kt::not_built; no angle is computed here, and the formulas of
// kernels/euler.h are not used.
KT_FUNCTION(euler_from_quaternion, "\n    Convert a quaternion into euler angles (roll, pitch, yaw)\n    roll is rotation around x in radians (counterclockwise)\n    pitch is rotation around y in radians (counterclockwise)\n    yaw is rotation around z in radians (counterclockwise)\n    ", {"quat_angle"}) {
  kt::not_built("euler_from_quaternion");
}

KT_FUNCTION(quatToEuler, nullptr, {"quat"}) {
  kt::not_built("quatToEuler");
}

KT_FUNCTION(imu_quat_to_euler, "\n    将 IMU 四元数转换为欧拉角 (roll, pitch, yaw)\n    参数:\n        quat: array-like, [w, x, y, z]\n    返回:\n        (roll, pitch, yaw)，单位为弧度\n    ", {"quat"}) {
  kt::not_built("imu_quat_to_euler");
}
