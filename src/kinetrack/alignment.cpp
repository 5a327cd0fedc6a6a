// TransformAlignment: orientations and positions relative to a base pose.
#include "kinetrack.h"

namespace {

PyObject* make_xyz() { return PyUnicode_InternFromString("xyz"); }

}  // namespace

KT_METHOD(TransformAlignment, __init__,
          "\n        Args:\n"
          "            quat: (4,) base quaternion [x, y, z, w], default identity\n"
          "            pos: (3,) base position, default zero\n        ",
          {"quat", kt::d_none}, {"pos", kt::d_none}, {"yaw_only", kt::d_false},
          {"xy_only", kt::d_false}) {
  kt::setattr(ctx.self, KT_NAME("yaw_only"), a[2]);
  kt::setattr(ctx.self, KT_NAME("xy_only"), a[3]);
  kt::callm(KT_NAME("set_base"), {ctx.self, a[0], a[1]});
  return kt::borrow(Py_None);
}

KT_METHOD(TransformAlignment, set_base, nullptr, {"quat", kt::d_none}, {"pos", kt::d_none}) {
  PyObject* self = ctx.self;
  PyObject* quat = a[0];
  PyObject* pos = a[1];
  static PyObject* xyz = make_xyz();

  // Base rotation; assigned only once every step has succeeded.
  if (quat == Py_None) {
    py::object R = KT_GLOBAL(ctx.globals, "R");
    kt::setattr(self, KT_NAME("R_base"), kt::callm(KT_NAME("identity"), {R.ptr()}).ptr());
  } else {
    py::object R = KT_GLOBAL(ctx.globals, "R");
    py::object r = kt::callm(KT_NAME("from_quat"), {R.ptr(), quat});
    if (kt::truth(kt::getattr(self, KT_NAME("yaw_only")).ptr())) {
      py::object euler = kt::callm(KT_NAME("as_euler"), {r.ptr(), xyz});
      // euler[..., :2] = 0.0: roll and pitch of every rotation, single or stacked
      py::object two = kt::pyint(2);
      py::object head = kt::steal(PySlice_New(nullptr, two.ptr(), nullptr));
      py::object key = kt::tuple({Py_Ellipsis, head.ptr()});
      kt::setitem(euler.ptr(), key.ptr(), kt::pyfloat(0.0).ptr());
      py::object R2 = KT_GLOBAL(ctx.globals, "R");
      r = kt::callm(KT_NAME("from_euler"), {R2.ptr(), xyz, euler.ptr()});
    }
    kt::setattr(self, KT_NAME("R_base"), r.ptr());
  }

  // Base position; a float64 array is shared, so xy_only writes into the caller's array.
  if (pos == Py_None) {
    py::object np = KT_GLOBAL(ctx.globals, "np");
    py::object three = kt::pyint(3);
    kt::setattr(self, KT_NAME("p_base"), kt::callm(KT_NAME("zeros"), {np.ptr(), three.ptr()}).ptr());
  } else {
    py::object np = KT_GLOBAL(ctx.globals, "np");
    py::object p = kt::callm(KT_NAME("asarray"),
                             {np.ptr(), pos, reinterpret_cast<PyObject*>(&PyFloat_Type)},
                             KT_KWNAMES("dtype"));
    if (kt::truth(kt::getattr(self, KT_NAME("xy_only")).ptr())) {
      py::object shape = kt::getattr(p.ptr(), KT_NAME("shape"));
      py::object one = kt::pyint(1), three = kt::pyint(3), two = kt::pyint(2);
      py::object row = kt::tuple({one.ptr(), three.ptr()});
      int eq = PyObject_RichCompareBool(shape.ptr(), row.ptr(), Py_EQ);
      if (eq < 0) kt::throw_py();
      if (eq) {
        py::object all = kt::steal(PySlice_New(nullptr, nullptr, nullptr));
        py::object key = kt::tuple({all.ptr(), two.ptr()});
        kt::setitem(p.ptr(), key.ptr(), kt::pyfloat(0.0).ptr());
      } else {
        kt::setitem(p.ptr(), two.ptr(), kt::pyfloat(0.0).ptr());
      }
    }
    kt::setattr(self, KT_NAME("p_base"), p.ptr());
  }

  // logger.info(f"base set to pos: {self.p_base}, quat: {self.R_base.as_quat()}")
  py::object logger = KT_GLOBAL(ctx.globals, "logger");
  py::object info = kt::getattr(logger.ptr(), KT_NAME("info"));
  py::object p_text = kt::format(kt::getattr(self, KT_NAME("p_base")).ptr());
  py::object rb = kt::getattr(self, KT_NAME("R_base"));
  py::object q_text = kt::format(kt::callm(KT_NAME("as_quat"), {rb.ptr()}).ptr());
  py::object msg = kt::steal(PyUnicode_FromFormat("base set to pos: %U, quat: %U", p_text.ptr(),
                                                  q_text.ptr()));
  kt::call(info.ptr(), {msg.ptr()});
  return kt::borrow(Py_None);
}

KT_METHOD(TransformAlignment, align_quat, "Align rotation relative to base. Input/Output: [x,y,z,w]",
          {"quat"}) {
  py::object R = KT_GLOBAL(ctx.globals, "R");
  py::object r_cur = kt::callm(KT_NAME("from_quat"), {R.ptr(), a[0]});
  py::object rb = kt::getattr(ctx.self, KT_NAME("R_base"));
  py::object inv = kt::callm(KT_NAME("inv"), {rb.ptr()});
  py::object r_rel = kt::steal(PyNumber_Multiply(inv.ptr(), r_cur.ptr()));
  return kt::callm(KT_NAME("as_quat"), {r_rel.ptr()});
}

KT_METHOD(TransformAlignment, align_xyz, "Align a vector ignoring translation", {"xyz"}) {
  py::object np = KT_GLOBAL(ctx.globals, "np");
  py::object v = kt::callm(KT_NAME("asarray"), {np.ptr(), a[0]});
  py::object rb = kt::getattr(ctx.self, KT_NAME("R_base"));
  py::object inv = kt::callm(KT_NAME("inv"), {rb.ptr()});
  return kt::callm(KT_NAME("apply"), {inv.ptr(), v.ptr()});
}

KT_METHOD(TransformAlignment, align_pos,
          "\n        Align a position relative to the base.\n"
          "        pos: (3,) or (N, 3)\n        ",
          {"pos"}) {
  py::object np = KT_GLOBAL(ctx.globals, "np");
  py::object p = kt::callm(KT_NAME("asarray"), {np.ptr(), a[0]});
  py::object align_xyz = kt::getattr(ctx.self, KT_NAME("align_xyz"));
  py::object base = kt::getattr(ctx.self, KT_NAME("p_base"));
  py::object d = kt::steal(PyNumber_Subtract(p.ptr(), base.ptr()));
  return kt::call(align_xyz.ptr(), {d.ptr()});
}

KT_METHOD(TransformAlignment, align_transform, "Full SE3 alignment, returns (quat, pos)",
          {"quat"}, {"pos"}) {
  py::object q = kt::callm(KT_NAME("align_quat"), {ctx.self, a[0]});
  py::object p = kt::callm(KT_NAME("align_pos"), {ctx.self, a[1]});
  return kt::tuple({q.ptr(), p.ptr()});
}

namespace kt {

void add_transform_alignment(PyObject* module) {
  using M = Member;
  py::object cls = make_class(
      module, "TransformAlignment", "Align rotation and/or translation relative to a base reference.",
      {{M::kMethod, &kt_m_TransformAlignment___init__},
       {M::kMethod, &kt_m_TransformAlignment_set_base},
       {M::kMethod, &kt_m_TransformAlignment_align_quat},
       {M::kMethod, &kt_m_TransformAlignment_align_xyz},
       {M::kMethod, &kt_m_TransformAlignment_align_pos},
       {M::kMethod, &kt_m_TransformAlignment_align_transform}});
  bind(module, "TransformAlignment", cls.ptr());
}

}  // namespace kt
