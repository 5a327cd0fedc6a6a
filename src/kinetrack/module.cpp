// The deliverable kinetrack: the module kinetrack, and the module math_utils that it
// serves through a finder of its own.
#include "kinetrack.h"
#include "kt.h"

// Builds the kinetrack module and lets the same shared library serve math_utils through a finder
// placed on sys.meta_path. Set-up registers the finder first, because the import of math_utils
// that follows comes back through find_spec, create_module and exec_module, which work from the
// module definition chosen by name. The finder and the library path sit in two process-wide
// globals. The remaining names are bound after that import, and the catalogue and environment
// set-ups run last.
extern PyModuleDef kinetrack_module;

namespace {

PyObject* g_finder = nullptr;  // registered once per process, never released
PyObject* g_origin = Py_None;  // path of this shared library, for specs

// --- the finder -------------------------------------------------------------
// Answers exactly "kinetrack" and "math_utils"; it is also their loader.
PyModuleDef* def_for(PyObject* name) {
  if (PyUnicode_CompareWithASCIIString(name, "kinetrack") == 0) return &kinetrack_module;
  if (PyUnicode_CompareWithASCIIString(name, "math_utils") == 0) return &kinetrack::math_utils_def;
  return nullptr;
}

PyObject* finder_find_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"fullname", "path", "target", nullptr};
  PyObject *fullname, *path = Py_None, *target = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|OO:find_spec", const_cast<char**>(kwlist),
                                   &fullname, &path, &target))
    return nullptr;
  // None tells the import system to try the next finder; raising here would break unrelated
  // imports.
  if (!def_for(fullname)) Py_RETURN_NONE;
  return kt::guard([&]() -> PyObject* {
    py::object machinery = kt::steal(PyImport_ImportModule("importlib.machinery"));
    py::object spec_cls = kt::getattr(machinery.ptr(), KT_NAME("ModuleSpec"));
    py::object spec = kt::call(spec_cls.ptr(), {fullname, self, g_origin}, KT_KWNAMES("origin"));
    // With has_location set, importlib copies origin into the module's __file__, so it is set only
    // when a real path is known.
    if (g_origin != Py_None) kt::setattr(spec.ptr(), KT_NAME("has_location"), Py_True);
    return spec.release().ptr();
  });
}

PyObject* finder_create_module(PyObject*, PyObject* spec) {
  return kt::guard([&]() -> PyObject* {
    py::object name = kt::getattr(spec, KT_NAME("name"));
    PyModuleDef* def = def_for(name.ptr());
    if (!def) {
      PyErr_Format(PyExc_ImportError, "no module named %R in this library", name.ptr());
      return nullptr;
    }
    // Multi-phase initialisation: this only creates the module, and its exec slots run later in
    // finder_exec_module.
    return PyModule_FromDefAndSpec(def, spec);
  });
}

PyObject* finder_exec_module(PyObject*, PyObject* module) {
  PyModuleDef* def = PyModule_GetDef(module);
  if (!def) return nullptr;
  if (PyModule_ExecDef(module, def) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef finder_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(finder_find_spec)),
     METH_VARARGS | METH_KEYWORDS, "find_spec(fullname, path=None, target=None)\n--\n\n"},
    {"create_module", finder_create_module, METH_O, "create_module(spec)\n--\n\n"},
    {"exec_module", finder_exec_module, METH_O, "exec_module(module)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot finder_slots[] = {{Py_tp_methods, finder_methods}, {0, nullptr}};
PyType_Spec finder_spec{"kinetrack.Finder", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, finder_slots};

void register_finder(PyObject* module) {
  // A repeated set-up in the same process stops here, so sys.meta_path gets one finder. g_finder
  // is assigned last, so a failed insertion leaves it null and a later set-up tries again.
  if (g_finder) return;
  PyObject* file = PyDict_GetItemString(PyModule_GetDict(module), "__file__");
  if (file) g_origin = Py_NewRef(file);
  py::object type = kt::steal(PyType_FromModuleAndSpec(module, &finder_spec, nullptr));
  py::object finder = kt::steal(PyObject_CallNoArgs(type.ptr()));
  PyObject* meta_path = PySys_GetObject("meta_path");  // borrowed
  if (!meta_path || !PyList_Check(meta_path)) {
    PyErr_SetString(PyExc_ImportError, "sys.meta_path is not a list");
    kt::throw_py();
  }
  // On the default list (built-in, frozen, path finder) index 2 lands just before the path finder,
  // so a math_utils.py on sys.path does not win. On a shorter list PyList_Insert appends.
  if (PyList_Insert(meta_path, 2, finder.ptr()) < 0) kt::throw_py();
  g_finder = finder.release().ptr();
}

// from <module> import *
void star_import(PyObject* into, PyObject* from) {
  PyObject* dict = PyModule_GetDict(into);
  py::object names;
  bool skip_private = false;
  PyObject* all = PyObject_GetAttr(from, KT_NAME("__all__"));
  if (all) {
    names = kt::steal(all);
  } else {
    // Only a missing __all__ selects the fallback; any other error propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kt::throw_py();
    PyErr_Clear();
    py::object ns = kt::getattr(from, KT_NAME("__dict__"));
    names = kt::steal(PyMapping_Keys(ns.ptr()));
    skip_private = true;
  }
  py::object it = kt::steal(PyObject_GetIter(names.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object name = kt::steal(raw);
    // Without __all__, "_x" is skipped and "x" copied; names listed in __all__ are copied even
    // with an underscore.
    if (skip_private && PyUnicode_Check(raw) && PyUnicode_GET_LENGTH(raw) > 0 &&
        PyUnicode_READ_CHAR(raw, 0) == '_')
      continue;
    py::object value = kt::getattr(from, raw);
    if (PyDict_SetItem(dict, raw, value.ptr()) < 0) kt::throw_py();
  }
  // PyIter_Next returns null both at the end and on failure, so the error state tells them apart.
  if (PyErr_Occurred()) kt::throw_py();
}

// The module's set-up: math_utils made importable, then the names in the order a
// module statement by statement would bind them.
void setup_kinetrack(PyObject* module) {
  register_finder(module);
  kt::bind(module, "__doc__", Py_None);
  kt::bind(module, "__annotations__", kt::steal(PyDict_New()).ptr());
  PyObject* globals = PyModule_GetDict(module);
  // Order decides clashes: a math_utils export called np would replace this one, while the names
  // bound after the star import replace its exports.
  kt::bind(module, "np", kt::import_module(globals, "numpy").ptr());
  // from math_utils import *
  py::object mu = kt::import_module(globals, "math_utils");
  star_import(module, mu.ptr());
  kt::bind(module, "Enum", kt::import_from(globals, "enum", "Enum").ptr());
  kt::bind(module, "dataclass", kt::import_from(globals, "dataclasses", "dataclass").ptr());
  kt::bind(module, "List", kt::import_from(globals, "typing", "List").ptr());
  kt::bind(module, "Dict", kt::import_from(globals, "typing", "Dict").ptr());
  kinetrack::setup_catalogue(module);  // JointArea, JointInfo, robot_model
  kinetrack::setup_wbt_env(module);
}

}  // namespace

KT_MODULE(kinetrack, setup_kinetrack);
