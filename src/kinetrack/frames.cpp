// Frame subtraction and the pelvis-to-torso conversions.
//
// Generic path: the module's own quaternion functions, NumPy and SciPy through the C
// API, each module-level name looked up when the Python expression would look it up.
#include "kinetrack.h"

namespace {

// Expresses one frame's pose relative to another and derives the torso's pose from the pelvis's,
// making through the C API the calls a Python version would make. Each exported function hands the
// module's globals and its arguments to one generic helper. The two subtraction helpers share
// relative(), while the two torso helpers share xyzw_list() and pitch_rotation() and convert
// between scalar-first quaternions and SciPy's scalar-last ones. The only state kept between calls
// is the cached index integers and the axis string.
PyObject* int_const(int which) {  // 0 to 3
  static PyObject* v[4] = {};
  if (!v[which]) v[which] = kt::pyint(which).release().ptr();
  return v[which];
}

// Created on the first call and kept for the life of the process. Callers get a borrowed pointer
// and must not release it.
PyObject* str_y() {
  static PyObject* s = PyUnicode_InternFromString("y");
  return s;
}

// [q[1], q[2], q[3], q[0]]: scalar-first reordered to scalar-last by indexing.
py::object xyzw_list(PyObject* q) {
  // Indexing runs along the first axis, so q has to be a single quaternion, not a stack; the
  // identity [1, 0, 0, 0] becomes [0, 0, 0, 1].
  py::object x = kt::getitem(q, int_const(1));
  py::object y = kt::getitem(q, int_const(2));
  py::object z = kt::getitem(q, int_const(3));
  py::object w = kt::getitem(q, int_const(0));
  return kt::list({x.ptr(), y.ptr(), z.ptr(), w.ptr()});
}

// t02 - t01, or -t01 without frame 2.
py::object relative(PyObject* t01, PyObject* t02) {
  // Compared by identity with None, so an array argument is never tested for truth.
  if (t02 != Py_None) return kt::steal(PyNumber_Subtract(t02, t01));
  return kt::steal(PyNumber_Negative(t01));
}

py::object subtract_generic(PyObject* globals, PyObject* t01, PyObject* q01, PyObject* t02,
                            PyObject* q02) {
  py::object inv = KT_GLOBAL(globals, "quat_inv");
  py::object q10 = kt::call(inv.ptr(), {q01});
  // Without q02, frame 2 counts as unrotated and the inverse itself is returned as q12.
  py::object q12 = q10;
  if (q02 != Py_None) {
    py::object mul = KT_GLOBAL(globals, "quat_mul");
    q12 = kt::call(mul.ptr(), {q10.ptr(), q02});
  }
  // Looked up before the difference is computed, as Python evaluates a callable before its
  // arguments.
  py::object apply = KT_GLOBAL(globals, "quat_apply");
  py::object rel = relative(t01, t02);
  py::object t12 = kt::call(apply.ptr(), {q10.ptr(), rel.ptr()});
  return kt::tuple({t12.ptr(), q12.ptr()});
}

// R.from_quat(q)
py::object from_quat(PyObject* globals, PyObject* q) {
  py::object R = KT_GLOBAL(globals, "R");
  py::object f = kt::getattr(R.ptr(), KT_NAME("from_quat"));
  return kt::call(f.ptr(), {q});
}

// With q01 a 90 degree yaw, t01 = (1, 0, 0) and t02 = (1, 2, 0), the difference is (0, 2, 0) and
// the inverse rotation turns it into t12 = (2, 0, 0).
py::object subtract_r_generic(PyObject* globals, PyObject* t01, PyObject* q01, PyObject* t02,
                              PyObject* q02) {
  py::object r01 = from_quat(globals, q01);
  py::object r10 = kt::callm(KT_NAME("inv"), {r01.ptr()});
  py::object r12 = r10;
  if (q02 != Py_None) {
    py::object r02 = from_quat(globals, q02);
    // The order is significant: SciPy's product applies the right operand first, so this is the
    // inverse of frame 1 after frame 2.
    r12 = kt::steal(PyNumber_Multiply(r10.ptr(), r02.ptr()));
  }
  py::object t_rel = relative(t01, t02);
  py::object t12 = kt::callm(KT_NAME("apply"), {r10.ptr(), t_rel.ptr()});
  // Scalar-last like the inputs, so nothing is reordered on this path.
  py::object q12 = kt::callm(KT_NAME("as_quat"), {r12.ptr()});
  return kt::tuple({t12.ptr(), q12.ptr()});
}

// R.from_euler("y", angle)
py::object pitch_rotation(PyObject* globals, PyObject* angle) {
  py::object R = KT_GLOBAL(globals, "R");
  py::object f = kt::getattr(R.ptr(), KT_NAME("from_euler"));
  // from_euler reads radians unless told otherwise, so angle must not be in degrees.
  return kt::call(f.ptr(), {str_y(), angle});
}

py::object torso_quat_generic(PyObject* globals, PyObject* imu_quat, PyObject* angle) {
  py::object R = KT_GLOBAL(globals, "R");
  py::object f = kt::getattr(R.ptr(), KT_NAME("from_quat"));
  py::object lst = xyzw_list(imu_quat);
  py::object r_pelvis = kt::call(f.ptr(), {lst.ptr()});
  py::object r_offset = pitch_rotation(globals, angle);
  // The offset stands on the right, so it pitches about the pelvis's own y axis; on the left it
  // would pitch about the world's.
  py::object r_torso = kt::steal(PyNumber_Multiply(r_pelvis.ptr(), r_offset.ptr()));
  py::object q = kt::callm(KT_NAME("as_quat"), {r_torso.ptr()});
  py::object np = KT_GLOBAL(globals, "np");
  py::object array = kt::getattr(np.ptr(), KT_NAME("array"));
  // Back to scalar-first: an identity pelvis with an angle of pi/2 gives about [0, 0.707, 0,
  // 0.707] from SciPy and [0.707, 0, 0.707, 0] here.
  py::object w = kt::getitem(q.ptr(), int_const(3));
  py::object x = kt::getitem(q.ptr(), int_const(0));
  py::object y = kt::getitem(q.ptr(), int_const(1));
  py::object z = kt::getitem(q.ptr(), int_const(2));
  py::object wxyz = kt::list({w.ptr(), x.ptr(), y.ptr(), z.ptr()});
  return kt::call(array.ptr(), {wxyz.ptr()});
}

py::object torso_pose_generic(PyObject* globals, PyObject* pos_pelvis, PyObject* q_pelvis,
                              PyObject* angle, PyObject* offset) {
  py::object R = KT_GLOBAL(globals, "R");
  py::object f = kt::getattr(R.ptr(), KT_NAME("from_quat"));
  py::object lst = xyzw_list(q_pelvis);
  py::object r = kt::call(f.ptr(), {lst.ptr()});
  // Kept apart from r, which is reused below, because it is needed both for the torso orientation
  // and for the offset.
  py::object m_pelvis = kt::callm(KT_NAME("as_matrix"), {r.ptr()});
  r = pitch_rotation(globals, angle);
  py::object m_offset = kt::callm(KT_NAME("as_matrix"), {r.ptr()});
  py::object m_torso = kt::steal(PyNumber_MatrixMultiply(m_pelvis.ptr(), m_offset.ptr()));
  R = KT_GLOBAL(globals, "R");
  py::object from_matrix = kt::getattr(R.ptr(), KT_NAME("from_matrix"));
  r = kt::call(from_matrix.ptr(), {m_torso.ptr()});
  py::object q = kt::callm(KT_NAME("as_quat"), {r.ptr()});
  py::object w = kt::getitem(q.ptr(), int_const(3));
  py::object x = kt::getitem(q.ptr(), int_const(0));
  py::object y = kt::getitem(q.ptr(), int_const(1));
  py::object z = kt::getitem(q.ptr(), int_const(2));
  // Returned as a plain list, whereas torso_quat_generic wraps its result with np.array.
  py::object wxyz = kt::list({w.ptr(), x.ptr(), y.ptr(), z.ptr()});
  // Only the pelvis matrix turns the offset, so the waist angle changes the torso's orientation
  // but not its position.
  py::object moved = kt::steal(PyNumber_MatrixMultiply(m_pelvis.ptr(), offset));
  // Builds a new object, leaving pos_pelvis unmodified; a plain list also works, since moved is a
  // NumPy array and the sum is elementwise.
  py::object pos = kt::steal(PyNumber_Add(pos_pelvis, moved.ptr()));
  return kt::tuple({pos.ptr(), wxyz.ptr()});
}

}  // namespace

// t02 and q02 may be left out independently: a missing t02 puts frame 2 at the origin of frame 0,
// a missing q02 gives it frame 0's orientation.
KT_FUNCTION(subtract_frame_transforms, "\n    Compute frame 2 relative to frame 1 given their poses in frame 0.\n    ", {"t01"}, {"q01"}, {"t02", kt::d_none}, {"q02", kt::d_none}) {
  return subtract_generic(PyModule_GetDict(module), a[0], a[1], a[2], a[3]);
}

KT_FUNCTION(subtract_frame_transforms_r, "\n    T12 = T01^-1 * T02, computed with scipy Rotation.\n    t01: (N, 3), q01: (N, 4) [x, y, z, w]\n    t02: (N, 3), q02: (N, 4) [x, y, z, w], optional\n    returns t12: (N, 3), q12: (N, 4)\n    ", {"t01"}, {"q01"}, {"t02", kt::d_none}, {"q02", kt::d_none}) {
  return subtract_r_generic(PyModule_GetDict(module), a[0], a[1], a[2], a[3]);
}

KT_FUNCTION(pelvis_to_torso_quat, "\n    imu_quat: 机器人底层状态 (low state) 中的 IMU 四元数 [w, x, y, z]\n    waist_pitch_angle: 当前腰部关节角度 (弧度)\n    返回: torso link 相对于世界坐标系的姿态\n    ", {"imu_quat"}, {"waist_pitch_angle"}) {
  return torso_quat_generic(PyModule_GetDict(module), a[0], a[1]);
}

KT_FUNCTION(pelvis_to_torso_pose, "\n    pos_pelvis: (3,) pelvis 在世界坐标系下的位置\n    q_pelvis: pelvis 在世界坐标系下的姿态 [w, x, y, z]\n    waist_pitch_angle: 腰部关节角度 (弧度)\n    pelvis_to_torso_offset: pelvis 到 torso 的固定偏移 [x, y, z]，取自机器人描述文件中的关节原点\n    ", {"pos_pelvis"}, {"q_pelvis"}, {"waist_pitch_angle"}, {"pelvis_to_torso_offset"}) {
  return torso_pose_generic(PyModule_GetDict(module), a[0], a[1], a[2], a[3]);
}
