// Pose resets to a new zero frame.
#include "kernels/pose_reset.h"
#include "math/family.h"
#include "native/numpy_loops.h"
#include "native/probes.h"

namespace kinetrack::math {

namespace {

// Re-expresses a pose, or an orientation alone, relative to an offset, removing either the whole
// offset rotation or only its yaw. Each operation has a generic form that makes the Python-level
// calls one by one, and a native form that copies the arguments into small double arrays for a
// kernel. A native form returns an empty object when it declines, which leaves the call to the
// generic form. Quaternions come in and go out scalar first; they are scalar last only around the
// calls on R.
constexpr const char* kKeepRpDoc = "\n    只重置 yaw，保留当前的 roll 和 pitch。\n    ";

// Each step resolves its module-level name when it runs.
py::object to_xyzw(PyObject* g, PyObject* q) {
  return kt::call(KT_GLOBAL(g, "wxyz_to_xyzw").ptr(), {q});
}
py::object to_wxyz(PyObject* g, PyObject* q) {
  return kt::call(KT_GLOBAL(g, "xyzw_to_wxyz").ptr(), {q});
}
// SciPy reads the four numbers scalar last, so a scalar-first quaternion has to pass through
// to_xyzw before it gets here.
py::object from_quat(PyObject* g, PyObject* q) {
  return kt::callm(KT_NAME("from_quat"), {KT_GLOBAL(g, "R").ptr(), q});
}
py::object from_euler(PyObject* g, PyObject* seq, PyObject* angles) {
  return kt::callm(KT_NAME("from_euler"), {KT_GLOBAL(g, "R").ptr(), seq, angles});
}
// Lowercase "xyz" means rotations about the fixed axes in SciPy, in radians by default, so entry 2
// of the result is the yaw about z.
py::object as_euler(PyObject* r) { return kt::callm(KT_NAME("as_euler"), {r, KT_NAME("xyz")}); }
py::object as_quat(PyObject* r) { return kt::callm(KT_NAME("as_quat"), {r}); }
py::object inv(PyObject* r) { return kt::callm(KT_NAME("inv"), {r}); }

// r.inv().apply(p_odom - p_offset)
py::object inverse_applied(PyObject* r, PyObject* p_odom, PyObject* p_offset) {
  // With an offset yaw of 90 degrees, p_odom (1, 2, 0) and p_offset (1, 1, 0), the difference (0,
  // 1, 0) turns by -90 degrees into (1, 0, 0).
  py::object ri = inv(r);
  py::object apply = kt::getattr(ri.ptr(), KT_NAME("apply"));  // before the argument
  py::object d = kt::steal(PyNumber_Subtract(p_odom, p_offset));
  return kt::call(apply.ptr(), {d.ptr()});
}

// The part shared by the keep-roll-pitch resets: the current roll and pitch with the
// heading relative to the offset's, as a scalar-last quaternion; the offset heading.
py::object keep_rp_quat(PyObject* g, PyObject* q_odom, PyObject* q_offset, py::object* yaw_offset) {
  // Both conversions run before either rotation is built, so a bad q_offset fails in its converter
  // before from_quat sees q_odom.
  py::object qo = to_xyzw(g, q_odom);
  py::object qf = to_xyzw(g, q_offset);
  py::object r_odom = from_quat(g, qo.ptr());
  py::object rpy[3];
  kt::unpack(as_euler(r_odom.ptr()).ptr(), rpy, 3);
  py::object r_offset = from_quat(g, qf.ptr());
  *yaw_offset = kt::getitem(as_euler(r_offset.ptr()).ptr(), KT_INT(2));
  // The difference is not wrapped: 170 minus -170 degrees gives 340, the same rotation as -20,
  // though the quaternion built from it can have the opposite sign.
  py::object yaw_new = kt::steal(PyNumber_Subtract(rpy[2].ptr(), yaw_offset->ptr()));
  py::object angles = kt::list({rpy[0].ptr(), rpy[1].ptr(), yaw_new.ptr()});
  return as_quat(from_euler(g, KT_NAME("xyz"), angles.ptr()).ptr());
}

// The native paths run while np, R and both converters are the module's own, for (4,)
// float64 quaternions (or lists/tuples of four floats) and (3,) float64 positions.
bool names_bound(PyObject* g) {
  // Checked on every call, because Python code can rebind these names at any time and a
  // replacement must then be the one that runs.
  return nat::np_is_numpy(g) && nat::R_is_rotation(g) && KT_IS_OWN(g, wxyz_to_xyzw) &&
         KT_IS_OWN(g, xyzw_to_wxyz) && nat::loops.matmul;
}

bool read_quat(PyObject* o, double* out) { return nat::read_vector(o, 4, nat::Len::kExact, out); }
// Lists are refused here because the generic path subtracts the positions: a list minus a list is
// a TypeError in Python, and that error has to come from there.
bool read_position(PyObject* o, double* out) {
  return nat::is_f64_array(o) && nat::read_vector(o, 3, nat::Len::kExact, out);
}

using MatVec = void (*)(const double*, const double*, double*);
using PoseKernel = bool (*)(const double*, const double*, const double*, const double*, double*,
                            double*, MatVec);

// (p_new, q_new) from `kernel`, or empty for the generic path.
template <PoseKernel kernel>
py::object pose_native(PyObject* g, PyObject* p_odom_, PyObject* q_odom_, PyObject* p_offset_,
                       PyObject* q_offset_) {
  double p_odom[3], q_odom[4], p_offset[3], q_offset[4];
  if (!names_bound(g) || !read_position(p_odom_, p_odom) || !read_quat(q_odom_, q_odom) ||
      !read_position(p_offset_, p_offset) || !read_quat(q_offset_, q_offset))
    return {};
  // SciPy's apply: its own loop in some releases, NumPy's matmul (called directly) in others
  const nat::ApplyForm& form = nat::scipy_apply_form();
  // Without a known form there is no telling which rounding SciPy's result would have, so the call
  // is declined.
  if (form.single == nat::ApplyForm::kUnknown) return {};
  // The two products can differ in the last bits, so the kernel gets the one this SciPy uses. The
  // cast picks the double instance and gives both arms one pointer type.
  const MatVec matvec = form.single == nat::ApplyForm::kLoop
                            ? static_cast<MatVec>(&kt::rot::mat_vec<double>)
                            : &nat::matvec3;
  double p_new[3], q_new[4];
  // Result arrays are allocated only after the kernel accepts, so a refusal leaves nothing to
  // undo.
  if (!kernel(p_odom, q_odom, p_offset, q_offset, p_new, q_new, matvec)) return {};
  return kt::tuple({nat::new_array(p_new, 3).ptr(), nat::new_array(q_new, 4).ptr()});
}

// Keeps the heading alone: roll 5, pitch 10, yaw 90 degrees against an offset yaw of 30 gives roll
// 0, pitch 0, yaw 60.
py::object reset_pose_yaw_only_generic(PyObject* g, PyObject* p_odom, PyObject* q_odom,
                                       PyObject* p_offset, PyObject* q_offset) {
  py::object qo = to_xyzw(g, q_odom);
  py::object qf = to_xyzw(g, q_offset);
  py::object r_odom = from_quat(g, qo.ptr());
  py::object r_offset = from_quat(g, qf.ptr());
  py::object yaw_odom = kt::getitem(as_euler(r_odom.ptr()).ptr(), KT_INT(2));
  py::object yaw_offset = kt::getitem(as_euler(r_offset.ptr()).ptr(), KT_INT(2));
  py::object yaw_new = kt::steal(PyNumber_Subtract(yaw_odom.ptr(), yaw_offset.ptr()));
  py::object q_new = as_quat(from_euler(g, KT_NAME("z"), yaw_new.ptr()).ptr());
  // Only the offset's yaw turns the position, so a tilted offset does not mix height into x and y;
  // the new height is the plain difference of the two z values.
  py::object r_yaw_offset = from_euler(g, KT_NAME("z"), yaw_offset.ptr());
  py::object p_new = inverse_applied(r_yaw_offset.ptr(), p_odom, p_offset);
  q_new = to_wxyz(g, q_new.ptr());
  return kt::tuple({p_new.ptr(), q_new.ptr()});
}
constexpr auto reset_pose_yaw_only_native = &pose_native<&kt::pose::reset_pose_yaw_only<MatVec>>;

py::object reset_pose_yaw_only_keep_rp_generic(PyObject* g, PyObject* p_odom, PyObject* q_odom,
                                               PyObject* p_offset, PyObject* q_offset) {
  py::object yaw_offset;
  // This call also fills yaw_offset, which the position step below needs, so it has to come first.
  py::object q_new = keep_rp_quat(g, q_odom, q_offset, &yaw_offset);
  py::object r_yaw_offset = from_euler(g, KT_NAME("z"), yaw_offset.ptr());
  // p_new is the new result of apply, so overwriting its height below leaves p_odom alone. With
  // heights 0.8 and 0.5, the 0.3 computed here is replaced by 0.8.
  py::object p_new = inverse_applied(r_yaw_offset.ptr(), p_odom, p_offset);
  q_new = to_wxyz(g, q_new.ptr());
  // the height is the current odometry height itself
  kt::setitem(p_new.ptr(), KT_INT(2), kt::getitem(p_odom, KT_INT(2)).ptr());
  return kt::tuple({p_new.ptr(), q_new.ptr()});
}
constexpr auto reset_pose_yaw_only_keep_rp_native =
    &pose_native<&kt::pose::reset_pose_yaw_only_keep_rp<MatVec>>;

// No position is rotated here, so the form of SciPy's apply does not matter and pose_native is not
// used.
py::object reset_quat_yaw_only_keep_rp_native(PyObject* g, PyObject* q_odom_, PyObject* q_offset_) {
  double q_odom[4], q_offset[4], q[4];
  if (!names_bound(g) || !read_quat(q_odom_, q_odom) || !read_quat(q_offset_, q_offset) ||
      !kt::pose::reset_quat_yaw_only_keep_rp(q_odom, q_offset, q))
    return {};
  return nat::new_array(q, 4);
}

py::object reset_quat_yaw_only_keep_rp_generic(PyObject* g, PyObject* q_odom, PyObject* q_offset) {
  py::object yaw_offset;
  py::object q_new = keep_rp_quat(g, q_odom, q_offset, &yaw_offset);
  return to_wxyz(g, q_new.ptr());
}

// Removes the full offset rotation, tilt included: a pose equal to its offset becomes position
// zero with the identity rotation, up to rounding.
py::object reset_pose_generic(PyObject* g, PyObject* p_odom, PyObject* q_odom, PyObject* p_offset,
                              PyObject* q_offset) {
  py::object qo = to_xyzw(g, q_odom);
  py::object qf = to_xyzw(g, q_offset);
  py::object r_offset = from_quat(g, qf.ptr());
  py::object r_odom = from_quat(g, qo.ptr());
  py::object p_new = inverse_applied(r_offset.ptr(), p_odom, p_offset);
  // The inverse must stand on the left: SciPy's product applies the right factor first, so this
  // gives the current orientation in the offset's axes. Swapping the factors gives a different
  // rotation unless the two commute.
  py::object rel = kt::steal(PyNumber_Multiply(inv(r_offset.ptr()).ptr(), r_odom.ptr()));
  py::object q_new = as_quat(rel.ptr());
  return kt::tuple({p_new.ptr(), to_wxyz(g, q_new.ptr()).ptr()});
}
constexpr auto reset_pose_native = &pose_native<&kt::pose::reset_pose<MatVec>>;

}  // namespace

KT_MATH(reset_pose_yaw_only,
        "\n    将 odom 坐标系下的位姿转换到以 (p_offset, q_offset) 为新零点的坐标系中，只考虑 yaw "
        "旋转。\n    ",
        {"p_odom"}, {"q_odom"}, {"p_offset"}, {"q_offset"});
KT_MATH(reset_pose_yaw_only_keep_rp, kKeepRpDoc, {"p_odom"}, {"q_odom"}, {"p_offset"},
        {"q_offset"});
KT_MATH(reset_quat_yaw_only_keep_rp, kKeepRpDoc, {"q_odom"}, {"q_offset"});
KT_MATH(reset_pose,
        "\n    参数:\n        p_odom: (3,) odom 坐标系下的当前位置\n"
        "        q_odom: (4,) odom 坐标系下的当前四元数 [w, x, y, z]\n"
        "        p_offset: (3,) 重置时刻 odom 坐标系下的位置\n"
        "        q_offset: (4,) 重置时刻 odom 坐标系下的四元数 [w, x, y, z]\n    返回:\n"
        "        p_new: (3,) 新零点坐标系下的位置\n"
        "        q_new: (4,) 新零点坐标系下的四元数 [w, x, y, z]\n    ",
        {"p_odom"}, {"q_odom"}, {"p_offset"}, {"q_offset"});

}  // namespace kinetrack::math
