// Rotation matrices and inverse rotation of vectors.
#include "kinetrack.h"

// Declares four rotation functions by name, docstring and parameter groups, each body passing its
// own name to kt::not_built. Quaternion layout differs between the docstrings: matrix_from_quat_r
// and quat_rotate_inverse_np take the scalar last, matrix_from_quat and world_to_body_vel take it
// first.
KT_FUNCTION(matrix_from_quat_r, "\n    Convert a quaternion [x, y, z, w] of shape (4,) to a rotation matrix of shape (3, 3).\n    ", {"quat"}) {
  kt::not_built("matrix_from_quat_r");
}

KT_FUNCTION(matrix_from_quat, "\n    Convert rotations given as quaternions (w, x, y, z) to rotation matrices, using NumPy.\n    quaternions: (..., 4)\n    returns: (..., 3, 3)\n    ", {"quaternions"}) {
  kt::not_built("matrix_from_quat");
}

KT_FUNCTION(world_to_body_vel, "\n    lin_vel_w: (3,) linear velocity in the world frame\n    quat: (4,) body orientation [w, x, y, z]\n    returns: (3,) linear velocity in the body frame\n    ", {"lin_vel_w"}, {"quat"}) {
  kt::not_built("world_to_body_vel");
}

KT_FUNCTION(quat_rotate_inverse_np, "\n    q: (N, 4) quaternions [x, y, z, w]\n    v: (N, 3) vectors\n    returns: (N, 3), v rotated by the inverse (conjugate) of q\n    ", {"q"}, {"v"}) {
  kt::not_built("quat_rotate_inverse_np");
}
