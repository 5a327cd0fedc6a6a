// The robot's per-joint constants, joint and body name lists and recording positions,
// as Wbt_env carries them, and the two steps of its construction that store them on the
// instance (robot_tables.cpp).
//
// Numbers keep the kind of their literal: an integer literal becomes a Python int in
// the lists, a decimal literal a Python float (the arrays made from the lists are float
// either way).
#pragma once

#include <cstddef>

#include "kt.h"

namespace kinetrack::robot {

struct Num {
  double value;
  bool integer;
  constexpr Num(int i) : value(i), integer(true) {}
  constexpr Num(double d) : value(d), integer(false) {}
};

// clang-format off
constexpr std::size_t kJoints = 29;

// Sequential joint order: left leg, right leg, waist, left arm, right arm.
constexpr const char* kSequentialJoints[kJoints] = {
    "left_hip_pitch_joint",      "left_hip_roll_joint",        "left_hip_yaw_joint",
    "left_knee_joint",           "left_ankle_pitch_joint",     "left_ankle_roll_joint",
    "right_hip_pitch_joint",     "right_hip_roll_joint",       "right_hip_yaw_joint",
    "right_knee_joint",          "right_ankle_pitch_joint",    "right_ankle_roll_joint",
    "waist_yaw_joint",           "waist_roll_joint",           "waist_pitch_joint",
    "left_shoulder_pitch_joint", "left_shoulder_roll_joint",   "left_shoulder_yaw_joint",
    "left_elbow_joint",          "left_wrist_roll_joint",      "left_wrist_pitch_joint",
    "left_wrist_yaw_joint",      "right_shoulder_pitch_joint", "right_shoulder_roll_joint",
    "right_shoulder_yaw_joint",  "right_elbow_joint",          "right_wrist_roll_joint",
    "right_wrist_pitch_joint",   "right_wrist_yaw_joint",
};

// Interleaved joint order: level by level, left, right, then the waist where it has a
// joint at that level.
constexpr const char* kInterleavedJoints[kJoints] = {
    "left_hip_pitch_joint",      "right_hip_pitch_joint",     "waist_yaw_joint",
    "left_hip_roll_joint",       "right_hip_roll_joint",      "waist_roll_joint",
    "left_hip_yaw_joint",        "right_hip_yaw_joint",       "waist_pitch_joint",
    "left_knee_joint",           "right_knee_joint",          "left_shoulder_pitch_joint",
    "right_shoulder_pitch_joint", "left_ankle_pitch_joint",   "right_ankle_pitch_joint",
    "left_shoulder_roll_joint",  "right_shoulder_roll_joint", "left_ankle_roll_joint",
    "right_ankle_roll_joint",    "left_shoulder_yaw_joint",   "right_shoulder_yaw_joint",
    "left_elbow_joint",          "right_elbow_joint",         "left_wrist_roll_joint",
    "right_wrist_roll_joint",    "left_wrist_pitch_joint",    "right_wrist_pitch_joint",
    "left_wrist_yaw_joint",      "right_wrist_yaw_joint",
};

// Per-joint constants by list position. The waist and wrist positions carry the values
// of the catalogue rows in yaw, pitch, roll order, and positions 5 and 12 carry bounds
// that differ from the catalogue's limits: both as the controller was tuned.
struct JointConstants {
  Num default_pos, kp, kd, action_min, action_max;
};
constexpr JointConstants kJointConstants[kJoints] = {
    //  default   kp          kd          action_min  action_max
    {-0.312, 120,       5,         -2.704,  2.556},   //  0 left_hip_pitch
    {0.0,    120,       5,         -0.235,  2.906},   //  1 left_hip_roll
    {0.0,    120,       5,         -1.684,  3.43},    //  2 left_hip_yaw
    {0.669,  150,       5,         0.0,     2.4073},  //  3 left_knee
    {-0.363, 40,        2,         -0.803,  0.453},   //  4 left_ankle_pitch
    {0.0,    40,        2,         -0.262,  0.262},   //  5 left_ankle_roll
    {-0.312, 120,       5,         -2.704,  2.556},   //  6 right_hip_pitch
    {0.0,    120,       5,         -2.906,  0.235},   //  7 right_hip_roll
    {0.0,    120,       5,         -3.43,   1.684},   //  8 right_hip_yaw
    {0.669,  150,       5,         0.0,     2.4073},  //  9 right_knee
    {-0.363, 40,        2,         -0.803,  0.453},   // 10 right_ankle_pitch
    {0.0,    40,        2,         -0.2625, 0.2625},  // 11 right_ankle_roll
    {0.0,    40.179237, 2.5578897, -3.43,   2.382},   // 12 waist_yaw
    {0.0,    200,       2,         -0.314,  0.314},   // 13 waist_roll
    {0.0,    200,       2,         -0.488,  0.488},   // 14 waist_pitch
    {0.2,    40,        1,         -3.08,   2.04},    // 15 left_shoulder_pitch
    {0.2,    40,        1,         -0.061,  2.993},   // 16 left_shoulder_roll
    {0.0,    40,        1,         -2.556,  2.556},   // 17 left_shoulder_yaw
    {-0.3,   40,        1,         -2.3556, 0.0},     // 18 left_elbow
    {0.0,    20,        1,         -2.556,  2.556},   // 19 left_wrist_roll
    {0.0,    20,        1,         -0.558,  0.558},   // 20 left_wrist_pitch
    {0.0,    40,        1,         -1.571,  0.724},   // 21 left_wrist_yaw
    {0.2,    40,        1,         -3.08,   2.04},    // 22 right_shoulder_pitch
    {-0.2,   40,        1,         -2.993,  0.061},   // 23 right_shoulder_roll
    {0.0,    40,        1,         -2.556,  2.556},   // 24 right_shoulder_yaw
    {-0.3,   40,        1,         -2.3556, 0.0},     // 25 right_elbow
    {0.0,    20,        1,         -2.556,  2.556},   // 26 right_wrist_roll
    {0.0,    20,        1,         -0.558,  0.558},   // 27 right_wrist_pitch
    {0.0,    40,        1,         -0.724,  1.571},   // 28 right_wrist_yaw
};
constexpr Num kActionScale = 0.25;
constexpr Num kDefaultJointVel = 0.0;

// Effort limits in the interleaved joint order (the construction reorders them).
constexpr Num kEffortLimitInterleaved[kJoints] = {
    88.0, 88.0, 88.0, 139.0, 139.0, 50.0, 88.0, 88.0, 50.0, 139.0,
    139.0, 25.0, 25.0, 50.0, 50.0, 25.0, 25.0, 50.0, 50.0, 25.0,
    25.0, 25.0, 25.0, 25.0, 25.0, 5.0, 5.0, 5.0, 5.0,
};

// Bodies in the robot's order, "world" first, with the pelvis contour, the torso IMU
// frame and both hands.
constexpr const char* kBodies[] = {
    "world",                    "pelvis",                   "left_hip_pitch_link",
    "left_hip_roll_link",       "left_hip_yaw_link",        "left_knee_link",
    "left_ankle_pitch_link",    "left_ankle_roll_link",     "pelvis_contour_link",
    "right_hip_pitch_link",     "right_hip_roll_link",      "right_hip_yaw_link",
    "right_knee_link",          "right_ankle_pitch_link",   "right_ankle_roll_link",
    "waist_yaw_link",           "waist_roll_link",          "torso_link",
    "imu_in_torso",             "left_shoulder_pitch_link", "left_shoulder_roll_link",
    "left_shoulder_yaw_link",   "left_elbow_link",          "left_wrist_roll_link",
    "left_wrist_pitch_link",    "left_wrist_yaw_link",      "left_rubber_hand",
    "right_shoulder_pitch_link", "right_shoulder_roll_link", "right_shoulder_yaw_link",
    "right_elbow_link",         "right_wrist_roll_link",    "right_wrist_pitch_link",
    "right_wrist_yaw_link",     "right_rubber_hand",
};

// The same order without the four extra bodies.
constexpr const char* kBodiesE[] = {
    "world",                    "pelvis",                   "left_hip_pitch_link",
    "left_hip_roll_link",       "left_hip_yaw_link",        "left_knee_link",
    "left_ankle_pitch_link",    "left_ankle_roll_link",     "right_hip_pitch_link",
    "right_hip_roll_link",      "right_hip_yaw_link",       "right_knee_link",
    "right_ankle_pitch_link",   "right_ankle_roll_link",    "waist_yaw_link",
    "waist_roll_link",          "torso_link",               "left_shoulder_pitch_link",
    "left_shoulder_roll_link",  "left_shoulder_yaw_link",   "left_elbow_link",
    "left_wrist_roll_link",     "left_wrist_pitch_link",    "left_wrist_yaw_link",
    "right_shoulder_pitch_link", "right_shoulder_roll_link", "right_shoulder_yaw_link",
    "right_elbow_link",         "right_wrist_roll_link",    "right_wrist_pitch_link",
    "right_wrist_yaw_link",
};

// "pelvis", then the body each interleaved-order joint moves.
constexpr const char* kTargetBodies[] = {
    "pelvis",                   "left_hip_pitch_link",      "right_hip_pitch_link",
    "waist_yaw_link",           "left_hip_roll_link",       "right_hip_roll_link",
    "waist_roll_link",          "left_hip_yaw_link",        "right_hip_yaw_link",
    "torso_link",               "left_knee_link",           "right_knee_link",
    "left_shoulder_pitch_link", "right_shoulder_pitch_link", "left_ankle_pitch_link",
    "right_ankle_pitch_link",   "left_shoulder_roll_link",  "right_shoulder_roll_link",
    "left_ankle_roll_link",     "right_ankle_roll_link",    "left_shoulder_yaw_link",
    "right_shoulder_yaw_link",  "left_elbow_link",          "right_elbow_link",
    "left_wrist_roll_link",     "right_wrist_roll_link",    "left_wrist_pitch_link",
    "right_wrist_pitch_link",   "left_wrist_yaw_link",      "right_wrist_yaw_link",
};

// Positions on a recording's body axis of the tracked bodies, the anchor's position
// among them, and the robot-side anchor in kBodiesE.
constexpr int kBodyIndex[] = {0, 2, 4, 6, 8, 10, 12, 15, 17, 19, 22, 24, 26, 29};
constexpr int kMotionAnchorBodyIndex[] = {7};
constexpr int kRobotAnchorBodyIndex[] = {16};

constexpr int kSimDecimation = 4;
constexpr double kSimDt = 0.005;

// clang-format on

static_assert(sizeof(kBodies) / sizeof(*kBodies) == 35);
static_assert(sizeof(kBodiesE) / sizeof(*kBodiesE) == 31);
static_assert(sizeof(kTargetBodies) / sizeof(*kTargetBodies) == 30);
static_assert(sizeof(kBodyIndex) / sizeof(*kBodyIndex) == 14);

// The lists, up to the time steps (before the constructor's arguments are stored), and
// then the arrays made from them (after).
void store_robot_lists(PyObject* globals, PyObject* self);
void store_robot_arrays(PyObject* globals, PyObject* self);

}  // namespace kinetrack::robot
