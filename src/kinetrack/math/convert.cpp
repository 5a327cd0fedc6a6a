// Component-order converters between [w, x, y, z] and [x, y, z, w].
#include "math/family.h"

namespace kinetrack::math {

namespace {

constexpr int kToXyzw[4] = {1, 2, 3, 0};
constexpr int kToWxyz[4] = {3, 0, 1, 2};

// np.array([v[order[0]], ..., v[order[3]]])
template <const int (&order)[4]>
py::object reorder_generic(PyObject* globals, PyObject* arg) {
  py::object v[4];
  kt::unpack(arg, v, 4);
  py::object np = KT_GLOBAL(globals, "np");
  py::object array = kt::getattr(np.ptr(), KT_NAME("array"));
  py::object lst =
      kt::list({v[order[0]].ptr(), v[order[1]].ptr(), v[order[2]].ptr(), v[order[3]].ptr()});
  return kt::call(array.ptr(), {lst.ptr()});
}

// A (4,) float64 array, or a list/tuple of four floats, while np is numpy: the new float64
// array that np.array of the four values gives.
template <const int (&order)[4]>
py::object reorder_native(PyObject* globals, PyObject* arg) {
  double v[4];
  if (!nat::np_is_numpy(globals) || !nat::read_vector(arg, 4, nat::Len::kExact, v)) return {};
  const double out[4] = {v[order[0]], v[order[1]], v[order[2]], v[order[3]]};
  return nat::new_array(out, 4);
}

constexpr auto wxyz_to_xyzw_native = &reorder_native<kToXyzw>;
constexpr auto wxyz_to_xyzw_generic = &reorder_generic<kToXyzw>;
constexpr auto xyzw_to_wxyz_native = &reorder_native<kToWxyz>;
constexpr auto xyzw_to_wxyz_generic = &reorder_generic<kToWxyz>;

}  // namespace

KT_MATH(wxyz_to_xyzw, "把 [w, x, y, z] 转换成 [x, y, z, w]", {"q_wxyz"});
KT_MATH(xyzw_to_wxyz, "把 [x, y, z, w] 转换成 [w, x, y, z]", {"q_xyzw"});

}  // namespace kinetrack::math
