// Wbt_env's robot tables as the instance carries them: lists built from the constants of
// robot_tables.h, then the arrays made from them.
#include "robot_tables.h"

#include <cstddef>

#include "kinetrack.h"

namespace kinetrack::robot {

namespace {

// Fills an instance with its robot tables in two passes that share state only through the
// instance's attributes. The first pass turns constants into Python lists and stores each one,
// then reads stored lists back to build the name-to-index maps, the index lists and the float32
// copies, so a source must be set before anything derived from it. The second pass needs the first
// to have run: it replaces six of the lists with NumPy arrays and reorders one of them by an index
// list from the first pass.
py::object num(const Num& n) {
  // The double holds any int exactly, so the cast back loses nothing: 120 becomes the int 120,
  // while 0.0 stays a float.
  return n.integer ? kt::pyint(static_cast<long>(n.value)) : kt::pyfloat(n.value);
}

template <class F>
py::object num_list(F&& at, std::size_t n) {
  py::object l = kt::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  // PyList_New leaves the slots null and PyList_SET_ITEM takes over the reference it is given,
  // hence release(); without it the temporary would drop the object the list still points to.
  for (std::size_t i = 0; i < n; ++i)
    PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(i), num(at(i)).release().ptr());
  return l;
}

template <std::size_t N>
py::object int_list(const int (&v)[N]) {
  // Num(v[i]) picks the int constructor, so the entries become Python ints; index_value in
  // wbt_env.cpp accepts no other type for body indices.
  return num_list([&](std::size_t i) { return Num(v[i]); }, N);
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
  // PyIter_Next returns null both at the end and on an error, so only the PyErr_Occurred check
  // after the loop tells a finished pass from a broken one.
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object name = kt::steal(raw);
    // A repeated name would keep its last position, as in the dict comprehension.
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
    // The iterator hands over a new reference; name owns it until the end of the pass, which keeps
    // raw valid for the lookup.
    py::object name = kt::steal(raw);
    // PyList_Append takes its own reference, unlike PyList_SET_ITEM, so the looked-up temporary is
    // not released here.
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

// Each table is stored at once: later ones read earlier ones back from the instance.
void set(PyObject* self, PyObject* name, const py::object& value) {
  kt::setattr(self, name, value.ptr());
}

// One column of the per-joint constants, as a list.
py::object column(Num JointConstants::* field) {
  // The member pointer selects the column: &C::kp yields 120 at position 0 and 40.179237 at
  // position 12, so ints and floats can mix in one list.
  return num_list([&](std::size_t i) { return kJointConstants[i].*field; }, kJoints);
}
py::object filled(Num value) {
  return num_list([&](std::size_t) { return value; }, kJoints);
}

// {name: i for i, name in enumerate(self.<names>)}
py::object index_of_attr(PyObject* self, PyObject* names) {
  return index_of(attr(self, names).ptr());
}
// [self.<mapping>[name] for name in self.<names>]
py::object lookup_attrs(PyObject* self, PyObject* mapping, PyObject* names) {
  // Both temporaries live until the full call ends, so the raw pointers stay valid throughout.
  return lookup_all(attr(self, mapping).ptr(), attr(self, names).ptr());
}

}  // namespace

// The lists, in the order the instance gains them: body indices, per-joint constants,
// their float32 copies, body and joint names with their index maps, the time steps.
void store_robot_lists(PyObject* globals, PyObject* self) {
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
    // Indexing with (None, :) puts an axis of length one in front, turning shape (29,) into (1,
    // 29); the values stay in interleaved joint order.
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
  // Multiplies the two attributes just stored, 0.005 * 4, giving a control_dt of 0.02.
  py::object dt = kt::steal(PyNumber_Multiply(attr(self, KT_NAME("sim_dt")).ptr(),
                                              attr(self, KT_NAME("sim_decimation")).ptr()));
  set(self, KT_NAME("control_dt"), dt);
}

// The per-joint lists as float64 arrays, then effort_limit_sim moved to the sequential
// joint order.
void store_robot_arrays(PyObject* globals, PyObject* self) {
  // No dtype is passed, so NumPy infers it: each of these lists holds at least one float (kd mixes
  // 5 with 2.5578897), which makes the whole array float64.
  for (PyObject* name :
       {KT_NAME("action_scales"), KT_NAME("default_joint_pos"), KT_NAME("default_joint_vel"),
        KT_NAME("kp"), KT_NAME("kd"), KT_NAME("effort_limit_sim")}) {
    py::object np = KT_GLOBAL(globals, "np");
    py::object array = kt::getattr(np.ptr(), KT_NAME("array"));
    py::object values = attr(self, name);
    kt::setattr(self, name, kt::call(array.ptr(), {values.ptr()}).ptr());
  }
  // This has to follow the loop, because a plain Python list cannot be indexed by a list of
  // positions.
  py::object effort = attr(self, KT_NAME("effort_limit_sim"));
  py::object order = attr(self, KT_NAME("target_indices_action"));
  // Entry i of order is the interleaved position of sequential joint i. For left_hip_roll_joint, i
  // = 1 and order[1] = 3, so slot 1 changes from 88.0 to 139.0. Running this step twice would
  // permute the values again.
  kt::setattr(self, KT_NAME("effort_limit_sim"), kt::getitem(effort.ptr(), order.ptr()).ptr());
}

}  // namespace kinetrack::robot
