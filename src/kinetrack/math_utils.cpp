// Set-up of the module math_utils: imports, logger, then the functions in their
// public order, then TransformAlignment.
#include "kinetrack.h"
#include "native.h"

// Fills a math_utils module object when Python executes it: imported names and the logger first,
// then the functions and TransformAlignment, and last a debug message on the product forms found.
// The work hangs on an execution slot, so it runs for each module object created from the
// definition, while kt::bound is shared by them and keeps the first numpy and Rotation it was
// given. A failure on the way makes the slot return -1, which fails the import.
extern kt::Function kt_fn_euler_from_quaternion, kt_fn_quatToEuler, kt_fn_quat_conjugate,
    kt_fn_quat_inv, kt_fn_quat_mul, kt_fn_quat_mul_e, kt_fn_quat_apply,
    kt_fn_subtract_frame_transforms, kt_fn_subtract_frame_transforms_r, kt_fn_matrix_from_quat_r,
    kt_fn_matrix_from_quat, kt_fn_world_to_body_vel, kt_fn_wxyz_to_xyzw, kt_fn_xyzw_to_wxyz,
    kt_fn_reset_pose_yaw_only, kt_fn_reset_pose_yaw_only_keep_rp,
    kt_fn_reset_quat_yaw_only_keep_rp, kt_fn_reset_pose, kt_fn_pelvis_to_torso_quat,
    kt_fn_pelvis_to_torso_pose, kt_fn_imu_quat_to_euler, kt_fn_quat_rotate_inverse_np;

namespace {

int exec_math_utils(PyObject* module) {
  PyObject* r = kt::guard([&]() -> PyObject* {
    PyObject* globals = PyModule_GetDict(module);
    kt::bind(module, "__doc__", Py_None);
    py::object np = kt::import_module(globals, "numpy");
    kt::bind(module, "np", np.ptr());
    kt::bind(module, "Optional", kt::import_from(globals, "typing", "Optional").ptr());
    kt::bind(module, "Tuple", kt::import_from(globals, "typing", "Tuple").ptr());
    py::object R = kt::import_from(globals, "scipy.spatial.transform", "Rotation");
    kt::bind(module, "R", R.ptr());
    // The record outlives the local handles, so each pointer takes a reference of its own. A later
    // execution of the module finds np set and leaves both entries as they are.
    if (!kt::bound.np) {
      kt::bound.np = np.inc_ref().ptr();
      kt::bound.R = R.inc_ref().ptr();
    }
    kt::bind(module, "torch", kt::import_module(globals, "torch").ptr());
    py::object logging = kt::import_module(globals, "logging");
    kt::bind(module, "logging", logging.ptr());
    // The import machinery sets __name__ before this slot runs, so the logger carries the name the
    // module was imported under.
    py::object name = KT_GLOBAL(globals, "__name__");
    kt::bind(module, "logger",
             kt::callm(KT_NAME("getLogger"), {logging.ptr(), name.ptr()}).ptr());

    // Module dictionaries keep insertion order, so the order of this list is the order in which
    // the functions appear there.
    for (kt::Function* fn : {
             &kt_fn_euler_from_quaternion, &kt_fn_quatToEuler, &kt_fn_quat_conjugate,
             &kt_fn_quat_inv, &kt_fn_quat_mul, &kt_fn_quat_mul_e, &kt_fn_quat_apply,
             &kt_fn_subtract_frame_transforms, &kt_fn_subtract_frame_transforms_r,
             &kt_fn_matrix_from_quat_r, &kt_fn_matrix_from_quat, &kt_fn_world_to_body_vel,
             &kt_fn_wxyz_to_xyzw, &kt_fn_xyzw_to_wxyz, &kt_fn_reset_pose_yaw_only,
             &kt_fn_reset_pose_yaw_only_keep_rp, &kt_fn_reset_quat_yaw_only_keep_rp,
             &kt_fn_reset_pose, &kt_fn_pelvis_to_torso_quat, &kt_fn_pelvis_to_torso_pose,
             &kt_fn_imu_quat_to_euler, &kt_fn_quat_rotate_inverse_np})
      kt::add_function(module, *fn);

    kt::add_transform_alignment(module);
    // learn once, now, how this SciPy and this BLAS form their products
    kt::scipy_apply_form();
    kt::blas_kernels_match();
    py::object logger = KT_GLOBAL(globals, "logger");
    // The placeholder is left for logging to fill in, which happens only if the debug level is
    // enabled.
    kt::callm(KT_NAME("debug"), {logger.ptr(), kt::pystr("native products: %s").ptr(),
                                 kt::pystr(kt::native_forms().c_str()).ptr()});
    Py_RETURN_NONE;
  });
  // A null result means an exception ended the body; None only marks success, and its reference is
  // dropped here.
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// The zero entry ends the slot array.
PyModuleDef_Slot math_utils_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_math_utils)},
                                       {0, nullptr}};

}  // namespace

namespace kt {
// np must start out null, since that is how the first execution knows to fill the record.
BoundNames bound;
// Modules with slots need a size that is not negative; 0 means no per-module state. The method
// table is null because the slot adds the functions itself.
PyModuleDef math_utils_def = {PyModuleDef_HEAD_INIT, "math_utils", nullptr, 0, nullptr,
                              math_utils_slots, nullptr, nullptr, nullptr};
}
