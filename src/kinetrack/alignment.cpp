// TransformAlignment: orientations and positions relative to a base pose.
#include "kinetrack.h"
#include "kernels/rotation.h"
#include "math_native.h"

#include <cstdint>
#include <cstring>

extern kt::Method kt_m_TransformAlignment_align_xyz;

namespace {

PyObject* make_xyz() { return PyUnicode_InternFromString("xyz"); }

// Native path: plain float64 arrays and a SciPy rotation as base, while np and R are the
// libraries bound at set-up. Anything else (and every error case) goes to the generic
// path, which raises exactly what SciPy and NumPy raise.
constexpr Py_ssize_t kReleaseGil = kt::nat::kReleaseGilRows;

// Rows of a float64 array of shape (k,) or (N, k) as a strided view.
struct Rows {
  const char* data;
  Py_ssize_t n;        // number of rows (1 for a 1-d array)
  Py_ssize_t row, col;  // strides in bytes
  bool one_d;
  double at(Py_ssize_t i, int j) const {
    return *reinterpret_cast<const double*>(data + i * row + j * col);
  }
};

// Exponent bits all set: inf or NaN. An OR over the bit tests vectorises, unlike an
// early-exit loop.
bool all_finite(const Rows& r, int k) {
  constexpr uint64_t kExp = 0x7ff0000000000000ull;
  uint64_t bad = 0;
  if (r.col == sizeof(double) && (r.n == 1 || r.row == k * static_cast<Py_ssize_t>(sizeof(double)))) {
    const char* p = r.data;
    const Py_ssize_t total = r.n * k;
    for (Py_ssize_t i = 0; i < total; ++i) {
      uint64_t bits;
      std::memcpy(&bits, p + i * sizeof(double), sizeof bits);
      bad |= static_cast<uint64_t>((bits & kExp) == kExp);
    }
    return bad == 0;
  }
  for (Py_ssize_t i = 0; i < r.n; ++i)
    for (int j = 0; j < k; ++j) {
      const double v = r.at(i, j);
      uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      bad |= static_cast<uint64_t>((bits & kExp) == kExp);
    }
  return bad == 0;
}

// With check_finite, non-finite values go to the generic path: NumPy may warn on them.
bool rows_of(PyObject* o, int k, Rows& r, bool check_finite = true) {
  if (!kt::is_f64_array(o)) return false;
  const int nd = kt::ndim(o);
  const Py_intptr_t* d = kt::dims(o);
  const Py_intptr_t* s = kt::strides(o);
  if (nd == 1 && d[0] == k) {
    r = {kt::data(o), 1, 0, s[0], true};
  } else if (nd == 2 && d[1] == k && d[0] > 0) {
    r = {kt::data(o), d[0], s[0], s[1], false};
  } else {
    return false;
  }
  return !check_finite || all_finite(r, k);
}

// The base rotation as unit quaternions (scalar-last). The rotation object keeps them as
// a (k, 4) float64 array `_quat` with a flag `_single`; where a SciPy release lays them
// out otherwise, as_quat() (one SciPy call) gives the same values.
struct Base {
  py::object quat;  // keeps the rows alive
  Rows rows;
  bool single;
};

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
  if (!is_bool || !rows_of(q, 4, b.rows) || b.rows.one_d) return false;
  if (is_single && b.rows.n != 1) return false;
  b.single = is_single;
  return true;
}

bool read_base(PyObject* self, Base& b) {
  py::object rb = kt::getattr(self, KT_NAME("R_base"));
  if (Py_TYPE(rb.ptr()) != reinterpret_cast<PyTypeObject*>(kt::bound.R)) return false;
  if (stored_quat(rb.ptr(), b)) return true;
  b.quat = kt::callm(KT_NAME("as_quat"), {rb.ptr()});
  if (!rows_of(b.quat.ptr(), 4, b.rows)) return false;
  b.single = b.rows.one_d;
  return true;
}

// SciPy's broadcasting of M base rotations against N items: single base -> N items
// (shape of the argument); a stack -> max(M, N) when M == N or either is 1.
bool result_rows(const Base& b, const Rows& arg, Py_ssize_t& n, bool& one_d) {
  if (b.single) {
    n = arg.n;
    one_d = arg.one_d;
    return true;
  }
  const Py_ssize_t m = b.rows.n;
  if (m != arg.n && m != 1 && arg.n != 1) return false;
  n = m > arg.n ? m : arg.n;
  one_d = false;
  return true;
}

py::array_t<double> new_rows(Py_ssize_t n, bool one_d, int k) {
  return one_d ? kt::new_f64({k}) : kt::new_f64({n, k});
}

template <class F>
void for_rows(Py_ssize_t n, F&& f) {
  if (n >= kReleaseGil) {
    kt::NoGil nogil;
    for (Py_ssize_t i = 0; i < n; ++i) f(i);
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) f(i);
  }
}

void load(const Rows& r, Py_ssize_t i, int k, double* out) {
  const Py_ssize_t row = r.n == 1 ? 0 : i;
  for (int j = 0; j < k; ++j) out[j] = r.at(row, j);
}

// R_base.inv() * R.from_quat(quat), normalised as SciPy's product is, as quaternions.
py::object native_align_quat(const kt::Ctx& ctx, PyObject* quat) {
  if (!kt::np_is_numpy(ctx.globals) || !kt::R_is_rotation(ctx.globals)) return {};
  Rows q;
  if (!rows_of(quat, 4, q, false)) return {};
  Base b;
  if (!read_base(ctx.self, b)) return {};
  Py_ssize_t n;
  bool one_d;
  if (!result_rows(b, q, n, one_d)) return {};
  py::array_t<double> out = new_rows(n, one_d, 4);
  double* o = out.mutable_data();
  if (b.rows.n == 1 && q.col == sizeof(double) && (q.n == 1 || q.row == 4 * sizeof(double))) {
    double base[4], inv[4];
    load(b.rows, 0, 4, base);
    kt::rot::inv(base, inv);
    bool ok;
    if (n >= kReleaseGil) {
      kt::NoGil nogil;
      ok = kt::rot::compose_left_batch(inv, reinterpret_cast<const double*>(q.data), o, n);
    } else {
      ok = kt::rot::compose_left_batch(inv, reinterpret_cast<const double*>(q.data), o, n);
    }
    if (!ok) return {};
    return std::move(out);
  }
  bool ok = true;
  for_rows(n, [&](Py_ssize_t i) {
    double base[4], inv[4], cur[4], v[4], prod[4];
    load(b.rows, i, 4, base);
    load(q, i, 4, v);
    if (!kt::rot::normalize(v, cur)) ok = false;  // zero norm or non-finite: SciPy decides
    kt::rot::inv(base, inv);
    kt::rot::product(inv, cur, prod);
    if (!kt::rot::normalize(prod, o + 4 * i)) ok = false;
  });
  if (!ok) return {};
  return std::move(out);
}

// R_base.inv().apply(v) for one base rotation, v a C-contiguous float64 (N, 3) array.
// Stacks of several rotations go to the generic path.
py::object native_apply_inverse(const Base& b, PyObject* v2, bool one_d) {
  if (b.rows.n != 1) return {};
  double base[4];
  load(b.rows, 0, 4, base);
  py::object r = kt::apply_inverse_rows(base, v2);
  if (r && b.single && one_d) return kt::steal(PySequence_GetItem(r.ptr(), 0));
  return r;
}

bool c_contiguous_rows(PyObject* o) {
  return kt::ndim(o) == 2 ? kt::strides(o)[1] == sizeof(double) &&
                                kt::strides(o)[0] == 3 * static_cast<Py_ssize_t>(sizeof(double))
                          : kt::strides(o)[0] == sizeof(double);
}

// (3,) -> a (1, 3) array of the same values; (N, 3) as is.
py::object as_rows(PyObject* o) {
  if (kt::ndim(o) == 2) return kt::borrow(o);
  py::array_t<double> r = kt::new_f64({1, 3});
  std::memcpy(r.mutable_data(), kt::data(o), 3 * sizeof(double));
  return std::move(r);
}

py::object native_align_xyz(const kt::Ctx& ctx, PyObject* xyz) {
  if (!kt::np_is_numpy(ctx.globals) || !kt::R_is_rotation(ctx.globals)) return {};
  Rows v;
  if (!rows_of(xyz, 3, v, false)) return {};  // the product is NumPy's own, warnings too
  if (!c_contiguous_rows(xyz) || !kt::is_writeable(xyz)) return {};
  Base b;
  if (!read_base(ctx.self, b)) return {};
  return native_apply_inverse(b, as_rows(xyz).ptr(), v.one_d);
}

// self.align_xyz(np.asarray(pos) - self.p_base), when align_xyz is this class's own.
py::object native_align_pos(const kt::Ctx& ctx, PyObject* pos) {
  if (!kt::np_is_numpy(ctx.globals) || !kt::R_is_rotation(ctx.globals)) return {};
  Rows p;
  if (!rows_of(pos, 3, p) || !c_contiguous_rows(pos)) return {};  // the difference's layout
  if (!kt::resolves_to(ctx.self, KT_NAME("align_xyz"), kt_m_TransformAlignment_align_xyz))
    return {};
  py::object base_pos = kt::getattr(ctx.self, KT_NAME("p_base"));
  Rows bp;
  if (!rows_of(base_pos.ptr(), 3, bp) || bp.n != 1) return {};
  Base b;
  if (!read_base(ctx.self, b)) return {};
  // the difference broadcasts (3,) against (1, 3) to (1, 3)
  const bool diff_one_d = p.one_d && bp.one_d;
  const Py_ssize_t n = p.n;
  py::array_t<double> diff = kt::new_f64({n, 3});  // as rows: (3,) shows as (1, 3)
  double* dd = diff.mutable_data();
  {
    // finite operands can still overflow: NumPy's report on the difference is the generic path's
    kt::nat::FpWatch fp;
    for_rows(n, [&](Py_ssize_t i) {
      for (int j = 0; j < 3; ++j) dd[3 * i + j] = p.at(i, j) - bp.at(0, j);
    });
    if (!fp.clean()) return {};
  }
  return native_apply_inverse(b, diff.ptr(), diff_one_d);
}

}  // namespace

KT_METHOD(TransformAlignment, __init__,
          "\n        Args:\n"
          "            quat: (4,) base quaternion [x, y, z, w], default identity\n"
          "            pos: (3,) base position, default zero\n        ",
          {"quat", kt::d_none}, {"pos", kt::d_none}, {"yaw_only", kt::d_false},
          {"xy_only", kt::d_false}) {
  kt::setattr(ctx.self, KT_NAME("yaw_only"), a[2]);
  kt::setattr(ctx.self, KT_NAME("xy_only"), a[3]);
  kt::callm(KT_NAME("set_base"), {ctx.self, a[0], a[1]});
  return kt::borrow(Py_None);
}

KT_METHOD(TransformAlignment, set_base, nullptr, {"quat", kt::d_none}, {"pos", kt::d_none}) {
  PyObject* self = ctx.self;
  PyObject* quat = a[0];
  PyObject* pos = a[1];
  static PyObject* xyz = make_xyz();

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
      py::object two = kt::pyint(2);
      py::object head = kt::steal(PySlice_New(nullptr, two.ptr(), nullptr));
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
    py::object three = kt::pyint(3);
    kt::setattr(self, KT_NAME("p_base"), kt::callm(KT_NAME("zeros"), {np.ptr(), three.ptr()}).ptr());
  } else {
    py::object np = KT_GLOBAL(ctx.globals, "np");
    py::object p = kt::callm(KT_NAME("asarray"),
                             {np.ptr(), pos, reinterpret_cast<PyObject*>(&PyFloat_Type)},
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
  py::object msg = kt::steal(PyUnicode_FromFormat("base set to pos: %U, quat: %U", p_text.ptr(),
                                                  q_text.ptr()));
  kt::call(info.ptr(), {msg.ptr()});
  return kt::borrow(Py_None);
}

KT_METHOD(TransformAlignment, align_quat, "Align rotation relative to base. Input/Output: [x,y,z,w]",
          {"quat"}) {
  if (py::object r = native_align_quat(ctx, a[0])) return r;
  py::object R = KT_GLOBAL(ctx.globals, "R");
  py::object r_cur = kt::callm(KT_NAME("from_quat"), {R.ptr(), a[0]});
  py::object rb = kt::getattr(ctx.self, KT_NAME("R_base"));
  py::object inv = kt::callm(KT_NAME("inv"), {rb.ptr()});
  py::object r_rel = kt::steal(PyNumber_Multiply(inv.ptr(), r_cur.ptr()));
  return kt::callm(KT_NAME("as_quat"), {r_rel.ptr()});
}

KT_METHOD(TransformAlignment, align_xyz, "Align a vector ignoring translation", {"xyz"}) {
  if (py::object r = native_align_xyz(ctx, a[0])) return r;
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
  if (py::object r = native_align_pos(ctx, a[0])) return r;
  py::object np = KT_GLOBAL(ctx.globals, "np");
  py::object p = kt::callm(KT_NAME("asarray"), {np.ptr(), a[0]});
  py::object align_xyz = kt::getattr(ctx.self, KT_NAME("align_xyz"));
  py::object base = kt::getattr(ctx.self, KT_NAME("p_base"));
  py::object d = kt::steal(PyNumber_Subtract(p.ptr(), base.ptr()));
  return kt::call(align_xyz.ptr(), {d.ptr()});
}

KT_METHOD(TransformAlignment, align_transform, "Full SE3 alignment, returns (quat, pos)",
          {"quat"}, {"pos"}) {
  py::object q = kt::callm(KT_NAME("align_quat"), {ctx.self, a[0]});
  py::object p = kt::callm(KT_NAME("align_pos"), {ctx.self, a[1]});
  return kt::tuple({q.ptr(), p.ptr()});
}

namespace kt {

void add_transform_alignment(PyObject* module) {
  using M = Member;
  py::object cls = make_class(
      module, "TransformAlignment", "Align rotation and/or translation relative to a base reference.",
      {{M::kMethod, &kt_m_TransformAlignment___init__},
       {M::kMethod, &kt_m_TransformAlignment_set_base},
       {M::kMethod, &kt_m_TransformAlignment_align_quat},
       {M::kMethod, &kt_m_TransformAlignment_align_xyz},
       {M::kMethod, &kt_m_TransformAlignment_align_pos},
       {M::kMethod, &kt_m_TransformAlignment_align_transform}});
  bind(module, "TransformAlignment", cls.ptr());
}

}  // namespace kt
