// Euler angles from quaternions: SciPy, NumPy and PyTorch forms.
#include "kernels/euler.h"
#include "kernels/rotation.h"
#include "math/family.h"
#include "native/numpy_loops.h"

namespace kinetrack::math {

namespace {

// k * (a * b + c * d), or with `minus` k * (a * b - c * d), evaluated left to right.
py::object k_times(PyObject* k, PyObject* a, PyObject* b, PyObject* c, PyObject* d,
                   bool minus = false) {
  // Both products are formed before the sum and k multiplies last from the left, so the rounding
  // follows the written formula, and operands that are arrays or tensors see their operators run
  // in that order.
  py::object ab = mul(a, b);
  py::object cd = mul(c, d);
  py::object s = minus ? sub(ab.ptr(), cd.ptr()) : add(ab.ptr(), cd.ptr());
  return mul(k, s.ptr());
}

// quat_angle[:, k]
PyObject* column_key(int k) {
  // Each key is built on first use and kept, one slot per column, so k must lie in 0..3.
  static PyObject* keys[4] = {};
  if (!keys[k]) {
    py::object all = kt::steal(PySlice_New(nullptr, nullptr, nullptr));
    // release() gives up the reference without dropping it, so the tuple outlives every call.
    // Callers get a borrowed pointer and must not decref it.
    keys[k] = kt::tuple({all.ptr(), kt::pyint(k).ptr()}).release().ptr();
  }
  return keys[k];
}

// Takes one scalar-first quaternion and does not normalise it. Example: [0.5, 0.5, 0.5, 0.5] gives
// sinr = 1, cosr = 0, sinp = 0, siny = 1, cosy = 0, hence [pi/2, 0, pi/2].
py::object quatToEuler_generic(PyObject* g, PyObject* quat) {
  PyObject* const zero = KT_INT(0);
  PyObject* const one = KT_INT(1);
  PyObject* const two = KT_INT(2);
  PyObject* const three = KT_INT(3);

  py::object euler = kt::callm(KT_NAME("zeros"), {KT_GLOBAL(g, "np").ptr(), three});
  py::object qw = kt::getitem(quat, zero);
  py::object qx = kt::getitem(quat, one);
  py::object qy = kt::getitem(quat, two);
  py::object qz = kt::getitem(quat, three);

  // roll
  py::object sinr = k_times(two, qw.ptr(), qx.ptr(), qy.ptr(), qz.ptr());
  py::object cosr = sub(one, k_times(two, qx.ptr(), qx.ptr(), qy.ptr(), qy.ptr()).ptr());
  py::object atan2 = kt::getattr(KT_GLOBAL(g, "np").ptr(), KT_NAME("arctan2"));
  kt::setitem(euler.ptr(), zero, kt::call(atan2.ptr(), {sinr.ptr(), cosr.ptr()}).ptr());

  // pitch, saturated to +-pi/2 where |sinp| >= 1
  py::object sinp = k_times(two, qw.ptr(), qy.ptr(), qz.ptr(), qx.ptr(), true);
  py::object abs = kt::callm(KT_NAME("abs"), {KT_GLOBAL(g, "np").ptr(), sinp.ptr()});
  // Rounding or a non-unit quaternion can push |sinp| past 1, where arcsin yields NaN: [1, 0, 1,
  // 0] gives sinp = 2 and takes this branch. The test needs a single truth value, so sinp must not
  // be an array of several elements.
  if (kt::truth(kt::steal(PyObject_RichCompare(abs.ptr(), one, Py_GE)).ptr())) {
    py::object copysign = kt::getattr(KT_GLOBAL(g, "np").ptr(), KT_NAME("copysign"));
    py::object pi = kt::getattr(KT_GLOBAL(g, "np").ptr(), KT_NAME("pi"));
    py::object half_pi = kt::steal(PyNumber_TrueDivide(pi.ptr(), two));
    // The sign comes from sinp, so sinp = -1.2 gives -pi/2.
    kt::setitem(euler.ptr(), one, kt::call(copysign.ptr(), {half_pi.ptr(), sinp.ptr()}).ptr());
  } else {
    kt::setitem(euler.ptr(), one,
                kt::callm(KT_NAME("arcsin"), {KT_GLOBAL(g, "np").ptr(), sinp.ptr()}).ptr());
  }

  // yaw
  py::object siny = k_times(two, qw.ptr(), qz.ptr(), qx.ptr(), qy.ptr());
  py::object cosy = sub(one, k_times(two, qy.ptr(), qy.ptr(), qz.ptr(), qz.ptr()).ptr());
  atan2 = kt::getattr(KT_GLOBAL(g, "np").ptr(), KT_NAME("arctan2"));
  kt::setitem(euler.ptr(), two, kt::call(atan2.ptr(), {siny.ptr(), cosy.ptr()}).ptr());
  return euler;
}

// Batch form on scalar-last rows: each component is a whole column, so the input needs two
// dimensions and the three results hold one angle per row.
py::object euler_from_quaternion_generic(PyObject* g, PyObject* qa) {
  PyObject* const two = KT_FLOAT(2.0);
  PyObject* const one = KT_FLOAT(1.0);
  PyObject* const lo = KT_INT(-1);
  PyObject* const hi = KT_INT(1);

  py::object x = kt::getitem(qa, column_key(0));
  py::object y = kt::getitem(qa, column_key(1));
  py::object z = kt::getitem(qa, column_key(2));
  py::object w = kt::getitem(qa, column_key(3));

  py::object t0 = k_times(two, w.ptr(), x.ptr(), y.ptr(), z.ptr());
  py::object t1 = sub(one, k_times(two, x.ptr(), x.ptr(), y.ptr(), y.ptr()).ptr());
  py::object roll = kt::callm(KT_NAME("atan2"), {KT_GLOBAL(g, "torch").ptr(), t0.ptr(), t1.ptr()});

  py::object t2 = k_times(two, w.ptr(), y.ptr(), z.ptr(), x.ptr(), true);
  // Rows can fall on either side of the limit, so a clamp per element replaces the branch of
  // quatToEuler: 2 becomes 1 and asin gives pi/2.
  t2 = kt::callm(KT_NAME("clip"), {KT_GLOBAL(g, "torch").ptr(), t2.ptr(), lo, hi});
  py::object pitch = kt::callm(KT_NAME("asin"), {KT_GLOBAL(g, "torch").ptr(), t2.ptr()});

  py::object t3 = k_times(two, w.ptr(), z.ptr(), x.ptr(), y.ptr());
  py::object t4 = sub(one, k_times(two, y.ptr(), y.ptr(), z.ptr(), z.ptr()).ptr());
  py::object yaw = kt::callm(KT_NAME("atan2"), {KT_GLOBAL(g, "torch").ptr(), t3.ptr(), t4.ptr()});
  return kt::tuple({roll.ptr(), pitch.ptr(), yaw.ptr()});
}

py::object imu_quat_to_euler_generic(PyObject* g, PyObject* arg) {
  PyObject* const zero = KT_INT(0);
  PyObject* const four = KT_INT(4);
  PyObject* const idx[4] = {KT_INT(0), KT_INT(1), KT_INT(2), KT_INT(3)};
  PyObject* const xyz = KT_NAME("xyz");

  py::object quat = kt::callm(KT_NAME("asarray"), {KT_GLOBAL(g, "np").ptr(), arg});
  py::object n = kt::getitem(kt::getattr(quat.ptr(), KT_NAME("shape")).ptr(), zero);
  // Only the first dimension is compared with 4.
  if (kt::truth(kt::steal(PyObject_RichCompare(n.ptr(), four, Py_NE)).ptr())) {
    PyErr_SetString(PyExc_ValueError, "四元数必须为长度4的数组 [w, x, y, z]");
    kt::throw_py();
  }
  py::object array = kt::getattr(KT_GLOBAL(g, "np").ptr(), KT_NAME("array"));
  // Components are fetched in the order the list needs, scalar last, as from_quat expects: [1, 0,
  // 0, 0] becomes [0, 0, 0, 1], the identity.
  py::object c1 = kt::getitem(quat.ptr(), idx[1]);
  py::object c2 = kt::getitem(quat.ptr(), idx[2]);
  py::object c3 = kt::getitem(quat.ptr(), idx[3]);
  py::object c0 = kt::getitem(quat.ptr(), idx[0]);
  py::object items = kt::list({c1.ptr(), c2.ptr(), c3.ptr(), c0.ptr()});
  py::object xyzw = kt::call(array.ptr(), {items.ptr()});
  py::object r = kt::callm(KT_NAME("from_quat"), {KT_GLOBAL(g, "R").ptr(), xyzw.ptr()});
  py::object angles[3];
  kt::unpack(kt::callm(KT_NAME("as_euler"), {r.ptr(), xyz}).ptr(), angles, 3);
  return kt::tuple({angles[0].ptr(), angles[1].ptr(), angles[2].ptr()});
}

// Native quatToEuler: float64 values through the same formulas, NumPy's own arctan2 and
// arcsin loops for the transcendental steps.
py::object quatToEuler_native(PyObject* g, PyObject* quat) {
  double q[4];
  const nat::Loop& atan2 = nat::loops.arctan2;
  const nat::Loop& asin = nat::loops.arcsin;
  // Everything is tested before any angle is computed, and an empty object means no result.
  // kAtLeast admits longer vectors because the generic form also reads just entries 0 to 3.
  if (!nat::np_is_numpy(g) || !nat::read_vector(quat, 4, nat::Len::kAtLeast, q) ||
      !kt::euler::formula_safe(q) || !atan2 || !asin)
    return {};
  double e[3];
  // The arctan2 callback handles two pairs per call, matching the two arctan2 angles of the
  // formulas, roll and yaw; pitch alone needs arcsin.
  kt::euler::quat_to_euler(
      q, e, [&](const double* y, const double* x, double* out) { nat::call(atan2, y, x, out, 2); },
      [&](double x) { return nat::call(asin, x); });
  return nat::new_array(e, 3);
}

// Native imu_quat_to_euler: a (4,) float64 quaternion away from gimbal lock, on SciPy's
// formulas.
py::object imu_quat_to_euler_native(PyObject* g, PyObject* arg) {
  double wxyz[4];
  // The length is exact here, unlike in quatToEuler, since the generic form raises for any other
  // length.
  if (!nat::np_is_numpy(g) || !nat::R_is_rotation(g) ||
      !nat::read_vector(arg, 4, nat::Len::kExact, wxyz))
    return {};
  const double xyzw[4] = {wxyz[1], wxyz[2], wxyz[3], wxyz[0]};
  double unit[4], e[3];
  // The order matters: normalize fills unit, which as_euler_xyz then reads and requires to be of
  // unit length. A zero norm stops at normalize. A pitch of 90 degrees (w = y = sqrt(0.5)) makes a
  // = b = 0, so mid = pi and as_euler_xyz declines.
  if (!kt::euler::formula_safe(xyzw) || !kt::rot::normalize(xyzw, unit) ||
      !kt::rot::as_euler_xyz(unit, e))
    return {};
  // Three separate float64 scalars match what unpacking the angle array gives in the generic form.
  py::object r = nat::f64_scalar(e[0]);
  py::object p = nat::f64_scalar(e[1]);
  py::object y = nat::f64_scalar(e[2]);
  return kt::tuple({r.ptr(), p.ptr(), y.ptr()});
}

}  // namespace

// This function has no native form, as its arithmetic runs on torch tensors.
KT_MATH_GENERIC(euler_from_quaternion,
                "\n    Convert a quaternion into euler angles (roll, pitch, yaw)\n"
                "    roll is rotation around x in radians (counterclockwise)\n"
                "    pitch is rotation around y in radians (counterclockwise)\n"
                "    yaw is rotation around z in radians (counterclockwise)\n    ",
                {"quat_angle"});
KT_MATH(quatToEuler, nullptr, {"quat"});
KT_MATH(imu_quat_to_euler,
        "\n    将 IMU 四元数转换为欧拉角 (roll, pitch, yaw)\n    参数:\n"
        "        quat: array-like, [w, x, y, z]\n    返回:\n        (roll, pitch, "
        "yaw)，单位为弧度\n    ",
        {"quat"});

}  // namespace kinetrack::math
