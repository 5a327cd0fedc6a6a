// The reference motion environment Wbt_env: the robot's tables, one recorded motion
// and the anchor alignment to the base that reset() takes from the recording.
#include <initializer_list>

#include "alignment.h"
#include "kinetrack.h"
#include "native/arrays.h"
#include "native/gates.h"
#include "native/run.h"
#include "robot_tables.h"

namespace {

namespace nat = kinetrack::native;
namespace alignment = kinetrack::alignment;

py::object attr(PyObject* self, PyObject* name) { return kt::getattr(self, name); }

// --- per-motion lookups --------------------------------------------------------

// getattr(self, f"{self.file}{suffix}")
py::object motion_attr(PyObject* self, PyObject* suffix) {
  // The name is put together on each call, so changing file switches every property to another
  // motion, provided its arrays have been stored. For file "stand" and the suffix "_joint_pos" the
  // attribute read is stand_joint_pos.
  py::object file = attr(self, KT_NAME("file"));
  py::object text = kt::format(file.ptr());
  py::object name = kt::steal(PyUnicode_Concat(text.ptr(), suffix));
  return attr(self, name.ptr());
}

// The stored array indexed on its first axis with the current step: a view.
py::object at_step(PyObject* self, PyObject* suffix) {
  // With an integer step, a (T, J) array gives (J,) and a (T, B, C) array gives (B, C). Since the
  // result shares memory with the recording, writing into it changes the motion for later reads.
  py::object array = motion_attr(self, suffix);
  py::object t = attr(self, KT_NAME("time_steps"));
  return kt::getitem(array.ptr(), t.ptr());
}

// A[:, self.body_index][self.time_steps, self.motion_anchor_body_index]
py::object anchor_select(PyObject* self, PyObject* suffix) {
  // Two selections are chained because the anchor index counts within the tracked bodies, not
  // within the recording. With body_index [0, 4, 9] and anchor index [2], the row returned is that
  // of recorded body 9.
  py::object array = motion_attr(self, suffix);
  py::object all = kt::steal(PySlice_New(nullptr, nullptr, nullptr));
  py::object bodies = attr(self, KT_NAME("body_index"));
  py::object key = kt::tuple({all.ptr(), bodies.ptr()});
  // Indexing with a list copies the tracked bodies of every frame, although only one frame is used
  // afterwards. The native path avoids this by resolving the body number first.
  py::object tracked = kt::getitem(array.ptr(), key.ptr());
  py::object t = attr(self, KT_NAME("time_steps"));
  py::object anchor = attr(self, KT_NAME("motion_anchor_body_index"));
  py::object key2 = kt::tuple({t.ptr(), anchor.ptr()});
  // An integer step together with a list of anchors gives (count, C), so a single anchor still has
  // a leading axis of length 1.
  return kt::getitem(tracked.ptr(), key2.ptr());
}

// q[..., [1, 2, 3, 0]]: scalar-first to scalar-last, a copy.
py::object to_xyzw(PyObject* q) {
  py::object order = kt::list({KT_INT(1), KT_INT(2), KT_INT(3), KT_INT(0)});
  py::object key = kt::tuple({Py_Ellipsis, order.ptr()});
  return kt::getitem(q, key.ptr());
}

py::object squeeze0(PyObject* a) {
  return kt::callm(KT_NAME("squeeze"), {a, KT_INT(0)}, KT_KWNAMES("axis"));
}

// --- native per-step reads ---------------------------------------------------------
// Taken only where the result is certain to equal the generic path's: a Wbt_env of this
// module (no subclass), string motion name, float64 recordings, integer step and index
// lists, and the module's own TransformAlignment with its own methods over the bound
// NumPy and SciPy. Gatekeeping only reads instance attributes of plain objects, which
// has no side effects, so a declined case simply runs the generic path from the start.

// An instance of the very Wbt_env class whose method is running.
bool plain_env(const kt::Ctx& ctx) {
  PyObject* module = kt::defining_module(ctx.self);
  return module && PyModule_GetDict(module) == ctx.globals && nat::np_is_numpy(ctx.globals);
}

// Applies Python's index rule to an exact int: for size 14, -1 becomes 13, while 14 and -15 are
// refused. Bools and NumPy integers are refused too, since they are not exact ints. On refusal out
// is left untouched and no error stays set.
bool index_value(PyObject* o, Py_ssize_t size, Py_ssize_t* out) {
  if (!PyLong_CheckExact(o)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  // -1 is also a legitimate value, so it counts as a failure only when an error is set. Overflow
  // sets no error and is reported through the flag.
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
  const char* p = nat::data(a);
  const Py_intptr_t* st = nat::strides(a);
  int k = 0;
  for (Py_ssize_t i : idx) p += i * st[k++];
  return *reinterpret_cast<const double*>(p);
}

// The anchor rows of one recorded quantity at the current step: recording (T, B, C),
// step t, and the body of each anchor entry.
struct AnchorRows {
  // Owns a reference, so the recording stays alive while its elements are read even if the
  // attribute is replaced.
  py::object array;
  Py_ssize_t t = 0, width = 0;
  // Holds resolved, non-negative positions on the recording's body axis. Only the first count
  // entries are set.
  Py_ssize_t bodies[8];
  Py_ssize_t count = 0;
};

bool locate_anchor(const kt::Ctx& ctx, PyObject* suffix, AnchorRows& out) {
  PyObject* self = ctx.self;
  if (!plain_env(ctx)) return false;
  py::object file = kt::optional_attr(self, KT_NAME("file"));
  if (!file || !PyUnicode_CheckExact(file.ptr())) return false;
  py::object name = kt::steal(PyUnicode_Concat(file.ptr(), suffix));
  out.array = kt::optional_attr(self, name.ptr());
  PyObject* a = out.array.ptr();
  if (!a || !nat::is_f64_array(a) || nat::ndim(a) != 3) return false;
  const Py_ssize_t frames = nat::dims(a)[0], bodies = nat::dims(a)[1];
  out.width = nat::dims(a)[2];

  py::object tracked = kt::optional_attr(self, KT_NAME("body_index"));
  py::object step = kt::optional_attr(self, KT_NAME("time_steps"));
  py::object anchor = kt::optional_attr(self, KT_NAME("motion_anchor_body_index"));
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
  const Py_intptr_t dims[2] = {rows.count, rows.width};
  py::object out = nat::new_array(2, dims);
  double* o = nat::out_data(out);
  for (Py_ssize_t j = 0; j < rows.count; ++j)
    for (Py_ssize_t c = 0; c < rows.width; ++c)
      *o++ = f64_at(rows.array.ptr(), {rows.t, rows.bodies[j], c});
  return out;
}

// row.squeeze(axis=0) of a (1, C) result: a view whose base is the result, as the
// generic path returns. Empty for more rows (a stack of base rotations), where squeeze
// raises: the generic path then reports it.
py::object squeezed(const py::object& row) {
  if (!row || nat::ndim(row.ptr()) != 2 || nat::dims(row.ptr())[0] != 1) return {};
  const py::ssize_t width = nat::dims(row.ptr())[1];
  return py::array(py::dtype::of<double>(), {width}, {static_cast<py::ssize_t>(sizeof(double))},
                   nat::out_data(row), row);
}

// The anchor row of `suffix` as a new (1, width) array, or empty.
py::object anchor_row(const kt::Ctx& ctx, PyObject* suffix, Py_ssize_t width, int shift = 0) {
  AnchorRows rows;
  if (!locate_anchor(ctx, suffix, rows) || rows.count != 1 || rows.width != width) return {};
  const Py_intptr_t dims[2] = {1, width};
  py::object row = nat::new_array(2, dims);
  double* r = nat::out_data(row);
  for (Py_ssize_t c = 0; c < width; ++c)
    r[c] = f64_at(rows.array.ptr(), {rows.t, rows.bodies[0], (c + shift) % width});
  return row;
}

// An anchor read through the alignment: motion_init_align.<method>(x).squeeze(axis=0)
// for the anchor rows x of the recorded quantity `suffix`; quaternions are reordered to
// scalar-last first.
enum class Quantity { kPosition, kQuaternion };

py::object native_aligned_anchor(const kt::Ctx& ctx, PyObject* suffix, Quantity what) {
  const bool quat = what == Quantity::kQuaternion;
  py::object x = quat ? anchor_row(ctx, suffix, 4, 1) : anchor_row(ctx, suffix, 3);
  py::object align = x ? kt::optional_attr(ctx.self, KT_NAME("motion_init_align")) : py::object();
  if (!align) return {};
  const auto base = alignment::BaseRead::kAsQuat;
  return squeezed(quat ? alignment::align_quat(align.ptr(), x.ptr(), base)
                       : alignment::align_pos(align.ptr(), x.ptr(), base));
}

py::object aligned_anchor(const kt::Ctx& ctx, PyObject* suffix, PyObject* method, Quantity what) {
  if (py::object r = native_aligned_anchor(ctx, suffix, what)) return r;
  py::object x = anchor_select(ctx.self, suffix);
  if (what == Quantity::kQuaternion) x = to_xyzw(x.ptr());
  py::object align = attr(ctx.self, KT_NAME("motion_init_align"));
  py::object r = kt::callm(method, {align.ptr(), x.ptr()});
  return squeeze0(r.ptr());
}

// np.concatenate([pos, vel], axis=0) of two float64 vectors.
py::object native_concat(PyObject* pos, PyObject* vel) {
  if (!nat::is_f64_array(pos) || !nat::is_f64_array(vel) || nat::ndim(pos) != 1 ||
      nat::ndim(vel) != 1)
    return {};
  const Py_ssize_t n1 = nat::dims(pos)[0], n2 = nat::dims(vel)[0];
  const Py_intptr_t n = n1 + n2;
  py::object out = nat::new_array(1, &n);
  double* o = nat::out_data(out);
  for (Py_ssize_t i = 0; i < n1; ++i) *o++ = f64_at(pos, {i});
  for (Py_ssize_t i = 0; i < n2; ++i) *o++ = f64_at(vel, {i});
  return out;
}

// (attribute suffix, archive member), in load order.
struct MotionMember {
  const char* suffix;
  const char* member;
};
// The order decides what survives a failed load: if one member is missing, the attributes of those
// before it are already stored and those after it are not.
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
  // For the directory "/d" and the motion "stand" this is /d/assets/motion_npz/stand.npz. Both
  // parts were formatted to strings beforehand because %U requires them.
  py::object path =
      kt::steal(PyUnicode_FromFormat("%U/assets/motion_npz/%U.npz", dir.ptr(), file.ptr()));
  py::object motion = kt::call(load.ptr(), {path.ptr()});
  // The opened archive is stored before any member is read, so it is present even when a later
  // member fails.
  kt::setattr(self, KT_NAME("motion"), motion.ptr());
  for (const MotionMember& m : kMotionMembers) {
    py::object text = kt::format(attr(self, KT_NAME("file")).ptr());
    py::object name = concat(text.ptr(), m.suffix);
    py::object key = kt::pystr(m.member);
    kt::setattr(self, name.ptr(), kt::getitem(motion.ptr(), key.ptr()).ptr());
  }
  py::object text = kt::format(attr(self, KT_NAME("file")).ptr());
  py::object name = concat(text.ptr(), "_time_step_total");
  // The number of frames is the length of the first axis of joint_pos, stored under the motion's
  // name with _time_step_total. It is set last, so its presence means all the members were stored.
  py::object key = kt::pystr("joint_pos");
  py::object shape = attr(kt::getitem(motion.ptr(), key.ptr()).ptr(), KT_NAME("shape"));
  py::object zero = kt::pyint(0);
  kt::setattr(self, name.ptr(), kt::getitem(shape.ptr(), zero.ptr()).ptr());
}

}  // namespace

KT_METHOD(Wbt_env, __init__, nullptr, {"current_dir"}, {"file", "stand"}, {"time_steps", 0}) {
  PyObject* self = ctx.self;
  kinetrack::robot::store_robot_lists(ctx.globals, self);
  kt::setattr(self, KT_NAME("file"), a[1]);
  kt::setattr(self, KT_NAME("current_dir"), a[0]);
  kt::setattr(self, KT_NAME("time_steps"), a[2]);
  kinetrack::robot::store_robot_arrays(ctx.globals, self);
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
    KT_PASS_FORCED_UNWIND();
    PyErr_Clear();
  }
  return kt::borrow(Py_None);
}

KT_METHOD(Wbt_env, command, nullptr) {
  py::object np = KT_GLOBAL(ctx.globals, "np");
  py::object concatenate, pos, vel;
  if (np.ptr() == nat::bound.np) {  // NumPy's own concatenate: nothing to look up first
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

// The six properties from here on return the data as recorded, without alignment and for all
// bodies or joints, with quaternions scalar first.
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
  return aligned_anchor(ctx, KT_NAME("_body_pos_w"), KT_NAME("align_pos"), Quantity::kPosition);
}

KT_METHOD(Wbt_env, anchor_pos_w0, nullptr) {
  // The unaligned counterpart of anchor_pos_w: values are in the recording's own frame and the
  // shape is (count, 3).
  if (py::object r = native_anchor_raw(ctx, KT_NAME("_body_pos_w"))) return r;
  return anchor_select(ctx.self, KT_NAME("_body_pos_w"));
}

KT_METHOD(Wbt_env, anchor_quat_w, nullptr) {
  return aligned_anchor(ctx, KT_NAME("_body_quat_w"), KT_NAME("align_quat"), Quantity::kQuaternion);
}

KT_METHOD(Wbt_env, anchor_lim_vel_w, nullptr) {
  // As with the angular velocity, the alignment is not applied, so these components do not share
  // the frame of anchor_pos_w once a base is set.
  if (py::object r = native_anchor_raw(ctx, KT_NAME("_body_lin_vel_w"))) return r;
  return anchor_select(ctx.self, KT_NAME("_body_lin_vel_w"));
}

KT_METHOD(Wbt_env, anchor_ang_vel_w, nullptr) {
  if (py::object r = native_anchor_raw(ctx, KT_NAME("_body_ang_vel_w"))) return r;
  return anchor_select(ctx.self, KT_NAME("_body_ang_vel_w"));
}

KT_METHOD(Wbt_env, update_time_steps, nullptr, {"step"}) {
  // The step is stored as given, without a range check. A step beyond the recording raises only
  // when a property is next read, and a negative one counts from the end.
  kt::setattr(ctx.self, KT_NAME("time_steps"), a[0]);
  return kt::borrow(Py_None);
}

// The base comes from body 7 of the full body axis (motion_anchor_body_index read
// against the recording directly), not from the anchor body the properties serve.
KT_METHOD(Wbt_env, reset, nullptr) {
  PyObject* self = ctx.self;
  // Must come first, because body_pos_w and body_quat_w read time_steps; otherwise the base would
  // be taken from whatever step was last played.
  kt::setattr(self, KT_NAME("time_steps"), kt::pyint(0).ptr());
  py::object pos_all = attr(self, KT_NAME("body_pos_w"));
  py::object which = attr(self, KT_NAME("motion_anchor_body_index"));
  // Indexing with a one-entry list keeps the body axis, giving a (1, 3) position and below a (1,
  // 4) quaternion, shapes that base_pos and base_quat accept. The copy keeps the base apart from
  // the recording.
  py::object pos = kt::callm(KT_NAME("copy"), {kt::getitem(pos_all.ptr(), which.ptr()).ptr()});
  py::object quat_all = attr(self, KT_NAME("body_quat_w"));
  which = attr(self, KT_NAME("motion_anchor_body_index"));
  py::object quat = kt::callm(KT_NAME("copy"), {kt::getitem(quat_all.ptr(), which.ptr()).ptr()});
  quat = to_xyzw(quat.ptr());
  py::object align = attr(self, KT_NAME("motion_init_align"));
  // The native reads fetch the base from the alignment object on every call, so nothing else has
  // to be refreshed after this.
  kt::callm(KT_NAME("set_base"), {align.ptr(), quat.ptr(), pos.ptr()}, KT_KWNAMES("quat", "pos"));
  return kt::borrow(Py_None);
}

namespace kinetrack {

void setup_wbt_env(PyObject* module) {
  py::object cls = kt::make_class(
      module, "Wbt_env", nullptr,
      {&Wbt_env___init___def, &Wbt_env_load_motion_def, kt::property(&Wbt_env_command_def),
       kt::property(&Wbt_env_joint_pos_def), kt::property(&Wbt_env_joint_vel_def),
       kt::property(&Wbt_env_body_pos_w_def), kt::property(&Wbt_env_body_quat_w_def),
       kt::property(&Wbt_env_body_lin_vel_w_def), kt::property(&Wbt_env_body_ang_vel_w_def),
       kt::property(&Wbt_env_anchor_pos_w_def), kt::property(&Wbt_env_anchor_pos_w0_def),
       kt::property(&Wbt_env_anchor_quat_w_def), kt::property(&Wbt_env_anchor_lim_vel_w_def),
       kt::property(&Wbt_env_anchor_ang_vel_w_def), &Wbt_env_update_time_steps_def,
       &Wbt_env_reset_def});
  kt::bind(module, "Wbt_env", cls.ptr());
}

}  // namespace kinetrack
