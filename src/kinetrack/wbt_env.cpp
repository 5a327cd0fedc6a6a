// The reference motion environment Wbt_env: the robot's tables, one recorded motion
// and the anchor alignment to the base that reset() takes from the recording.
#include "kinetrack.h"
#include "robot_tables.h"

#include <initializer_list>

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
void build_tables_head(PyObject* globals, PyObject* self) {
  using namespace rt;
  kt::setattr(self, KT_NAME("body_index"), int_list(kBodyIndex).ptr());
  kt::setattr(self, KT_NAME("motion_anchor_body_index"), int_list(kMotionAnchorBodyIndex).ptr());
  kt::setattr(self, KT_NAME("robot_anchor_body_index"), int_list(kRobotAnchorBodyIndex).ptr());

  const auto& jc = kJointConstants;
  kt::setattr(self, KT_NAME("action_scales"),
              num_list([](std::size_t) { return kActionScale; }, kJoints).ptr());
  kt::setattr(self, KT_NAME("default_joint_pos"),
              num_list([&](std::size_t i) { return jc[i].default_pos; }, kJoints).ptr());
  kt::setattr(self, KT_NAME("default_joint_vel"),
              num_list([](std::size_t) { return kDefaultJointVel; }, kJoints).ptr());
  kt::setattr(self, KT_NAME("kp"), num_list([&](std::size_t i) { return jc[i].kp; }, kJoints).ptr());
  kt::setattr(self, KT_NAME("kd"), num_list([&](std::size_t i) { return jc[i].kd; }, kJoints).ptr());
  kt::setattr(self, KT_NAME("effort_limit_sim"),
              num_list([](std::size_t i) { return kEffortLimitInterleaved[i]; }, kJoints).ptr());
  kt::setattr(self, KT_NAME("action_min"),
              num_list([&](std::size_t i) { return jc[i].action_min; }, kJoints).ptr());
  kt::setattr(self, KT_NAME("action_max"),
              num_list([&](std::size_t i) { return jc[i].action_max; }, kJoints).ptr());

  kt::setattr(self, KT_NAME("action_min_a"), float32_copy(globals, self, KT_NAME("action_min")).ptr());
  kt::setattr(self, KT_NAME("action_max_a"), float32_copy(globals, self, KT_NAME("action_max")).ptr());
  kt::setattr(self, KT_NAME("kp_a"), float32_copy(globals, self, KT_NAME("kp")).ptr());
  kt::setattr(self, KT_NAME("kd_a"), float32_copy(globals, self, KT_NAME("kd")).ptr());
  {
    // numpy.array(self.effort_limit_sim, dtype=numpy.float32)[None, :]
    py::object row = float32_copy(globals, self, KT_NAME("effort_limit_sim"));
    py::object all = kt::steal(PySlice_New(nullptr, nullptr, nullptr));
    py::object key = kt::tuple({Py_None, all.ptr()});
    kt::setattr(self, KT_NAME("effort_limit"), kt::getitem(row.ptr(), key.ptr()).ptr());
  }

  kt::setattr(self, KT_NAME("orig_names"), str_list(kBodies).ptr());
  kt::setattr(self, KT_NAME("orig_names_e"), str_list(kBodiesE).ptr());
  kt::setattr(self, KT_NAME("target_names"), str_list(kTargetBodies).ptr());
  kt::setattr(self, KT_NAME("name_to_idx"), index_of(attr(self, KT_NAME("orig_names")).ptr()).ptr());
  kt::setattr(self, KT_NAME("name_to_idx_e"),
              index_of(attr(self, KT_NAME("orig_names_e")).ptr()).ptr());
  kt::setattr(self, KT_NAME("target_indices"),
              lookup_all(attr(self, KT_NAME("name_to_idx")).ptr(),
                         attr(self, KT_NAME("target_names")).ptr())
                  .ptr());
  kt::setattr(self, KT_NAME("target_indices_e"),
              lookup_all(attr(self, KT_NAME("name_to_idx_e")).ptr(),
                         attr(self, KT_NAME("target_names")).ptr())
                  .ptr());

  kt::setattr(self, KT_NAME("orig_names_joint"), str_list(kSequentialJoints).ptr());
  kt::setattr(self, KT_NAME("target_names_joint"), str_list(kInterleavedJoints).ptr());
  kt::setattr(self, KT_NAME("name_to_idx_joint"),
              index_of(attr(self, KT_NAME("orig_names_joint")).ptr()).ptr());
  kt::setattr(self, KT_NAME("target_indices_joint"),
              lookup_all(attr(self, KT_NAME("name_to_idx_joint")).ptr(),
                         attr(self, KT_NAME("target_names_joint")).ptr())
                  .ptr());

  kt::setattr(self, KT_NAME("target_names_action"), str_list(kSequentialJoints).ptr());
  kt::setattr(self, KT_NAME("orig_names_action"), str_list(kInterleavedJoints).ptr());
  kt::setattr(self, KT_NAME("name_to_idx_action"),
              index_of(attr(self, KT_NAME("orig_names_action")).ptr()).ptr());
  kt::setattr(self, KT_NAME("target_indices_action"),
              lookup_all(attr(self, KT_NAME("name_to_idx_action")).ptr(),
                         attr(self, KT_NAME("target_names_action")).ptr())
                  .ptr());

  kt::setattr(self, KT_NAME("sim_decimation"), kt::pyint(kSimDecimation).ptr());
  kt::setattr(self, KT_NAME("sim_dt"), kt::pyfloat(kSimDt).ptr());
  py::object dt = kt::steal(PyNumber_Multiply(attr(self, KT_NAME("sim_dt")).ptr(),
                                              attr(self, KT_NAME("sim_decimation")).ptr()));
  kt::setattr(self, KT_NAME("control_dt"), dt.ptr());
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
  } catch (...) {
    PyErr_Clear();
  }
  return kt::borrow(Py_None);
}

KT_METHOD(Wbt_env, command, nullptr) {
  py::object np = KT_GLOBAL(ctx.globals, "np");
  py::object concatenate = kt::getattr(np.ptr(), KT_NAME("concatenate"));
  py::object pos = attr(ctx.self, KT_NAME("joint_pos"));
  py::object vel = attr(ctx.self, KT_NAME("joint_vel"));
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
  py::object x = anchor_select(ctx.self, KT_NAME("_body_pos_w"));
  py::object align = attr(ctx.self, KT_NAME("motion_init_align"));
  py::object p = kt::callm(KT_NAME("align_pos"), {align.ptr(), x.ptr()});
  return squeeze0(p.ptr());
}

KT_METHOD(Wbt_env, anchor_pos_w0, nullptr) {
  return anchor_select(ctx.self, KT_NAME("_body_pos_w"));
}

KT_METHOD(Wbt_env, anchor_quat_w, nullptr) {
  py::object q = anchor_select(ctx.self, KT_NAME("_body_quat_w"));
  py::object q_xyzw = to_xyzw(q.ptr());
  py::object align = attr(ctx.self, KT_NAME("motion_init_align"));
  py::object r = kt::callm(KT_NAME("align_quat"), {align.ptr(), q_xyzw.ptr()});
  return squeeze0(r.ptr());
}

KT_METHOD(Wbt_env, anchor_lim_vel_w, nullptr) {
  return anchor_select(ctx.self, KT_NAME("_body_lin_vel_w"));
}

KT_METHOD(Wbt_env, anchor_ang_vel_w, nullptr) {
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
