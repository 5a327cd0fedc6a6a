// TransformAlignment: orientations and positions relative to a base pose, and the native
// alignment the environment's anchor reads use.
#include "alignment.h"

#include <cstring>

#include "kernels/rotation.h"
#include "kinetrack.h"
#include "native/arrays.h"
#include "native/gates.h"
#include "native/probes.h"
#include "native/run.h"

extern kt::Def TransformAlignment_align_quat_def, TransformAlignment_align_xyz_def,
    TransformAlignment_align_pos_def;

namespace {

namespace nat = kinetrack::native;
namespace rot = kt::rot;
using kinetrack::alignment::BaseRead;

// ---------------------------------------------------------------------------
// Native path: plain float64 arrays and a SciPy rotation as base, while np and R are the
// libraries bound at set-up. Anything else (and every error case) goes to the generic
// path, which raises exactly what SciPy and NumPy raise.

// A float64 array of shape (k,) or (N, k), N >= 1. With check_finite, non-finite values
// go to the generic path: NumPy may warn on them.
bool vectors_of(PyObject* o, int k, nat::ArrRows& r, bool check_finite = true) {
  return nat::rows_of(o, k, false, r) && r.nd <= 2 && r.n >= 1 &&
         (!check_finite || nat::all_finite(r, k));
}

// The base rotation as unit quaternions (scalar-last): a single rotation, or a stack.
struct Base {
  py::object quat;  // keeps the rows alive
  nat::ArrRows rows;
  bool single;
};

// SciPy's rotation keeps its quaternions as a (k, 4) float64 array `_quat` with a flag
// `_single`; where a release lays them out otherwise, as_quat() gives the same values.
bool stored_quat(PyObject* rb, Base& b) {
  PyObject* q = PyObject_GetAttr(rb, KT_NAME("_quat"));
  PyObject* single = q ? PyObject_GetAttr(rb, KT_NAME("_single")) : nullptr;
  if (!single) {
    Py_XDECREF(q);
    PyErr_Clear();
    return false;
  }
  b.quat = kt::steal(q);
  const bool is_single = single == Py_True, is_bool = PyBool_Check(single);
  Py_DECREF(single);
  if (!is_bool || !vectors_of(q, 4, b.rows) || b.rows.nd == 1) return false;
  if (is_single && b.rows.n != 1) return false;
  b.single = is_single;
  return true;
}

// self.R_base when it is a rotation of the bound SciPy, read as `how` says.
bool read_base(PyObject* self, BaseRead how, Base& b) {
  py::object rb = kt::getattr(self, KT_NAME("R_base"));
  if (Py_TYPE(rb.ptr()) != reinterpret_cast<PyTypeObject*>(nat::bound.R)) return false;
  if (how == BaseRead::kStored && stored_quat(rb.ptr(), b)) return true;
  b.quat = kt::callm(KT_NAME("as_quat"), {rb.ptr()});
  if (!vectors_of(b.quat.ptr(), 4, b.rows)) return false;
  b.single = b.rows.nd == 1;
  return true;
}

// SciPy's broadcasting of M base rotations against N items: single base -> N items
// (shape of the argument); a stack -> max(M, N) when M == N or either is 1.
bool result_rows(const Base& b, const nat::ArrRows& arg, Py_ssize_t& n, bool& one_d) {
  if (b.single) {
    n = arg.n;
    one_d = arg.nd == 1;
    return true;
  }
  const Py_ssize_t m = b.rows.n;
  if (m != arg.n && m != 1 && arg.n != 1) return false;
  n = m > arg.n ? m : arg.n;
  one_d = false;
  return true;
}

py::object new_rows(Py_ssize_t n, bool one_d, int k) {
  const Py_intptr_t dims[2] = {n, k};
  return one_d ? nat::new_array(1, dims + 1) : nat::new_array(2, dims);
}

void load(const nat::ArrRows& r, Py_ssize_t i, int k, double* out) {
  const Py_ssize_t row = r.n == 1 ? 0 : i;
  for (int j = 0; j < k; ++j) out[j] = r.rows(row, j);
}

// R_base.inv() * R.from_quat(quat), normalised as SciPy's product is, as quaternions.
// SciPy's compiled routines report no floating-point condition: none is watched here.
py::object native_align_quat(const kt::Ctx& ctx, PyObject* quat, BaseRead how) {
  if (!nat::np_is_numpy(ctx.globals) || !nat::R_is_rotation(ctx.globals)) return {};
  nat::ArrRows q;
  if (!vectors_of(quat, 4, q, false)) return {};
  Base b;
  if (!read_base(ctx.self, how, b)) return {};
  Py_ssize_t n;
  bool one_d;
  if (!result_rows(b, q, n, one_d)) return {};
  py::object out = new_rows(n, one_d, 4);
  double* o = nat::out_data(out);
  if (b.rows.n == 1 && nat::packed(q, 4)) {
    double base[4], inv[4];
    load(b.rows, 0, 4, base);
    rot::inv(base, inv);
    const double* v = reinterpret_cast<const double*>(q.rows.base);
    return nat::run_kernel<nat::Fp::kIgnore>(n, out,
                                             [&] { return rot::compose_left_batch(inv, v, o, n); });
  }
  return nat::run_kernel<nat::Fp::kIgnore>(n, out, [&] {
    for (Py_ssize_t i = 0; i < n; ++i) {
      double base[4], inv[4], cur[4], v[4];
      load(b.rows, i, 4, base);
      load(q, i, 4, v);
      if (!rot::normalize(v, cur)) return false;  // zero norm or non-finite: SciPy decides
      rot::inv(base, inv);
      if (!rot::compose(inv, cur, o + 4 * i)) return false;
    }
    return true;
  });
}

// R_base.inv().apply(v) for one base rotation, v a C-contiguous float64 (N, 3) array.
// Stacks of several rotations go to the generic path.
py::object native_apply_inverse(const Base& b, PyObject* v2, bool one_d) {
  if (b.rows.n != 1) return {};
  double base[4];
  load(b.rows, 0, 4, base);
  py::object r = nat::apply_inverse_rows(base, v2);
  if (r && b.single && one_d) return kt::steal(PySequence_GetItem(r.ptr(), 0));
  return r;
}

// C order as SciPy's apply needs it: unit column stride, and a row stride of three entries
// for two axes (even for one row).
bool c_contiguous_rows(PyObject* o) {
  const Py_intptr_t* s = nat::strides(o);
  return nat::ndim(o) == 2 ? s[1] == sizeof(double) && s[0] == 3 * sizeof(double)
                           : s[0] == sizeof(double);
}

// (3,) -> a (1, 3) array of the same values; (N, 3) as is.
py::object as_rows(PyObject* o, const nat::ArrRows& v) {
  if (v.nd == 2) return kt::borrow(o);
  const Py_intptr_t dims[2] = {1, 3};
  py::object r = nat::new_array(2, dims);
  std::memcpy(nat::out_data(r), nat::data(o), 3 * sizeof(double));
  return r;
}

py::object native_align_xyz(const kt::Ctx& ctx, PyObject* xyz, BaseRead how) {
  if (!nat::np_is_numpy(ctx.globals) || !nat::R_is_rotation(ctx.globals)) return {};
  nat::ArrRows v;
  if (!vectors_of(xyz, 3, v, false)) return {};  // the product is NumPy's own, warnings too
  if (!c_contiguous_rows(xyz) || !nat::is_writeable(xyz)) return {};
  Base b;
  if (!read_base(ctx.self, how, b)) return {};
  return native_apply_inverse(b, as_rows(xyz, v).ptr(), v.nd == 1);
}

// self.align_xyz(np.asarray(pos) - self.p_base), when align_xyz is this class's own.
py::object native_align_pos(const kt::Ctx& ctx, PyObject* pos, BaseRead how) {
  if (!nat::np_is_numpy(ctx.globals) || !nat::R_is_rotation(ctx.globals)) return {};
  nat::ArrRows p;
  if (!vectors_of(pos, 3, p) || !c_contiguous_rows(pos)) return {};  // the difference's layout
  if (!kt::resolves_to(ctx.self, KT_NAME("align_xyz"), TransformAlignment_align_xyz_def)) return {};
  py::object base_pos = kt::getattr(ctx.self, KT_NAME("p_base"));
  nat::ArrRows bp;
  if (!vectors_of(base_pos.ptr(), 3, bp) || bp.n != 1) return {};
  Base b;
  if (!read_base(ctx.self, how, b)) return {};
  // the difference broadcasts (3,) against (1, 3) to (1, 3)
  const bool diff_one_d = p.nd == 1 && bp.nd == 1;
  const Py_ssize_t n = p.n;
  const Py_intptr_t dims[2] = {n, 3};
  py::object diff = nat::new_array(2, dims);  // as rows: (3,) shows as (1, 3)
  double* dd = nat::out_data(diff);
  // finite operands can still overflow: NumPy's report on the difference is the generic path's
  const bool ok = nat::run_kernel(n, [&] {
    for (Py_ssize_t i = 0; i < n; ++i)
      for (int j = 0; j < 3; ++j) dd[3 * i + j] = p.rows(i, j) - bp.rows(0, j);
    return true;
  });
  if (!ok) return {};
  return native_apply_inverse(b, diff.ptr(), diff_one_d);
}

}  // namespace

KT_METHOD(TransformAlignment, __init__,
          "\n        Args:\n"
          "            quat: (4,) base quaternion [x, y, z, w], default identity\n"
          "            pos: (3,) base position, default zero\n        ",
          {"quat", kt::None}, {"pos", kt::None}, {"yaw_only", false}, {"xy_only", false}) {
  kt::setattr(ctx.self, KT_NAME("yaw_only"), a[2]);
  kt::setattr(ctx.self, KT_NAME("xy_only"), a[3]);
  kt::callm(KT_NAME("set_base"), {ctx.self, a[0], a[1]});
  return kt::borrow(Py_None);
}

KT_METHOD(TransformAlignment, set_base, nullptr, {"quat", kt::None}, {"pos", kt::None}) {
  PyObject* self = ctx.self;
  PyObject* quat = a[0];
  PyObject* pos = a[1];
  PyObject* xyz = KT_NAME("xyz");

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
      py::object head = kt::steal(PySlice_New(nullptr, KT_INT(2), nullptr));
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
    kt::setattr(self, KT_NAME("p_base"), kt::callm(KT_NAME("zeros"), {np.ptr(), KT_INT(3)}).ptr());
  } else {
    py::object np = KT_GLOBAL(ctx.globals, "np");
    py::object p =
        kt::callm(KT_NAME("asarray"), {np.ptr(), pos, reinterpret_cast<PyObject*>(&PyFloat_Type)},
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
  py::object msg =
      kt::steal(PyUnicode_FromFormat("base set to pos: %U, quat: %U", p_text.ptr(), q_text.ptr()));
  kt::call(info.ptr(), {msg.ptr()});
  return kt::borrow(Py_None);
}

KT_METHOD(TransformAlignment, align_quat,
          "Align rotation relative to base. Input/Output: [x,y,z,w]", {"quat"}) {
  if (py::object r = native_align_quat(ctx, a[0], BaseRead::kStored)) return r;
  py::object R = KT_GLOBAL(ctx.globals, "R");
  py::object r_cur = kt::callm(KT_NAME("from_quat"), {R.ptr(), a[0]});
  py::object rb = kt::getattr(ctx.self, KT_NAME("R_base"));
  py::object inv = kt::callm(KT_NAME("inv"), {rb.ptr()});
  py::object r_rel = kt::steal(PyNumber_Multiply(inv.ptr(), r_cur.ptr()));
  return kt::callm(KT_NAME("as_quat"), {r_rel.ptr()});
}

KT_METHOD(TransformAlignment, align_xyz, "Align a vector ignoring translation", {"xyz"}) {
  if (py::object r = native_align_xyz(ctx, a[0], BaseRead::kStored)) return r;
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
  if (py::object r = native_align_pos(ctx, a[0], BaseRead::kStored)) return r;
  py::object np = KT_GLOBAL(ctx.globals, "np");
  py::object p = kt::callm(KT_NAME("asarray"), {np.ptr(), a[0]});
  py::object align_xyz = kt::getattr(ctx.self, KT_NAME("align_xyz"));
  py::object base = kt::getattr(ctx.self, KT_NAME("p_base"));
  py::object d = kt::steal(PyNumber_Subtract(p.ptr(), base.ptr()));
  return kt::call(align_xyz.ptr(), {d.ptr()});
}

KT_METHOD(TransformAlignment, align_transform, "Full SE3 alignment, returns (quat, pos)", {"quat"},
          {"pos"}) {
  py::object q = kt::callm(KT_NAME("align_quat"), {ctx.self, a[0]});
  py::object p = kt::callm(KT_NAME("align_pos"), {ctx.self, a[1]});
  return kt::tuple({q.ptr(), p.ptr()});
}

namespace kinetrack {

namespace alignment {

namespace {

// A Ctx for `align` when it is an instance of a TransformAlignment of math_utils (no
// __getattribute__ of its own) on which `name` resolves to the method `m` itself.
bool own_method(PyObject* align, PyObject* name, const kt::Def& m, kt::Ctx& ctx) {
  PyObject* module = kt::defining_module(align);
  if (!module || PyModule_GetDef(module) != &math_utils_def || !kt::resolves_to(align, name, m))
    return false;
  ctx = kt::Ctx{align, PyModule_GetDict(module), Py_TYPE(align)};
  return true;
}

}  // namespace

py::object align_pos(PyObject* align, PyObject* rows, BaseRead how) {
  kt::Ctx ctx;
  if (!own_method(align, KT_NAME("align_pos"), TransformAlignment_align_pos_def, ctx)) return {};
  return native_align_pos(ctx, rows, how);
}

py::object align_quat(PyObject* align, PyObject* rows, BaseRead how) {
  kt::Ctx ctx;
  if (!own_method(align, KT_NAME("align_quat"), TransformAlignment_align_quat_def, ctx)) return {};
  return native_align_quat(ctx, rows, how);
}

}  // namespace alignment

void add_transform_alignment(PyObject* module) {
  py::object cls =
      kt::make_class(module, "TransformAlignment",
                     "Align rotation and/or translation relative to a base reference.",
                     {&TransformAlignment___init___def, &TransformAlignment_set_base_def,
                      &TransformAlignment_align_quat_def, &TransformAlignment_align_xyz_def,
                      &TransformAlignment_align_pos_def, &TransformAlignment_align_transform_def});
  kt::bind(module, "TransformAlignment", cls.ptr());
}

}  // namespace kinetrack
