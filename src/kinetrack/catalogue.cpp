// The joint model catalogue: JointArea, JointInfo and robot_model. The enumeration and
// the record come from the standard library's own machinery.
#include "kinetrack.h"

#include <cstddef>
#include <utility>

namespace {

// Turns constant joint tables into three Python objects when the module is set up: an Enum of body
// areas, a dataclass for one joint's limits and gains, and a dict from area to a list of joint
// records. setup_catalogue runs the builders in a fixed order, because make_robot_model finds the
// two classes by name in the module's globals, where the earlier builders have bound them. The
// tables hold plain C++ data; Python objects are created from them only inside the builders.
struct JointRow {
  const char* name;
  // The order matches the fields declared in make_joint_info, since make_robot_model passes these
  // values by position. Swapping two here would swap them in the records without an error.
  double lower_limit, upper_limit, kp, kd;
};

// Waist and wrist rows run yaw, pitch, roll.
constexpr JointRow kLeg[] = {
    {"left_hip_pitch_joint", -2.704, 2.556, 120.0, 5.0},
    {"left_hip_roll_joint", -0.235, 2.906, 120.0, 5.0},
    {"left_hip_yaw_joint", -1.684, 3.43, 120.0, 5.0},
    {"left_knee_joint", 0.0, 2.4073, 150.0, 5.0},
    {"left_ankle_pitch_joint", -0.803, 0.453, 40.0, 2.0},
    {"left_ankle_roll_joint", -0.2625, 0.2625, 40.0, 2.0},
    {"right_hip_pitch_joint", -2.704, 2.556, 120.0, 5.0},
    {"right_hip_roll_joint", -2.906, 0.235, 120.0, 5.0},
    {"right_hip_yaw_joint", -3.43, 1.684, 120.0, 5.0},
    {"right_knee_joint", 0.0, 2.4073, 150.0, 5.0},
    {"right_ankle_pitch_joint", -0.803, 0.453, 40.0, 2.0},
    {"right_ankle_roll_joint", -0.2625, 0.2625, 40.0, 2.0},
};
constexpr JointRow kWaist[] = {
    {"waist_yaw_joint", -3.4296, 2.3824, 40.179237, 2.5578897},
    {"waist_pitch_joint", -0.314, 0.314, 200.0, 2.0},
    {"waist_roll_joint", -0.488, 0.488, 200.0, 2.0},
};
// Roll joints mirror between the sides by swapping and negating their limits:
// left_shoulder_roll_joint spans -0.061 to 2.993 and right_shoulder_roll_joint -2.993 to 0.061.
// Pitch, yaw and elbow rows are the same on both sides.
constexpr JointRow kArm[] = {
    {"left_shoulder_pitch_joint", -3.08, 2.04, 40.0, 1.0},
    {"left_shoulder_roll_joint", -0.061, 2.993, 40.0, 1.0},
    {"left_shoulder_yaw_joint", -2.556, 2.556, 40.0, 1.0},
    {"left_elbow_joint", -2.3556, 0.0, 40.0, 1.0},
    {"left_wrist_yaw_joint", -2.556, 2.556, 20.0, 1.0},
    {"left_wrist_pitch_joint", -0.558, 0.558, 20.0, 1.0},
    {"left_wrist_roll_joint", -1.571, 0.724, 40.0, 1.0},
    {"right_shoulder_pitch_joint", -3.08, 2.04, 40.0, 1.0},
    {"right_shoulder_roll_joint", -2.993, 0.061, 40.0, 1.0},
    {"right_shoulder_yaw_joint", -2.556, 2.556, 40.0, 1.0},
    {"right_elbow_joint", -2.3556, 0.0, 40.0, 1.0},
    {"right_wrist_yaw_joint", -2.556, 2.556, 20.0, 1.0},
    {"right_wrist_pitch_joint", -0.558, 0.558, 20.0, 1.0},
    {"right_wrist_roll_joint", -0.724, 1.571, 40.0, 1.0},
};
constexpr JointRow kHead[] = {
    {"head_pitch_joint", -0.61087, 0.61087, 20.0, 2.0},
    {"head_yaw_joint", -0.61087, 0.61087, 20.0, 2.0},
};

// One area's table with its length, which lets tables of different sizes sit in one array. The
// area string must also appear in kAreas, because make_robot_model fetches it as an attribute of
// JointArea.
struct AreaRows {
  const char* area;
  const JointRow* rows;
  std::size_t count;
};
// N is deduced from the array's type, so a row added to a table reaches the model with no count to
// edit; kHead gives 2 and kArm 14.
template <std::size_t N>
constexpr AreaRows rows_of(const char* area, const JointRow (&rows)[N]) {
  return {area, rows, N};
}

// Enumeration order, and the (different) order of robot_model's keys.
constexpr const char* kAreas[] = {"HEAD", "ARM", "WAIST", "LEG"};
constexpr AreaRows kModel[] = {rows_of("LEG", kLeg), rows_of("WAIST", kWaist), rows_of("ARM", kArm),
                               rows_of("HEAD", kHead)};

// The namespace a class statement starts with.
py::object class_namespace(PyObject* ns, PyObject* module, PyObject* name) {
  // Set explicitly because type() would otherwise take the module name from whichever Python frame
  // is running, and C++ code has no such frame of its own.
  py::object modname = kt::getattr(module, KT_NAME("__name__"));
  kt::setitem(ns, KT_NAME("__module__"), modname.ptr());
  kt::setitem(ns, KT_NAME("__qualname__"), name);
  return kt::borrow(ns);
}

// class JointArea(Enum): HEAD = "HEAD"; ARM = "ARM"; WAIST = "WAIST"; LEG = "LEG"
void make_joint_area(PyObject* module, PyObject* globals) {
  py::object Enum = KT_GLOBAL(globals, "Enum");
  // The metaclass is taken from Enum itself, so it needs no lookup of its own.
  PyObject* meta = reinterpret_cast<PyObject*>(Py_TYPE(Enum.ptr()));
  py::object name = kt::pystr("JointArea");
  py::object bases = kt::tuple({Enum.ptr()});
  // Enum's metaclass supplies a special dict that records members as they are assigned, and it
  // relies on that dict when the class is created; a plain dict would not do.
  py::object ns = kt::callm(KT_NAME("__prepare__"), {meta, name.ptr(), bases.ptr()});
  class_namespace(ns.ptr(), module, name.ptr());
  for (const char* area : kAreas) {
    py::object key = kt::pystr(area);
    // The same string serves as name and value, so JointArea.ARM.value is "ARM".
    kt::setitem(ns.ptr(), key.ptr(), key.ptr());
  }
  py::object cls = kt::call(meta, {name.ptr(), bases.ptr(), ns.ptr()});
  kt::bind(module, "JointArea", cls.ptr());
}

// @dataclass class JointInfo, with the fields name: str and lower_limit, upper_limit,
// kp, kd: float
void make_joint_info(PyObject* module, PyObject* globals) {
  PyObject* str = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  PyObject* flt = reinterpret_cast<PyObject*>(&PyFloat_Type);
  // Insertion order matters: dataclass turns the annotations into __init__ parameters in this
  // order.
  py::object ann = kt::steal(PyDict_New());
  for (const auto& field : {std::pair<const char*, PyObject*>{"name", str},
                            {"lower_limit", flt},
                            {"upper_limit", flt},
                            {"kp", flt},
                            {"kd", flt}})
    kt::setitem(ann.ptr(), kt::pystr(field.first).ptr(), field.second);
  py::object name = kt::pystr("JointInfo");
  py::object ns = kt::steal(PyDict_New());
  class_namespace(ns.ptr(), module, name.ptr());
  // Must be in the namespace before the class is created, as dataclass finds its fields through
  // the class's annotations. No field gets a default, so a record needs all five values.
  kt::setitem(ns.ptr(), KT_NAME("__annotations__"), ann.ptr());
  py::object bases = kt::steal(PyTuple_New(0));
  py::object cls =
      kt::call(reinterpret_cast<PyObject*>(&PyType_Type), {name.ptr(), bases.ptr(), ns.ptr()});
  py::object dataclass = KT_GLOBAL(globals, "dataclass");
  kt::bind(module, "JointInfo", kt::call(dataclass.ptr(), {cls.ptr()}).ptr());
}

// robot_model: Dict[JointArea, List[JointInfo]] = {...}
void make_robot_model(PyObject* module, PyObject* globals) {
  py::object area_cls = KT_GLOBAL(globals, "JointArea");
  py::object info_cls = KT_GLOBAL(globals, "JointInfo");
  py::object model = kt::steal(PyDict_New());
  for (const AreaRows& area : kModel) {
    // The keys are enumeration members, not strings: robot_model[JointArea.LEG] finds the twelve
    // leg records, while the string "LEG" is not a key.
    py::object member = kt::getattr(area_cls.ptr(), kt::pystr(area.area).ptr());
    py::object records = kt::steal(PyList_New(0));
    for (std::size_t i = 0; i < area.count; ++i) {
      const JointRow& r = area.rows[i];
      py::object name = kt::pystr(r.name), lo = kt::pyfloat(r.lower_limit),
                 hi = kt::pyfloat(r.upper_limit), kp = kt::pyfloat(r.kp), kd = kt::pyfloat(r.kd);
      py::object rec =
          kt::call(info_cls.ptr(), {name.ptr(), lo.ptr(), hi.ptr(), kp.ptr(), kd.ptr()});
      // The list takes its own reference, so rec may go out of scope at the end of each pass.
      if (PyList_Append(records.ptr(), rec.ptr()) < 0) kt::throw_py();
    }
    kt::setitem(model.ptr(), member.ptr(), records.ptr());
  }
  kt::bind(module, "robot_model", model.ptr());

  // The annotation is evaluated only once the value is bound, as for `name: T = value`.
  py::object Dict = KT_GLOBAL(globals, "Dict");
  py::object List = KT_GLOBAL(globals, "List");
  py::object list_of = kt::getitem(List.ptr(), KT_GLOBAL(globals, "JointInfo").ptr());
  // Dict[K, V] is a subscript with one tuple as its key, hence the pair built here.
  py::object key = kt::tuple({KT_GLOBAL(globals, "JointArea").ptr(), list_of.ptr()});
  py::object annotation = kt::getitem(Dict.ptr(), key.ptr());
  // The entry goes into the existing annotations dict, which keeps what other names have stored
  // there.
  py::object annotations = KT_GLOBAL(globals, "__annotations__");
  kt::setitem(annotations.ptr(), KT_NAME("robot_model"), annotation.ptr());
}

}  // namespace

namespace kinetrack {

void setup_catalogue(PyObject* module) {
  // A borrowed reference to the live module dict, so it is not released here and shows each
  // builder the names bound before it.
  PyObject* globals = PyModule_GetDict(module);
  make_joint_area(module, globals);
  make_joint_info(module, globals);
  make_robot_model(module, globals);
}

}  // namespace kinetrack
