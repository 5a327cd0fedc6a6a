// The functions of math_utils, in the module's public order: the one list that declares
// them for every caller and registers them (math_utils.cpp).
//
// Each family file defines its entries with KT_MATH(name, doc, params...): a function of
// the module that runs `name_native` and, where that declines (returns an empty object),
// `name_generic`. Both take the module namespace and the arguments as named parameters;
// KT_MATH_GENERIC defines one without a native path. Adding a function: its kernel, its
// two bodies and KT_MATH line in the family file, and its place in this list.
#pragma once

#include <cstddef>
#include <utility>

#include "kt.h"

#define KT_MATH_FUNCTIONS(X)     \
  X(euler_from_quaternion)       \
  X(quatToEuler)                 \
  X(quat_conjugate)              \
  X(quat_inv)                    \
  X(quat_mul)                    \
  X(quat_mul_e)                  \
  X(quat_apply)                  \
  X(subtract_frame_transforms)   \
  X(subtract_frame_transforms_r) \
  X(matrix_from_quat_r)          \
  X(matrix_from_quat)            \
  X(world_to_body_vel)           \
  X(wxyz_to_xyzw)                \
  X(xyzw_to_wxyz)                \
  X(reset_pose_yaw_only)         \
  X(reset_pose_yaw_only_keep_rp) \
  X(reset_quat_yaw_only_keep_rp) \
  X(reset_pose)                  \
  X(pelvis_to_torso_quat)        \
  X(pelvis_to_torso_pose)        \
  X(imu_quat_to_euler)           \
  X(quat_rotate_inverse_np)

namespace kinetrack::math {

#define KT_MATH_DECLARE(name) extern kt::Def name;
KT_MATH_FUNCTIONS(KT_MATH_DECLARE)
#undef KT_MATH_DECLARE

namespace entry {

template <class... P>
constexpr std::size_t arity(py::object (*)(PyObject*, P...)) {
  return sizeof...(P);
}

template <auto Body, std::size_t... I>
py::object call(PyObject* globals, PyObject* const* a, std::index_sequence<I...>) {
  return Body(globals, a[I]...);
}

template <auto Native, auto Generic>
py::object native_or_generic(const kt::Ctx& ctx, PyObject* const* a) {
  constexpr std::size_t n = arity(Generic);
  static_assert(arity(Native) == n, "the native and generic bodies take the same arguments");
  if (py::object r = call<Native>(ctx.globals, a, std::make_index_sequence<n>{})) return r;
  return call<Generic>(ctx.globals, a, std::make_index_sequence<n>{});
}

template <auto Generic>
py::object generic(const kt::Ctx& ctx, PyObject* const* a) {
  return call<Generic>(ctx.globals, a, std::make_index_sequence<arity(Generic)>{});
}

constexpr std::size_t count(std::initializer_list<kt::Param> params) { return params.size(); }

}  // namespace entry

#define KT_MATH_DEFINE(NAME, DOC, BODY, ...)                         \
  KT_CHECK_PARAMS_(__VA_ARGS__);                                     \
  static_assert(::kinetrack::math::entry::count({__VA_ARGS__}) ==    \
                    ::kinetrack::math::entry::arity(NAME##_generic), \
                "the parameters of " #NAME " match its bodies");     \
  kt::Def NAME { #NAME, DOC, {__VA_ARGS__}, kt::as_cfunction(&kt::function_entry<NAME, BODY>) }

#define KT_MATH(NAME, DOC, ...)                                                                 \
  KT_MATH_DEFINE(NAME, DOC,                                                                     \
                 (&::kinetrack::math::entry::native_or_generic<NAME##_native, NAME##_generic>), \
                 __VA_ARGS__)
#define KT_MATH_GENERIC(NAME, DOC, ...) \
  KT_MATH_DEFINE(NAME, DOC, (&::kinetrack::math::entry::generic<NAME##_generic>), __VA_ARGS__)

}  // namespace kinetrack::math
