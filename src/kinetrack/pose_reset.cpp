// Pose resets to a new zero frame.
#include "kinetrack.h"

namespace {

constexpr const char* kKeepRpDoc =
    "\n    只重置 yaw，保留当前的 roll 和 pitch。\n    ";

}  // namespace

KT_FUNCTION(reset_pose_yaw_only, "\n    将 odom 坐标系下的位姿转换到以 (p_offset, q_offset) 为新零点的坐标系中，只考虑 yaw 旋转。\n    ", {"p_odom"}, {"q_odom"}, {"p_offset"}, {"q_offset"}) {
  kt::not_built("reset_pose_yaw_only");
}

KT_FUNCTION(reset_pose_yaw_only_keep_rp, kKeepRpDoc, {"p_odom"}, {"q_odom"}, {"p_offset"}, {"q_offset"}) {
  kt::not_built("reset_pose_yaw_only_keep_rp");
}

KT_FUNCTION(reset_quat_yaw_only_keep_rp, kKeepRpDoc, {"q_odom"}, {"q_offset"}) {
  kt::not_built("reset_quat_yaw_only_keep_rp");
}

KT_FUNCTION(reset_pose, "\n    参数:\n        p_odom: (3,) odom 坐标系下的当前位置\n        q_odom: (4,) odom 坐标系下的当前四元数 [w, x, y, z]\n        p_offset: (3,) 重置时刻 odom 坐标系下的位置\n        q_offset: (4,) 重置时刻 odom 坐标系下的四元数 [w, x, y, z]\n    返回:\n        p_new: (3,) 新零点坐标系下的位置\n        q_new: (4,) 新零点坐标系下的四元数 [w, x, y, z]\n    ", {"p_odom"}, {"q_odom"}, {"p_offset"}, {"q_offset"}) {
  kt::not_built("reset_pose");
}
