// Frame subtraction and the pelvis-to-torso conversions.
#include "kinetrack.h"

KT_FUNCTION(subtract_frame_transforms, "\n    Compute frame 2 relative to frame 1 given their poses in frame 0.\n    ", {"t01"}, {"q01"}, {"t02", kt::d_none}, {"q02", kt::d_none}) {
  kt::not_built("subtract_frame_transforms");
}

KT_FUNCTION(subtract_frame_transforms_r, "\n    T12 = T01^-1 * T02, computed with scipy Rotation.\n    t01: (N, 3), q01: (N, 4) [x, y, z, w]\n    t02: (N, 3), q02: (N, 4) [x, y, z, w], optional\n    returns t12: (N, 3), q12: (N, 4)\n    ", {"t01"}, {"q01"}, {"t02", kt::d_none}, {"q02", kt::d_none}) {
  kt::not_built("subtract_frame_transforms_r");
}

KT_FUNCTION(pelvis_to_torso_quat, "\n    imu_quat: 机器人底层状态 (low state) 中的 IMU 四元数 [w, x, y, z]\n    waist_pitch_angle: 当前腰部关节角度 (弧度)\n    返回: torso link 相对于世界坐标系的姿态\n    ", {"imu_quat"}, {"waist_pitch_angle"}) {
  kt::not_built("pelvis_to_torso_quat");
}

KT_FUNCTION(pelvis_to_torso_pose, "\n    pos_pelvis: (3,) pelvis 在世界坐标系下的位置\n    q_pelvis: pelvis 在世界坐标系下的姿态 [w, x, y, z]\n    waist_pitch_angle: 腰部关节角度 (弧度)\n    pelvis_to_torso_offset: pelvis 到 torso 的固定偏移 [x, y, z]，取自机器人描述文件中的关节原点\n    ", {"pos_pelvis"}, {"q_pelvis"}, {"waist_pitch_angle"}, {"pelvis_to_torso_offset"}) {
  kt::not_built("pelvis_to_torso_pose");
}
