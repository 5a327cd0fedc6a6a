// Pose resets to a new zero frame.
#include "kernels/pose_reset.h"
#include "kinetrack.h"
#include "numpy_direct.h"

// Re-expresses odometry poses relative to a chosen zero pose, using either the full offset
// rotation or its yaw alone. Each entry point first tries a native kernel on plain doubles. If
// that path declines, the same steps run as Python calls: quaternions go through the module's
// converters to SciPy's scalar-last order, rotations are combined by the module's `R`, and the
// quaternion is converted back at the end. A null `PyObject*` from the native helper means "take
// the generic path", not an error.
extern kt::Function kt_fn_wxyz_to_xyzw, kt_fn_xyzw_to_wxyz;

namespace {

constexpr const char* kKeepRpDoc =
    "\n    只重置 yaw，保留当前的 roll 和 pitch。\n    ";

// Lower-case axis letters select SciPy's extrinsic angles, so as_euler yields roll, pitch, yaw in
// that order. The string is created once and handed out as a borrowed reference; callers must not
// release it.
PyObject* xyz() {
  static PyObject* const s = PyUnicode_InternFromString("xyz");
  return s;
}
PyObject* z_axis() {
  static PyObject* const s = PyUnicode_InternFromString("z");
  return s;
}
// Serves both as the index of yaw in an as_euler result and as the index of z in a position.
PyObject* two() {
  static PyObject* const i = PyLong_FromLong(2);
  return i;
}

// Each step resolves its module-level name when it runs.
py::object to_xyzw(PyObject* g, PyObject* q) {
  return kt::call(KT_GLOBAL(g, "wxyz_to_xyzw").ptr(), {q});
}
py::object to_wxyz(PyObject* g, PyObject* q) {
  return kt::call(KT_GLOBAL(g, "xyzw_to_wxyz").ptr(), {q});
}
py::object from_quat(PyObject* g, PyObject* q) {
  return kt::callm(KT_NAME("from_quat"), {KT_GLOBAL(g, "R").ptr(), q});
}
py::object from_euler(PyObject* g, PyObject* seq, PyObject* angles) {
  return kt::callm(KT_NAME("from_euler"), {KT_GLOBAL(g, "R").ptr(), seq, angles});
}
py::object as_euler(PyObject* r) { return kt::callm(KT_NAME("as_euler"), {r, xyz()}); }
py::object as_quat(PyObject* r) { return kt::callm(KT_NAME("as_quat"), {r}); }
py::object inv(PyObject* r) { return kt::callm(KT_NAME("inv"), {r}); }

// r.inv().apply(p_odom - p_offset)
py::object inverse_applied(PyObject* r, PyObject* p_odom, PyObject* p_offset) {
  // Same order as Python evaluates the expression: the inverse, the method lookup, then the
  // subtraction, so if several steps would fail, the same one raises first.
  py::object ri = inv(r);
  py::object apply = kt::getattr(ri.ptr(), KT_NAME("apply"));  // before the argument
  py::object d = kt::steal(PyNumber_Subtract(p_odom, p_offset));
  return kt::call(apply.ptr(), {d.ptr()});
}

// Steps 1-6 shared by the keep-roll-pitch resets: the new orientation (scalar-last) and
// the offset heading.
py::object keep_rp_quat(PyObject* g, PyObject* q_odom, PyObject* q_offset, py::object* yaw_offset) {
  // Yaw is the last of the extrinsic turns, about the fixed vertical axis, so changing it alone
  // leaves the tilt intact. Roll 10°, pitch 20°, yaw 90° with an offset yaw of 30° gives 10°, 20°,
  // 60° (the code itself works in radians). `yaw_offset` is an out-parameter that receives an
  // owned reference.
  py::object qo = to_xyzw(g, q_odom);
  py::object qf = to_xyzw(g, q_offset);
  py::object r_odom = from_quat(g, qo.ptr());
  py::object rpy[3];
  kt::unpack(as_euler(r_odom.ptr()).ptr(), rpy, 3);
  py::object r_offset = from_quat(g, qf.ptr());
  *yaw_offset = kt::getitem(as_euler(r_offset.ptr()).ptr(), two());
  py::object yaw_new = kt::steal(PyNumber_Subtract(rpy[2].ptr(), yaw_offset->ptr()));
  py::object angles = kt::list({rpy[0].ptr(), rpy[1].ptr(), yaw_new.ptr()});
  return as_quat(from_euler(g, xyz(), angles.ptr()).ptr());
}

// The native paths run while np, R and both converters are the module's own, for (4,)
// float64 quaternions (or lists/tuples of four floats) and (3,) float64 positions.
bool names_bound(PyObject* g) {
  // A rebound name must send the call to the generic path, which looks names up afresh. The matmul
  // loop is required here because npd::matvec3 calls through it without checking that it was
  // resolved.
  return kt::np_is_numpy(g) && kt::R_is_rotation(g) &&
         kt::is_own(g, KT_NAME("wxyz_to_xyzw"), kt_fn_wxyz_to_xyzw) &&
         kt::is_own(g, KT_NAME("xyzw_to_wxyz"), kt_fn_xyzw_to_wxyz) && kt::npd::matmul();
}

bool read_position(PyObject* o, double* out) {
  // read_f64 alone would also accept lists and tuples. Those are refused for positions, so that
  // Python's own subtraction decides what they give.
  return kt::is_f64_array(o) && kt::npd::read_f64(o, out, 3);
}

using MatVec = void (*)(const double*, const double*, double*);
using PoseKernel = bool (*)(const double*, const double*, const double*, const double*, double*,
                            double*, MatVec);

// (p_new, q_new) from `kernel`, or null for the generic path.
PyObject* pose_native(PyObject* g, PyObject* const* a, PoseKernel kernel) {
  // `a` holds p_odom, q_odom, p_offset, q_offset in that order. The result is a new reference that
  // the caller must steal.
  double p_odom[3], q_odom[4], p_offset[3], q_offset[4];
  if (!names_bound(g) || !read_position(a[0], p_odom) || !kt::npd::read_f64(a[1], q_odom, 4) ||
      !read_position(a[2], p_offset) || !kt::npd::read_f64(a[3], q_offset, 4))
    return nullptr;
  // SciPy's apply: its own loop in some releases, NumPy's matmul (called directly) in others
  const kt::ApplyForm& form = kt::scipy_apply_form();
  // The form has to be fetched before the kernel runs, since the probe also sets the loop order
  // used by rot::mat_vec. With an unknown form neither product is sure to match SciPy's bits.
  if (form.single == kt::ApplyForm::kUnknown) return nullptr;
  const MatVec matvec = form.single == kt::ApplyForm::kLoop
                            ? static_cast<MatVec>(&kt::rot::mat_vec<double>)
                            : &kt::npd::matvec3;
  double p_new[3], q_new[4];
  // Results stay in stack arrays until the kernel accepts them, so a refusal leaves no Python
  // object to discard.
  if (!kernel(p_odom, q_odom, p_offset, q_offset, p_new, q_new, matvec)) return nullptr;
  py::object p = kt::npd::f64_array(p_new, 3);
  py::object q = kt::npd::f64_array(q_new, 4);
  return kt::tuple({p.ptr(), q.ptr()}).release().ptr();
}

}  // namespace

// Roll and pitch of both poses are dropped. With an offset yaw of 90°, p_odom (2, 1, 0.5) and
// p_offset (1, 1, 0), the difference (1, 0, 0.5) turns by -90° into (0, -1, 0.5); an odometry yaw
// of 120° becomes 30°.
KT_FUNCTION(reset_pose_yaw_only, "\n    将 odom 坐标系下的位姿转换到以 (p_offset, q_offset) 为新零点的坐标系中，只考虑 yaw 旋转。\n    ", {"p_odom"}, {"q_odom"}, {"p_offset"}, {"q_offset"}) {
  PyObject* g = PyModule_GetDict(module);
  if (PyObject* r = pose_native(g, a, &kt::pose::reset_pose_yaw_only<MatVec>)) return kt::steal(r);
  py::object qo = to_xyzw(g, a[1]);
  py::object qf = to_xyzw(g, a[3]);
  py::object r_odom = from_quat(g, qo.ptr());
  py::object r_offset = from_quat(g, qf.ptr());
  py::object yaw_odom = kt::getitem(as_euler(r_odom.ptr()).ptr(), two());
  py::object yaw_offset = kt::getitem(as_euler(r_offset.ptr()).ptr(), two());
  py::object yaw_new = kt::steal(PyNumber_Subtract(yaw_odom.ptr(), yaw_offset.ptr()));
  py::object q_new = as_quat(from_euler(g, z_axis(), yaw_new.ptr()).ptr());
  py::object r_yaw_offset = from_euler(g, z_axis(), yaw_offset.ptr());
  py::object p_new = inverse_applied(r_yaw_offset.ptr(), a[0], a[2]);
  q_new = to_wxyz(g, q_new.ptr());
  return kt::tuple({p_new.ptr(), q_new.ptr()});
}

KT_FUNCTION(reset_pose_yaw_only_keep_rp, kKeepRpDoc, {"p_odom"}, {"q_odom"}, {"p_offset"}, {"q_offset"}) {
  PyObject* g = PyModule_GetDict(module);
  if (PyObject* r = pose_native(g, a, &kt::pose::reset_pose_yaw_only_keep_rp<MatVec>))
    return kt::steal(r);
  py::object yaw_offset;
  py::object q_new = keep_rp_quat(g, a[1], a[3], &yaw_offset);
  py::object r_yaw_offset = from_euler(g, z_axis(), yaw_offset.ptr());
  // The rotation is about z only, so x and y are final here, while z is still a height difference:
  // 0.8 against an offset of 0.3 gives 0.5, which the assignment below replaces with 0.8.
  py::object p_new = inverse_applied(r_yaw_offset.ptr(), a[0], a[2]);
  q_new = to_wxyz(g, q_new.ptr());
  // the height is the current odometry height itself
  kt::setitem(p_new.ptr(), two(), kt::getitem(a[0], two()).ptr());
  return kt::tuple({p_new.ptr(), q_new.ptr()});
}

// No position is rotated, so the kernel is called directly, without asking for SciPy's apply form.
KT_FUNCTION(reset_quat_yaw_only_keep_rp, kKeepRpDoc, {"q_odom"}, {"q_offset"}) {
  PyObject* g = PyModule_GetDict(module);
  double q_odom[4], q_offset[4], q[4];
  if (names_bound(g) && kt::npd::read_f64(a[0], q_odom, 4) &&
      kt::npd::read_f64(a[1], q_offset, 4) &&
      kt::pose::reset_quat_yaw_only_keep_rp(q_odom, q_offset, q))
    return kt::npd::f64_array(q, 4);
  // Filled only because keep_rp_quat hands it back; the result does not need it.
  py::object yaw_offset;
  py::object q_new = keep_rp_quat(g, a[0], a[1], &yaw_offset);
  return to_wxyz(g, q_new.ptr());
}

// Unlike the yaw-only resets, the offset's roll and pitch count too, so a tilted zero pose also
// tilts the new axes.
KT_FUNCTION(reset_pose, "\n    参数:\n        p_odom: (3,) odom 坐标系下的当前位置\n        q_odom: (4,) odom 坐标系下的当前四元数 [w, x, y, z]\n        p_offset: (3,) 重置时刻 odom 坐标系下的位置\n        q_offset: (4,) 重置时刻 odom 坐标系下的四元数 [w, x, y, z]\n    返回:\n        p_new: (3,) 新零点坐标系下的位置\n        q_new: (4,) 新零点坐标系下的四元数 [w, x, y, z]\n    ", {"p_odom"}, {"q_odom"}, {"p_offset"}, {"q_offset"}) {
  PyObject* g = PyModule_GetDict(module);
  if (PyObject* r = pose_native(g, a, &kt::pose::reset_pose<MatVec>)) return kt::steal(r);
  py::object qo = to_xyzw(g, a[1]);
  py::object qf = to_xyzw(g, a[3]);
  py::object r_offset = from_quat(g, qf.ptr());
  py::object r_odom = from_quat(g, qo.ptr());
  py::object p_new = inverse_applied(r_offset.ptr(), a[0], a[2]);
  // The inverse stands on the left because SciPy's product applies the right-hand rotation first.
  // When both orientations are equal, the product is the identity, up to rounding.
  py::object rel = kt::steal(PyNumber_Multiply(inv(r_offset.ptr()).ptr(), r_odom.ptr()));
  py::object q_new = as_quat(rel.ptr());
  return kt::tuple({p_new.ptr(), to_wxyz(g, q_new.ptr()).ptr()});
}
