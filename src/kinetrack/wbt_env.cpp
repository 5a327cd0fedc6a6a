// The reference motion environment Wbt_env: the robot's tables, one recorded motion
// and the anchor alignment to the base that reset() takes from the recording.
#include "kinetrack.h"
#include "math_native.h"
#include "robot_tables.h"
#include "kernels/rotation.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

extern kt::Method kt_m_TransformAlignment_align_quat, kt_m_TransformAlignment_align_xyz,
    kt_m_TransformAlignment_align_pos;

namespace {

namespace rt = kt::robot;

PyObject* make_stand() { return PyUnicode_InternFromString("stand"); }
PyObject* make_zero() { return PyLong_FromLong(0); }

py::object num(const rt::Num& n) {
  return n.integer ? kt::pyint(static_cast<long>(n.value)) : kt::pyfloat(n.value);
}

template <class F>
py::object num_list(F&& at, std::size_t n) {
  py::object l = kt::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i)
    PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(i), num(at(i)).release().ptr());
  return l;
}

template <std::size_t N>
py::object int_list(const int (&v)[N]) {
  return num_list([&](std::size_t i) { return rt::Num(v[i]); }, N);
}

template <std::size_t N>
py::object str_list(const char* const (&names)[N]) {
  py::object l = kt::steal(PyList_New(N));
  for (std::size_t i = 0; i < N; ++i)
    PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(i), kt::pystr(names[i]).release().ptr());
  return l;
}

// {name: i for i, name in enumerate(names)}
py::object index_of(PyObject* names) {
  py::object d = kt::steal(PyDict_New());
  py::object it = kt::steal(PyObject_GetIter(names));
  long i = 0;
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object name = kt::steal(raw);
    kt::setitem(d.ptr(), raw, kt::pyint(i++).ptr());
  }
  if (PyErr_Occurred()) kt::throw_py();
  return d;
}

// [mapping[name] for name in names]
py::object lookup_all(PyObject* mapping, PyObject* names) {
  py::object l = kt::steal(PyList_New(0));
  py::object it = kt::steal(PyObject_GetIter(names));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object name = kt::steal(raw);
    if (PyList_Append(l.ptr(), kt::getitem(mapping, raw).ptr()) < 0) kt::throw_py();
  }
  if (PyErr_Occurred()) kt::throw_py();
  return l;
}

py::object attr(PyObject* self, PyObject* name) { return kt::getattr(self, name); }

// numpy.array(self.<src>, dtype=numpy.float32)
py::object float32_copy(PyObject* globals, PyObject* self, PyObject* src) {
  py::object np = KT_GLOBAL(globals, "np");
  py::object array = kt::getattr(np.ptr(), KT_NAME("array"));
  py::object values = attr(self, src);
  py::object f32 = kt::getattr(KT_GLOBAL(globals, "np").ptr(), KT_NAME("float32"));
  return kt::call(array.ptr(), {values.ptr(), f32.ptr()}, KT_KWNAMES("dtype"));
}

// Tables up to the time steps; each step reads earlier tables back from the instance.
void set(PyObject* self, PyObject* name, const py::object& value) {
  kt::setattr(self, name, value.ptr());
}

// One column of the per-joint constants, as a list.
py::object column(rt::Num rt::JointConstants::*field) {
  return num_list([&](std::size_t i) { return rt::kJointConstants[i].*field; }, rt::kJoints);
}
py::object filled(rt::Num value) {
  return num_list([&](std::size_t) { return value; }, rt::kJoints);
}

// {name: i for i, name in enumerate(self.<names>)}
py::object index_of_attr(PyObject* self, PyObject* names) {
  return index_of(attr(self, names).ptr());
}
// [self.<mapping>[name] for name in self.<names>]
py::object lookup_attrs(PyObject* self, PyObject* mapping, PyObject* names) {
  return lookup_all(attr(self, mapping).ptr(), attr(self, names).ptr());
}

void build_tables_head(PyObject* globals, PyObject* self) {
  using namespace rt;
  using C = JointConstants;
  set(self, KT_NAME("body_index"), int_list(kBodyIndex));
  set(self, KT_NAME("motion_anchor_body_index"), int_list(kMotionAnchorBodyIndex));
  set(self, KT_NAME("robot_anchor_body_index"), int_list(kRobotAnchorBodyIndex));

  set(self, KT_NAME("action_scales"), filled(kActionScale));
  set(self, KT_NAME("default_joint_pos"), column(&C::default_pos));
  set(self, KT_NAME("default_joint_vel"), filled(kDefaultJointVel));
  set(self, KT_NAME("kp"), column(&C::kp));
  set(self, KT_NAME("kd"), column(&C::kd));
  set(self, KT_NAME("effort_limit_sim"),
      num_list([](std::size_t i) { return kEffortLimitInterleaved[i]; }, kJoints));
  set(self, KT_NAME("action_min"), column(&C::action_min));
  set(self, KT_NAME("action_max"), column(&C::action_max));

  set(self, KT_NAME("action_min_a"), float32_copy(globals, self, KT_NAME("action_min")));
  set(self, KT_NAME("action_max_a"), float32_copy(globals, self, KT_NAME("action_max")));
  set(self, KT_NAME("kp_a"), float32_copy(globals, self, KT_NAME("kp")));
  set(self, KT_NAME("kd_a"), float32_copy(globals, self, KT_NAME("kd")));
  {
    // numpy.array(self.effort_limit_sim, dtype=numpy.float32)[None, :]
    py::object row = float32_copy(globals, self, KT_NAME("effort_limit_sim"));
    py::object all = kt::steal(PySlice_New(nullptr, nullptr, nullptr));
    py::object key = kt::tuple({Py_None, all.ptr()});
    set(self, KT_NAME("effort_limit"), kt::getitem(row.ptr(), key.ptr()));
  }

  set(self, KT_NAME("orig_names"), str_list(kBodies));
  set(self, KT_NAME("orig_names_e"), str_list(kBodiesE));
  set(self, KT_NAME("target_names"), str_list(kTargetBodies));
  set(self, KT_NAME("name_to_idx"), index_of_attr(self, KT_NAME("orig_names")));
  set(self, KT_NAME("name_to_idx_e"), index_of_attr(self, KT_NAME("orig_names_e")));
  set(self, KT_NAME("target_indices"),
      lookup_attrs(self, KT_NAME("name_to_idx"), KT_NAME("target_names")));
  set(self, KT_NAME("target_indices_e"),
      lookup_attrs(self, KT_NAME("name_to_idx_e"), KT_NAME("target_names")));

  set(self, KT_NAME("orig_names_joint"), str_list(kSequentialJoints));
  set(self, KT_NAME("target_names_joint"), str_list(kInterleavedJoints));
  set(self, KT_NAME("name_to_idx_joint"), index_of_attr(self, KT_NAME("orig_names_joint")));
  set(self, KT_NAME("target_indices_joint"),
      lookup_attrs(self, KT_NAME("name_to_idx_joint"), KT_NAME("target_names_joint")));

  set(self, KT_NAME("target_names_action"), str_list(kSequentialJoints));
  set(self, KT_NAME("orig_names_action"), str_list(kInterleavedJoints));
  set(self, KT_NAME("name_to_idx_action"), index_of_attr(self, KT_NAME("orig_names_action")));
  set(self, KT_NAME("target_indices_action"),
      lookup_attrs(self, KT_NAME("name_to_idx_action"), KT_NAME("target_names_action")));

  set(self, KT_NAME("sim_decimation"), kt::pyint(kSimDecimation));
  set(self, KT_NAME("sim_dt"), kt::pyfloat(kSimDt));
  py::object dt = kt::steal(PyNumber_Multiply(attr(self, KT_NAME("sim_dt")).ptr(),
                                              attr(self, KT_NAME("sim_decimation")).ptr()));
  set(self, KT_NAME("control_dt"), dt);
}

// The float64 arrays, then effort_limit_sim moved to the sequential order.
void build_tables_tail(PyObject* globals, PyObject* self) {
  for (PyObject* name : {KT_NAME("action_scales"), KT_NAME("default_joint_pos"),
                         KT_NAME("default_joint_vel"), KT_NAME("kp"), KT_NAME("kd"),
                         KT_NAME("effort_limit_sim")}) {
    py::object np = KT_GLOBAL(globals, "np");
    py::object array = kt::getattr(np.ptr(), KT_NAME("array"));
    py::object values = attr(self, name);
    kt::setattr(self, name, kt::call(array.ptr(), {values.ptr()}).ptr());
  }
  py::object effort = attr(self, KT_NAME("effort_limit_sim"));
  py::object order = attr(self, KT_NAME("target_indices_action"));
  kt::setattr(self, KT_NAME("effort_limit_sim"), kt::getitem(effort.ptr(), order.ptr()).ptr());
}

// --- per-motion lookups --------------------------------------------------------

// getattr(self, f"{self.file}{suffix}")
py::object motion_attr(PyObject* self, PyObject* suffix) {
  py::object file = attr(self, KT_NAME("file"));
  py::object text = kt::format(file.ptr());
  py::object name = kt::steal(PyUnicode_Concat(text.ptr(), suffix));
  return attr(self, name.ptr());
}

// The stored array indexed on its first axis with the current step: a view.
py::object at_step(PyObject* self, PyObject* suffix) {
  py::object array = motion_attr(self, suffix);
  py::object t = attr(self, KT_NAME("time_steps"));
  return kt::getitem(array.ptr(), t.ptr());
}

// A[:, self.body_index][self.time_steps, self.motion_anchor_body_index]
py::object anchor_select(PyObject* self, PyObject* suffix) {
  py::object array = motion_attr(self, suffix);
  py::object all = kt::steal(PySlice_New(nullptr, nullptr, nullptr));
  py::object bodies = attr(self, KT_NAME("body_index"));
  py::object key = kt::tuple({all.ptr(), bodies.ptr()});
  py::object tracked = kt::getitem(array.ptr(), key.ptr());
  py::object t = attr(self, KT_NAME("time_steps"));
  py::object anchor = attr(self, KT_NAME("motion_anchor_body_index"));
  py::object key2 = kt::tuple({t.ptr(), anchor.ptr()});
  return kt::getitem(tracked.ptr(), key2.ptr());
}

// q[..., [1, 2, 3, 0]]: scalar-first to scalar-last, a copy.
py::object to_xyzw(PyObject* q) {
  py::object i0 = kt::pyint(0), i1 = kt::pyint(1), i2 = kt::pyint(2), i3 = kt::pyint(3);
  py::object order = kt::list({i1.ptr(), i2.ptr(), i3.ptr(), i0.ptr()});
  py::object key = kt::tuple({Py_Ellipsis, order.ptr()});
  return kt::getitem(q, key.ptr());
}

py::object squeeze0(PyObject* a) {
  py::object zero = kt::pyint(0);
  return kt::callm(KT_NAME("squeeze"), {a, zero.ptr()}, KT_KWNAMES("axis"));
}

// --- native per-step reads ---------------------------------------------------------
// Taken only where the result is certain to equal the generic path's: a Wbt_env of this
// module (no subclass), string motion name, float64 recordings, integer step and index
// lists, and the module's own TransformAlignment with its own methods over the bound
// NumPy and SciPy. Gatekeeping only reads instance attributes of plain objects, which
// has no side effects, so a declined case simply runs the generic path from the start.

// Attribute of a plain object, or null (no error set) when it is missing or fails.
py::object peek(PyObject* o, PyObject* name) {
  PyObject* v = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  if (PyObject_GetOptionalAttr(o, name, &v) < 0) PyErr_Clear();
#else
  if (_PyObject_LookupAttr(o, name, &v) < 0) PyErr_Clear();
#endif
  return py::reinterpret_steal<py::object>(v);
}

bool plain_object_of(PyObject* o, PyObject** module) {
  PyTypeObject* tp = Py_TYPE(o);
  if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) || tp->tp_getattro != PyObject_GenericGetAttr)
    return false;
  *module = reinterpret_cast<PyHeapTypeObject*>(tp)->ht_module;
  return *module != nullptr;
}

// An instance of the very Wbt_env class whose method is running.
bool plain_env(const kt::Ctx& ctx) {
  PyObject* module;
  return plain_object_of(ctx.self, &module) && PyModule_GetDict(module) == ctx.globals &&
         kt::np_is_numpy(ctx.globals);
}

bool index_value(PyObject* o, Py_ssize_t size, Py_ssize_t* out) {
  if (!PyLong_CheckExact(o)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  if (v < -size || v >= size) return false;
  *out = static_cast<Py_ssize_t>(v < 0 ? v + size : v);
  return true;
}

// A float64 array's element, any strides.
inline double f64_at(PyObject* a, std::initializer_list<Py_ssize_t> idx) {
  const char* p = kt::data(a);
  const Py_intptr_t* st = kt::strides(a);
  int k = 0;
  for (Py_ssize_t i : idx) p += i * st[k++];
  return *reinterpret_cast<const double*>(p);
}

// The anchor rows of one recorded quantity at the current step: recording (T, B, C),
// step t, and the body of each anchor entry.
struct AnchorRows {
  py::object array;
  Py_ssize_t t = 0, width = 0;
  Py_ssize_t bodies[8];
  Py_ssize_t count = 0;
};

bool locate_anchor(const kt::Ctx& ctx, PyObject* suffix, AnchorRows& out) {
  PyObject* self = ctx.self;
  if (!plain_env(ctx)) return false;
  py::object file = peek(self, KT_NAME("file"));
  if (!file || !PyUnicode_CheckExact(file.ptr())) return false;
  py::object name = kt::steal(PyUnicode_Concat(file.ptr(), suffix));
  out.array = peek(self, name.ptr());
  PyObject* a = out.array.ptr();
  if (!a || !kt::is_f64_array(a) || kt::ndim(a) != 3) return false;
  const Py_ssize_t frames = kt::dims(a)[0], bodies = kt::dims(a)[1];
  out.width = kt::dims(a)[2];

  py::object tracked = peek(self, KT_NAME("body_index"));
  py::object step = peek(self, KT_NAME("time_steps"));
  py::object anchor = peek(self, KT_NAME("motion_anchor_body_index"));
  if (!tracked || !step || !anchor || !PyList_CheckExact(tracked.ptr()) ||
      !PyList_CheckExact(anchor.ptr()))
    return false;
  // every tracked position must lie on the body axis, as selecting them all requires
  const Py_ssize_t n = PyList_GET_SIZE(tracked.ptr());
  Py_ssize_t body;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!index_value(PyList_GET_ITEM(tracked.ptr(), i), bodies, &body)) return false;
  if (!index_value(step.ptr(), frames, &out.t)) return false;
  out.count = PyList_GET_SIZE(anchor.ptr());
  if (out.count < 1 || out.count > 8) return false;
  for (Py_ssize_t j = 0; j < out.count; ++j) {
    Py_ssize_t k;
    if (!index_value(PyList_GET_ITEM(anchor.ptr(), j), n, &k)) return false;
    index_value(PyList_GET_ITEM(tracked.ptr(), k), bodies, &out.bodies[j]);
  }
  return true;
}

// The raw anchor rows, (count, C), a new array.
py::object native_anchor_raw(const kt::Ctx& ctx, PyObject* suffix) {
  AnchorRows rows;
  if (!locate_anchor(ctx, suffix, rows)) return {};
  py::array_t<double> out = kt::new_f64({rows.count, rows.width});
  double* o = out.mutable_data();
  for (Py_ssize_t j = 0; j < rows.count; ++j)
    for (Py_ssize_t c = 0; c < rows.width; ++c)
      *o++ = f64_at(rows.array.ptr(), {rows.t, rows.bodies[j], c});
  return std::move(out);
}

// The alignment object when it is this library's own TransformAlignment with the given
// methods in force and its module's np and R still the bound ones.
using MethodRef = std::pair<PyObject*, const kt::Method*>;  // (name, definition)
py::object plain_alignment(PyObject* self, std::initializer_list<MethodRef> methods) {
  py::object align = peek(self, KT_NAME("motion_init_align"));
  PyObject* module;
  if (!align || !plain_object_of(align.ptr(), &module) ||
      PyModule_GetDef(module) != &kt::math_utils_def)
    return {};
  PyObject* g = PyModule_GetDict(module);
  if (!kt::np_is_numpy(g) || !kt::R_is_rotation(g)) return {};
  for (const MethodRef& m : methods) {
    py::object bound = peek(align.ptr(), m.first);
    if (!bound || !PyCFunction_Check(bound.ptr()) ||
        reinterpret_cast<PyCFunctionObject*>(bound.ptr())->m_ml != &m.second->def)
      return {};
  }
  return align;
}

// R_base as one scalar-last quaternion, read with its as_quat() (a single rotation or a
// stack of one, float64).
bool base_quat(PyObject* align, double q[4]) {
  py::object r = peek(align, KT_NAME("R_base"));
  if (!r || reinterpret_cast<PyObject*>(Py_TYPE(r.ptr())) != kt::bound.R) return false;
  PyObject* raw = PyObject_CallMethodNoArgs(r.ptr(), KT_NAME("as_quat"));
  if (!raw) {
    PyErr_Clear();
    return false;
  }
  py::object a = kt::steal(raw);
  if (!kt::is_f64_array(raw)) return false;
  const int nd = kt::ndim(raw);
  const Py_intptr_t* d = kt::dims(raw);
  if (nd == 1 && d[0] == 4) {
    for (Py_ssize_t i = 0; i < 4; ++i) q[i] = f64_at(raw, {i});
  } else if (nd == 2 && d[0] == 1 && d[1] == 4) {
    for (Py_ssize_t i = 0; i < 4; ++i) q[i] = f64_at(raw, {0, i});
  } else {
    return false;
  }
  return true;
}

// p_base of shape (3,) or (1, 3), float64: either broadcasts against a (1, 3) position.
bool base_pos(PyObject* align, double p[3]) {
  py::object b = peek(align, KT_NAME("p_base"));
  if (!b || !kt::is_f64_array(b.ptr())) return false;
  PyObject* a = b.ptr();
  const int nd = kt::ndim(a);
  const Py_intptr_t* d = kt::dims(a);
  if (nd == 1 && d[0] == 3) {
    for (Py_ssize_t i = 0; i < 3; ++i) p[i] = f64_at(a, {i});
  } else if (nd == 2 && d[0] == 1 && d[1] == 3) {
    for (Py_ssize_t i = 0; i < 3; ++i) p[i] = f64_at(a, {0, i});
  } else {
    return false;
  }
  return true;
}

// row.squeeze(axis=0): a view whose base is the (1, C) result, as the generic path returns.
py::object squeezed(py::array_t<double>& row) {
  const py::ssize_t width = row.shape(1);
  return py::array(py::dtype::of<double>(), {width},
                   {static_cast<py::ssize_t>(sizeof(double))}, row.mutable_data(), row);
}

// align_pos(x).squeeze(axis=0) for the one anchor row x: R_base^-1 applied to x - p_base.
py::object native_anchor_pos(const kt::Ctx& ctx) {
  AnchorRows rows;
  if (!locate_anchor(ctx, KT_NAME("_body_pos_w"), rows) || rows.count != 1 || rows.width != 3)
    return {};
  py::object align =
      plain_alignment(ctx.self, {{KT_NAME("align_pos"), &kt_m_TransformAlignment_align_pos},
                                 {KT_NAME("align_xyz"), &kt_m_TransformAlignment_align_xyz}});
  double b[4], p[3];
  if (!align || !base_pos(align.ptr(), p) || !base_quat(align.ptr(), b)) return {};
  py::array_t<double> diff = kt::new_f64({1, 3});
  double* d = diff.mutable_data();
  {
    kt::nat::FpWatch fp;  // finite operands can still overflow: NumPy reports that
    for (Py_ssize_t c = 0; c < 3; ++c) {
      const double x = f64_at(rows.array.ptr(), {rows.t, rows.bodies[0], c});
      if (!std::isfinite(x) || !std::isfinite(p[c])) return {};  // NumPy may warn there
      d[c] = x - p[c];
    }
    if (!fp.clean()) return {};
  }
  py::object r = kt::apply_inverse_rows(b, diff.ptr());
  if (!r) return {};
  py::array_t<double> row = py::reinterpret_steal<py::array_t<double>>(r.release());
  return squeezed(row);
}

// align_quat(q[..., [1, 2, 3, 0]]).squeeze(axis=0) for the one anchor row q.
py::object native_anchor_quat(const kt::Ctx& ctx) {
  AnchorRows rows;
  if (!locate_anchor(ctx, KT_NAME("_body_quat_w"), rows) || rows.count != 1 || rows.width != 4)
    return {};
  py::object align =
      plain_alignment(ctx.self, {{KT_NAME("align_quat"), &kt_m_TransformAlignment_align_quat}});
  double b[4];
  if (!align || !base_quat(align.ptr(), b)) return {};
  double q[4];
  for (Py_ssize_t c = 0; c < 4; ++c)
    q[c] = f64_at(rows.array.ptr(), {rows.t, rows.bodies[0], (c + 1) % 4});
  double u[4], inv[4], r[4];
  if (!kt::rot::normalize(q, u)) return {};  // the library's own error, from the generic path
  kt::rot::inv(b, inv);
  kt::rot::product(inv, u, r);
  py::array_t<double> row = kt::new_f64({1, 4});
  if (!kt::rot::normalize(r, row.mutable_data())) return {};
  return squeezed(row);
}

// np.concatenate([pos, vel], axis=0) of two float64 vectors.
py::object native_concat(PyObject* pos, PyObject* vel) {
  if (!kt::is_f64_array(pos) || !kt::is_f64_array(vel) || kt::ndim(pos) != 1 || kt::ndim(vel) != 1)
    return {};
  const Py_ssize_t n1 = kt::dims(pos)[0], n2 = kt::dims(vel)[0];
  py::array_t<double> out = kt::new_f64({n1 + n2});
  double* o = out.mutable_data();
  for (Py_ssize_t i = 0; i < n1; ++i) *o++ = f64_at(pos, {i});
  for (Py_ssize_t i = 0; i < n2; ++i) *o++ = f64_at(vel, {i});
  return std::move(out);
}

// (attribute suffix, archive member), in load order.
struct MotionMember {
  const char* suffix;
  const char* member;
};
constexpr MotionMember kMotionMembers[] = {
    {"_fps", "fps"},
    {"_joint_pos", "joint_pos"},
    {"_joint_vel", "joint_vel"},
    {"_body_pos_w", "body_pos_w"},
    {"_body_quat_w", "body_quat_w"},
    {"_body_lin_vel_w", "body_lin_vel_w"},
    {"_body_ang_vel_w", "body_ang_vel_w"},
};

py::object concat(PyObject* a, const char* b) {
  py::object s = kt::pystr(b);
  return kt::steal(PyUnicode_Concat(a, s.ptr()));
}

void load_motion(PyObject* globals, PyObject* self) {
  py::object np = KT_GLOBAL(globals, "np");
  py::object load = kt::getattr(np.ptr(), KT_NAME("load"));
  py::object dir = kt::format(attr(self, KT_NAME("current_dir")).ptr());
  py::object file = kt::format(attr(self, KT_NAME("file")).ptr());
  py::object path =
      kt::steal(PyUnicode_FromFormat("%U/assets/motion_npz/%U.npz", dir.ptr(), file.ptr()));
  py::object motion = kt::call(load.ptr(), {path.ptr()});
  kt::setattr(self, KT_NAME("motion"), motion.ptr());
  for (const MotionMember& m : kMotionMembers) {
    py::object text = kt::format(attr(self, KT_NAME("file")).ptr());
    py::object name = concat(text.ptr(), m.suffix);
    py::object key = kt::pystr(m.member);
    kt::setattr(self, name.ptr(), kt::getitem(motion.ptr(), key.ptr()).ptr());
  }
  py::object text = kt::format(attr(self, KT_NAME("file")).ptr());
  py::object name = concat(text.ptr(), "_time_step_total");
  py::object key = kt::pystr("joint_pos");
  py::object shape = attr(kt::getitem(motion.ptr(), key.ptr()).ptr(), KT_NAME("shape"));
  py::object zero = kt::pyint(0);
  kt::setattr(self, name.ptr(), kt::getitem(shape.ptr(), zero.ptr()).ptr());
}

}  // namespace

KT_METHOD(Wbt_env, __init__, nullptr, {"current_dir"}, {"file", make_stand},
          {"time_steps", make_zero}) {
  PyObject* self = ctx.self;
  build_tables_head(ctx.globals, self);
  kt::setattr(self, KT_NAME("file"), a[1]);
  kt::setattr(self, KT_NAME("current_dir"), a[0]);
  kt::setattr(self, KT_NAME("time_steps"), a[2]);
  build_tables_tail(ctx.globals, self);
  kt::callm(KT_NAME("load_motion"), {self});
  py::object cls = KT_GLOBAL(ctx.globals, "TransformAlignment");
  py::object align = kt::call(cls.ptr(), {Py_True, Py_True}, KT_KWNAMES("yaw_only", "xy_only"));
  kt::setattr(self, KT_NAME("motion_init_align"), align.ptr());
  return kt::borrow(Py_None);
}

// A motion that cannot be loaded is given up without a word, whatever the failure:
// the attributes stored so far stay and the properties report what is missing.
KT_METHOD(Wbt_env, load_motion, nullptr) {
  try {
    load_motion(ctx.globals, ctx.self);
  } KT_CATCH_ALL {
    PyErr_Clear();
  }
  return kt::borrow(Py_None);
}

KT_METHOD(Wbt_env, command, nullptr) {
  py::object np = KT_GLOBAL(ctx.globals, "np");
  py::object concatenate, pos, vel;
  if (np.ptr() == kt::bound.np) {  // NumPy's own concatenate: nothing to look up first
    pos = attr(ctx.self, KT_NAME("joint_pos"));
    vel = attr(ctx.self, KT_NAME("joint_vel"));
    if (py::object r = native_concat(pos.ptr(), vel.ptr())) return r;
    concatenate = kt::getattr(np.ptr(), KT_NAME("concatenate"));
  } else {
    concatenate = kt::getattr(np.ptr(), KT_NAME("concatenate"));
    pos = attr(ctx.self, KT_NAME("joint_pos"));
    vel = attr(ctx.self, KT_NAME("joint_vel"));
  }
  py::object parts = kt::list({pos.ptr(), vel.ptr()});
  py::object zero = kt::pyint(0);
  return kt::call(concatenate.ptr(), {parts.ptr(), zero.ptr()}, KT_KWNAMES("axis"));
}

KT_METHOD(Wbt_env, joint_pos, nullptr) { return at_step(ctx.self, KT_NAME("_joint_pos")); }
KT_METHOD(Wbt_env, joint_vel, nullptr) { return at_step(ctx.self, KT_NAME("_joint_vel")); }
KT_METHOD(Wbt_env, body_pos_w, nullptr) { return at_step(ctx.self, KT_NAME("_body_pos_w")); }
KT_METHOD(Wbt_env, body_quat_w, nullptr) { return at_step(ctx.self, KT_NAME("_body_quat_w")); }
KT_METHOD(Wbt_env, body_lin_vel_w, nullptr) {
  return at_step(ctx.self, KT_NAME("_body_lin_vel_w"));
}
KT_METHOD(Wbt_env, body_ang_vel_w, nullptr) {
  return at_step(ctx.self, KT_NAME("_body_ang_vel_w"));
}

KT_METHOD(Wbt_env, anchor_pos_w, nullptr) {
  if (py::object r = native_anchor_pos(ctx)) return r;
  py::object x = anchor_select(ctx.self, KT_NAME("_body_pos_w"));
  py::object align = attr(ctx.self, KT_NAME("motion_init_align"));
  py::object p = kt::callm(KT_NAME("align_pos"), {align.ptr(), x.ptr()});
  return squeeze0(p.ptr());
}

KT_METHOD(Wbt_env, anchor_pos_w0, nullptr) {
  if (py::object r = native_anchor_raw(ctx, KT_NAME("_body_pos_w"))) return r;
  return anchor_select(ctx.self, KT_NAME("_body_pos_w"));
}

KT_METHOD(Wbt_env, anchor_quat_w, nullptr) {
  if (py::object r = native_anchor_quat(ctx)) return r;
  py::object q = anchor_select(ctx.self, KT_NAME("_body_quat_w"));
  py::object q_xyzw = to_xyzw(q.ptr());
  py::object align = attr(ctx.self, KT_NAME("motion_init_align"));
  py::object r = kt::callm(KT_NAME("align_quat"), {align.ptr(), q_xyzw.ptr()});
  return squeeze0(r.ptr());
}

KT_METHOD(Wbt_env, anchor_lim_vel_w, nullptr) {
  if (py::object r = native_anchor_raw(ctx, KT_NAME("_body_lin_vel_w"))) return r;
  return anchor_select(ctx.self, KT_NAME("_body_lin_vel_w"));
}

KT_METHOD(Wbt_env, anchor_ang_vel_w, nullptr) {
  if (py::object r = native_anchor_raw(ctx, KT_NAME("_body_ang_vel_w"))) return r;
  return anchor_select(ctx.self, KT_NAME("_body_ang_vel_w"));
}

KT_METHOD(Wbt_env, update_time_steps, nullptr, {"step"}) {
  kt::setattr(ctx.self, KT_NAME("time_steps"), a[0]);
  return kt::borrow(Py_None);
}

// The base comes from body 7 of the full body axis (motion_anchor_body_index read
// against the recording directly), not from the anchor body the properties serve.
KT_METHOD(Wbt_env, reset, nullptr) {
  PyObject* self = ctx.self;
  kt::setattr(self, KT_NAME("time_steps"), kt::pyint(0).ptr());
  py::object pos_all = attr(self, KT_NAME("body_pos_w"));
  py::object which = attr(self, KT_NAME("motion_anchor_body_index"));
  py::object pos = kt::callm(KT_NAME("copy"), {kt::getitem(pos_all.ptr(), which.ptr()).ptr()});
  py::object quat_all = attr(self, KT_NAME("body_quat_w"));
  which = attr(self, KT_NAME("motion_anchor_body_index"));
  py::object quat = kt::callm(KT_NAME("copy"), {kt::getitem(quat_all.ptr(), which.ptr()).ptr()});
  quat = to_xyzw(quat.ptr());
  py::object align = attr(self, KT_NAME("motion_init_align"));
  kt::callm(KT_NAME("set_base"), {align.ptr(), quat.ptr(), pos.ptr()}, KT_KWNAMES("quat", "pos"));
  return kt::borrow(Py_None);
}

namespace kt {

void setup_wbt_env(PyObject* module) {
  using M = Member;
  py::object cls = make_class(module, "Wbt_env", nullptr,
                              {{M::kMethod, &kt_m_Wbt_env___init__},
                               {M::kMethod, &kt_m_Wbt_env_load_motion},
                               {M::kProperty, &kt_m_Wbt_env_command},
                               {M::kProperty, &kt_m_Wbt_env_joint_pos},
                               {M::kProperty, &kt_m_Wbt_env_joint_vel},
                               {M::kProperty, &kt_m_Wbt_env_body_pos_w},
                               {M::kProperty, &kt_m_Wbt_env_body_quat_w},
                               {M::kProperty, &kt_m_Wbt_env_body_lin_vel_w},
                               {M::kProperty, &kt_m_Wbt_env_body_ang_vel_w},
                               {M::kProperty, &kt_m_Wbt_env_anchor_pos_w},
                               {M::kProperty, &kt_m_Wbt_env_anchor_pos_w0},
                               {M::kProperty, &kt_m_Wbt_env_anchor_quat_w},
                               {M::kProperty, &kt_m_Wbt_env_anchor_lim_vel_w},
                               {M::kProperty, &kt_m_Wbt_env_anchor_ang_vel_w},
                               {M::kMethod, &kt_m_Wbt_env_update_time_steps},
                               {M::kMethod, &kt_m_Wbt_env_reset}});
  bind(module, "Wbt_env", cls.ptr());
}

}  // namespace kt
