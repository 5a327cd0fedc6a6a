// Quaternion algebra on scalar-first arrays of any leading shape.
//
// Generic path: NumPy's own operations through the C API, one call per Python operation
// and in the order the Python expression evaluates them, so element types, broadcasting,
// warnings and errors are NumPy's. Native path: plain float64 arrays while `np` (and the
// sibling functions) are still the module's own bindings.
#include "kernels/quat_algebra.h"
#include "math/family.h"

namespace kinetrack::math {

namespace {

// The key (Ellipsis, k) of `x[..., k]`.
PyObject* comp_key(int k) {
  static PyObject* keys[4] = {};
  if (!keys[k]) keys[k] = kt::tuple({Py_Ellipsis, kt::pyint(k).ptr()}).release().ptr();
  return keys[k];
}

// (Ellipsis, slice(start, stop)); stop < 0 stands for an open end.
PyObject* slice_key(long start, long stop) {
  py::object a = kt::pyint(start);
  py::object b = stop < 0 ? kt::borrow(Py_None) : kt::pyint(stop);
  py::object s = kt::steal(PySlice_New(a.ptr(), b.ptr(), nullptr));
  return kt::tuple({Py_Ellipsis, s.ptr()}).release().ptr();
}
PyObject* key_vector_part() { return KT_ONCE(slice_key(1, -1)); }  // [..., 1:]
PyObject* key_scalar_part() { return KT_ONCE(slice_key(0, 1)); }   // [..., 0:1]

// np.<name>(args..., **kw) with `np.<name>` fetched before the arguments are evaluated
// (the order of `np.f(expr)`); the arguments come from `args_fn`.
template <class ArgsFn>
py::object np_call(PyObject* globals, PyObject* name, ArgsFn&& args_fn) {
  py::object np = KT_GLOBAL(globals, "np");
  py::object f = kt::getattr(np.ptr(), name);
  return args_fn(f.ptr());
}

py::object np_array(PyObject* globals, PyObject* x) {
  return np_call(globals, KT_NAME("array"), [&](PyObject* f) { return kt::call(f, {x}); });
}

// np.stack([w, x, y, z], axis=-1)
py::object stack4(PyObject* globals, const py::object (&c)[4]) {
  return np_call(globals, KT_NAME("stack"), [&](PyObject* f) {
    py::object lst = kt::list({c[0].ptr(), c[1].ptr(), c[2].ptr(), c[3].ptr()});
    py::object axis = kt::pyint(-1);
    return kt::call(f, {lst.ptr(), axis.ptr()}, KT_KWNAMES("axis"));
  });
}

// if q1.shape != q2.shape: raise ValueError(f"... {q1.shape} != {q2.shape}")
void check_same_shape(PyObject* q1, PyObject* q2) {
  py::object s1 = kt::getattr(q1, KT_NAME("shape"));
  py::object s2 = kt::getattr(q2, KT_NAME("shape"));
  py::object ne = kt::steal(PyObject_RichCompare(s1.ptr(), s2.ptr(), Py_NE));
  if (!kt::truth(ne.ptr())) return;
  py::object t1 = kt::format(kt::getattr(q1, KT_NAME("shape")).ptr());
  py::object t2 = kt::format(kt::getattr(q2, KT_NAME("shape")).ptr());
  py::object msg = kt::steal(PyUnicode_FromFormat(
      "Expected input quaternion shape mismatch: %U != %U", t1.ptr(), t2.ptr()));
  PyErr_SetObject(PyExc_ValueError, msg.ptr());
  kt::throw_py();
}

void components(PyObject* q, py::object (&c)[4]) {
  for (int k = 0; k < 4; ++k) c[k] = kt::getitem(q, comp_key(k));
}

py::object quat_conjugate_generic(PyObject* globals, PyObject* q_in) {
  py::object q = np_array(globals, q_in);
  py::object q_conj = kt::callm(KT_NAME("copy"), {q.ptr()});
  // q_conj[..., 1:] *= -1
  py::object part = kt::getitem(q_conj.ptr(), key_vector_part());
  part = kt::steal(PyNumber_InPlaceMultiply(part.ptr(), KT_INT(-1)));
  kt::setitem(q_conj.ptr(), key_vector_part(), part.ptr());
  return q_conj;
}

py::object quat_inv_generic(PyObject* globals, PyObject* q_in, PyObject* eps) {
  py::object q = np_array(globals, q_in);
  py::object conj_fn = KT_GLOBAL(globals, "quat_conjugate");
  py::object conj = kt::call(conj_fn.ptr(), {q.ptr()});
  // np.clip(np.sum(q ** 2, axis=-1, keepdims=True), eps, None): clip is fetched first
  py::object d = np_call(globals, KT_NAME("clip"), [&](PyObject* clip) {
    py::object n = np_call(globals, KT_NAME("sum"), [&](PyObject* f) {
      py::object sq = kt::steal(PyNumber_Power(q.ptr(), KT_INT(2), Py_None));
      py::object axis = kt::pyint(-1);
      return kt::call(f, {sq.ptr(), axis.ptr(), Py_True}, KT_KWNAMES("axis", "keepdims"));
    });
    return kt::call(clip, {n.ptr(), eps, Py_None});
  });
  return kt::steal(PyNumber_TrueDivide(conj.ptr(), d.ptr()));
}

py::object quat_mul_generic(PyObject* globals, PyObject* q1_in, PyObject* q2_in) {
  py::object q1 = np_array(globals, q1_in);
  py::object q2 = np_array(globals, q2_in);
  check_same_shape(q1.ptr(), q2.ptr());
  py::object a[4], b[4];
  components(q1.ptr(), a);
  components(q2.ptr(), b);
  PyObject *w1 = a[0].ptr(), *x1 = a[1].ptr(), *y1 = a[2].ptr(), *z1 = a[3].ptr();
  PyObject *w2 = b[0].ptr(), *x2 = b[1].ptr(), *y2 = b[2].ptr(), *z2 = b[3].ptr();
  // Left to right, each product formed when Python would form it.
  py::object r[4];
  r[0] = mul(w1, w2);  // w = w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2
  r[0] = sub(r[0].ptr(), mul(x1, x2).ptr());
  r[0] = sub(r[0].ptr(), mul(y1, y2).ptr());
  r[0] = sub(r[0].ptr(), mul(z1, z2).ptr());
  r[1] = mul(w1, x2);  // x = w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2
  r[1] = add(r[1].ptr(), mul(x1, w2).ptr());
  r[1] = add(r[1].ptr(), mul(y1, z2).ptr());
  r[1] = sub(r[1].ptr(), mul(z1, y2).ptr());
  r[2] = mul(w1, y2);  // y = w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2
  r[2] = sub(r[2].ptr(), mul(x1, z2).ptr());
  r[2] = add(r[2].ptr(), mul(y1, w2).ptr());
  r[2] = add(r[2].ptr(), mul(z1, x2).ptr());
  r[3] = mul(w1, z2);  // z = w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2
  r[3] = add(r[3].ptr(), mul(x1, y2).ptr());
  r[3] = sub(r[3].ptr(), mul(y1, x2).ptr());
  r[3] = add(r[3].ptr(), mul(z1, w2).ptr());
  return stack4(globals, r);
}

py::object quat_mul_e_generic(PyObject* globals, PyObject* q1, PyObject* q2) {
  check_same_shape(q1, q2);
  py::object a[4], b[4];
  components(q1, a);
  components(q2, b);
  PyObject *w1 = a[0].ptr(), *x1 = a[1].ptr(), *y1 = a[2].ptr(), *z1 = a[3].ptr();
  PyObject *w2 = b[0].ptr(), *x2 = b[1].ptr(), *y2 = b[2].ptr(), *z2 = b[3].ptr();
  // (l1 op l2) * (r1 op r2): the left bracket first, as Python evaluates it.
  using Op = py::object (*)(PyObject*, PyObject*);
  auto prod = [](Op lop, PyObject* l1, PyObject* l2, Op rop, PyObject* r1, PyObject* r2) {
    py::object l = lop(l1, l2);
    return mul(l.ptr(), rop(r1, r2).ptr());
  };
  py::object ww = prod(add, z1, x1, add, x2, y2);
  py::object yy = prod(sub, w1, y1, add, w2, z2);
  py::object zz = prod(add, w1, y1, sub, w2, z2);
  py::object xx = add(add(ww.ptr(), yy.ptr()).ptr(), zz.ptr());
  py::object qq = add(xx.ptr(), prod(sub, z1, x1, sub, x2, y2).ptr());
  qq = mul(KT_FLOAT(0.5), qq.ptr());
  py::object r[4];
  r[0] = sub(qq.ptr(), ww.ptr());
  r[0] = add(r[0].ptr(), prod(sub, z1, y1, sub, y2, z2).ptr());
  r[1] = sub(qq.ptr(), xx.ptr());
  r[1] = add(r[1].ptr(), prod(add, x1, w1, add, x2, w2).ptr());
  r[2] = sub(qq.ptr(), yy.ptr());
  r[2] = add(r[2].ptr(), prod(sub, w1, x1, add, y2, z2).ptr());
  r[3] = sub(qq.ptr(), zz.ptr());
  r[3] = add(r[3].ptr(), prod(add, z1, y1, sub, w2, x2).ptr());
  return stack4(globals, r);
}

py::object cross(PyObject* globals, PyObject* a, PyObject* b) {
  return np_call(globals, KT_NAME("cross"), [&](PyObject* f) { return kt::call(f, {a, b}); });
}

py::object quat_apply_generic(PyObject* globals, PyObject* quat_in, PyObject* vec_in) {
  py::object quat = np_array(globals, quat_in);
  py::object vec = np_array(globals, vec_in);
  py::object q_w = kt::getitem(quat.ptr(), key_scalar_part());
  py::object q_xyz = kt::getitem(quat.ptr(), key_vector_part());
  // t = 2 * np.cross(q_xyz, vec)
  py::object t = mul(KT_INT(2), cross(globals, q_xyz.ptr(), vec.ptr()).ptr());
  // vec + q_w * t + np.cross(q_xyz, t)
  py::object head = add(vec.ptr(), mul(q_w.ptr(), t.ptr()).ptr());
  return add(head.ptr(), cross(globals, q_xyz.ptr(), t.ptr()).ptr());
}

// ---------------------------------------------------------------------------
// Native paths: an empty object means "not served here".

py::object quat_conjugate_native(PyObject* globals, PyObject* q) {
  nat::ArrRows a;
  if (!nat::np_is_numpy(globals) || !nat::rows_of(q, 1, true, a)) return {};
  py::object out = nat::new_array(a.nd, a.dims);
  const int k = static_cast<int>(a.dims[a.nd - 1]);
  return nat::run_kernel<nat::Fp::kIgnore>(
      a.n, out, [&] { return kern::conjugate(a.rows, a.n, k, nat::out_data(out)); });
}

py::object quat_inv_native(PyObject* globals, PyObject* q, PyObject* eps_obj) {
  nat::ArrRows a;
  double eps;
  if (!nat::np_is_numpy(globals) || !KT_IS_OWN(globals, quat_conjugate) ||
      !nat::exact_double(eps_obj, eps) || !nat::rows_of(q, 4, false, a))
    return {};
  py::object out = nat::new_array(a.nd, a.dims);
  return nat::run_kernel(a.n, out,
                         [&] { return kern::inverse(a.rows, a.n, eps, nat::out_data(out)); });
}

// quat_mul and quat_mul_e: two float64 arrays of one shape (..., K), K >= 4.
template <bool (*kKernel)(const kern::Rows&, const kern::Rows&, std::ptrdiff_t, double*)>
py::object product_native(PyObject* globals, PyObject* q1, PyObject* q2) {
  nat::ArrRows a, b;
  if (!nat::np_is_numpy(globals) || !nat::rows_of(q1, 4, true, a) ||
      !nat::rows_of(q2, 4, true, b) || !nat::same_shape(a, b))
    return {};
  py::object out = nat::new_array(nat::shape_with_last(a, 4));
  return nat::run_kernel(a.n, out,
                         [&] { return kKernel(a.rows, b.rows, a.n, nat::out_data(out)); });
}
py::object quat_mul_native(PyObject* globals, PyObject* q1, PyObject* q2) {
  return product_native<kern::product>(globals, q1, q2);
}
py::object quat_mul_e_native(PyObject* globals, PyObject* q1, PyObject* q2) {
  return product_native<kern::product_e>(globals, q1, q2);
}

py::object quat_apply_native(PyObject* globals, PyObject* quat, PyObject* vec) {
  nat::ArrRows q, v;
  if (!nat::np_is_numpy(globals) || !nat::rows_of(quat, 4, false, q) ||
      !nat::rows_of(vec, 3, false, v))
    return {};
  const nat::Broadcast b = nat::broadcast_rows(q, v);
  if (!b.like) return {};
  const std::ptrdiff_t n = b.like->n;
  py::object out = nat::new_array(nat::shape_with_last(*b.like, 3));
  return nat::run_kernel(n, out, [&] { return kern::rotate(b.q, b.v, n, nat::out_data(out)); });
}

}  // namespace

KT_MATH(quat_conjugate, "Return the conjugate of a quaternion (w, x, y, z).", {"q"});
KT_MATH(quat_inv, "Compute inverse of quaternion(s).", {"q"}, {"eps", 1e-09});
KT_MATH(quat_mul, "Multiply two quaternions.", {"q1"}, {"q2"});
KT_MATH(quat_mul_e, "Optimized quaternion multiplication (product of two quaternions).", {"q1"},
        {"q2"});
KT_MATH(quat_apply, "Rotate vector(s) by quaternion(s).", {"quat"}, {"vec"});

}  // namespace kinetrack::math
