// Rotation matrices and inverse rotation of vectors.
//
// Generic path: NumPy's and SciPy's own operations through the C API in the order the
// Python expressions evaluate them. Native path: float64 arrays while `np`/`R` are the
// module's own bindings.
#include "kernels/matrices.h"
#include "math/family.h"
#include "native/probes.h"

namespace kinetrack::math {

namespace {

py::object matrix_from_quat_generic(PyObject* globals, PyObject* q) {
  py::object np = KT_GLOBAL(globals, "np");
  py::object split = kt::getattr(np.ptr(), KT_NAME("split"));
  py::object axis = kt::pyint(-1);
  py::object parts = kt::call(split.ptr(), {q, KT_INT(4), axis.ptr()}, KT_KWNAMES("axis"));
  py::object c[4];
  kt::unpack(parts.ptr(), c, 4);
  PyObject *r = c[0].ptr(), *i = c[1].ptr(), *j = c[2].ptr(), *k = c[3].ptr();

  // two_s = 2.0 / np.sum(quaternions * quaternions, axis=-1, keepdims=True)
  np = KT_GLOBAL(globals, "np");
  py::object sum = kt::getattr(np.ptr(), KT_NAME("sum"));
  py::object sq = mul(q, q);
  py::object n =
      kt::call(sum.ptr(), {sq.ptr(), axis.ptr(), Py_True}, KT_KWNAMES("axis", "keepdims"));
  py::object two_s = kt::steal(PyNumber_TrueDivide(KT_FLOAT(2.0), n.ptr()));
  PyObject* ts = two_s.ptr();
  PyObject* one = KT_INT(1);

  np = KT_GLOBAL(globals, "np");
  py::object concatenate = kt::getattr(np.ptr(), KT_NAME("concatenate"));
  // 1 - two_s * (a*b + c*d) and two_s * (a*b -/+ c*d), products left operand first.
  auto pair = [](PyObject* a, PyObject* b, bool plus, PyObject* c, PyObject* d) {
    py::object l = mul(a, b);
    py::object rt = mul(c, d);
    return plus ? add(l.ptr(), rt.ptr()) : sub(l.ptr(), rt.ptr());
  };
  auto diag = [&](PyObject* a, PyObject* b) {
    py::object s = pair(a, a, true, b, b);
    return sub(one, mul(ts, s.ptr()).ptr());
  };
  auto off = [&](PyObject* a, PyObject* b, bool plus, PyObject* c, PyObject* d) {
    py::object s = pair(a, b, plus, c, d);
    return mul(ts, s.ptr());
  };
  py::object e[9];
  e[0] = diag(j, k);
  e[1] = off(i, j, false, k, r);
  e[2] = off(i, k, true, j, r);
  e[3] = off(i, j, true, k, r);
  e[4] = diag(i, k);
  e[5] = off(j, k, false, i, r);
  e[6] = off(i, k, false, j, r);
  e[7] = off(j, k, true, i, r);
  e[8] = diag(i, j);
  py::object lst = kt::list({e[0].ptr(), e[1].ptr(), e[2].ptr(), e[3].ptr(), e[4].ptr(), e[5].ptr(),
                             e[6].ptr(), e[7].ptr(), e[8].ptr()});
  py::object o = kt::call(concatenate.ptr(), {lst.ptr(), axis.ptr()}, KT_KWNAMES("axis"));

  // o.reshape(quaternions.shape[:-1] + (3, 3))
  py::object reshape = kt::getattr(o.ptr(), KT_NAME("reshape"));
  py::object shape = kt::getattr(q, KT_NAME("shape"));
  py::object upto = kt::steal(PySlice_New(Py_None, axis.ptr(), Py_None));
  py::object lead = kt::getitem(shape.ptr(), upto.ptr());
  py::object tail = kt::tuple({KT_INT(3), KT_INT(3)});
  py::object new_shape = add(lead.ptr(), tail.ptr());
  return kt::call(reshape.ptr(), {new_shape.ptr()});
}

py::object matrix_from_quat_r_generic(PyObject* globals, PyObject* quat) {
  py::object R = KT_GLOBAL(globals, "R");
  py::object from_quat = kt::getattr(R.ptr(), KT_NAME("from_quat"));
  py::object r = kt::call(from_quat.ptr(), {quat});
  return kt::callm(KT_NAME("as_matrix"), {r.ptr()});
}

py::object world_to_body_vel_generic(PyObject* globals, PyObject* lin_vel_w, PyObject* quat) {
  // the reordered list is its own statement, formed before R is looked up
  py::object lst = xyzw_list(quat);
  py::object R = KT_GLOBAL(globals, "R");
  py::object from_quat = kt::getattr(R.ptr(), KT_NAME("from_quat"));
  py::object r = kt::call(from_quat.ptr(), {lst.ptr()});
  py::object inv = kt::callm(KT_NAME("inv"), {r.ptr()});
  return kt::callm(KT_NAME("apply"), {inv.ptr(), lin_vel_w});
}

// (slice(None), x)
py::object col_key(PyObject* x) {
  py::object all = kt::steal(PySlice_New(nullptr, nullptr, nullptr));
  return kt::tuple({all.ptr(), x});
}

py::object quat_rotate_inverse_np_generic(PyObject* globals, PyObject* q, PyObject* v) {
  PyObject* key_w = KT_ONCE(col_key(KT_INT(3)).release().ptr());  // [:, 3]
  PyObject* key_vec = KT_ONCE([] {                                // [:, :3]
    py::object s = kt::steal(PySlice_New(nullptr, KT_INT(3), nullptr));
    return col_key(s.ptr()).release().ptr();
  }());
  py::object q_w = kt::getitem(q, key_w);
  py::object q_vec = kt::getitem(q, key_vec);
  PyObject* two = KT_FLOAT(2.0);

  // a = v * (2.0 * q_w ** 2 - 1.0)[:, np.newaxis]
  py::object f = kt::steal(PyNumber_Power(q_w.ptr(), KT_INT(2), Py_None));
  f = mul(two, f.ptr());
  f = sub(f.ptr(), KT_FLOAT(1.0));
  py::object np = KT_GLOBAL(globals, "np");
  py::object newaxis = kt::getattr(np.ptr(), KT_NAME("newaxis"));
  f = kt::getitem(f.ptr(), col_key(newaxis.ptr()).ptr());
  py::object a = mul(v, f.ptr());

  // b = np.cross(q_vec, v) * (2.0 * q_w)[:, np.newaxis]
  np = KT_GLOBAL(globals, "np");
  py::object cross = kt::getattr(np.ptr(), KT_NAME("cross"));
  py::object cr = kt::call(cross.ptr(), {q_vec.ptr(), v});
  py::object g = mul(two, q_w.ptr());
  np = KT_GLOBAL(globals, "np");
  newaxis = kt::getattr(np.ptr(), KT_NAME("newaxis"));
  g = kt::getitem(g.ptr(), col_key(newaxis.ptr()).ptr());
  py::object b = mul(cr.ptr(), g.ptr());

  // dot = np.sum(q_vec * v, axis=1, keepdims=True)
  np = KT_GLOBAL(globals, "np");
  py::object sum = kt::getattr(np.ptr(), KT_NAME("sum"));
  py::object pv = mul(q_vec.ptr(), v);
  py::object dot =
      kt::call(sum.ptr(), {pv.ptr(), KT_INT(1), Py_True}, KT_KWNAMES("axis", "keepdims"));
  // c = q_vec * (2.0 * dot)
  py::object c = mul(q_vec.ptr(), mul(two, dot.ptr()).ptr());
  py::object ab = sub(a.ptr(), b.ptr());
  return add(ab.ptr(), c.ptr());
}

// ---------------------------------------------------------------------------
// Native paths: an empty object means "not served here".

py::object matrix_from_quat_native(PyObject* globals, PyObject* q) {
  nat::ArrRows a;
  if (!nat::np_is_numpy(globals) || !nat::rows_of(q, 4, false, a)) return {};
  py::object out = nat::new_array(nat::shape_with_last(a, 3, 3));
  return nat::run_kernel(a.n, out,
                         [&] { return kern::matrix_from_quat(a.rows, a.n, nat::out_data(out)); });
}

// One scalar-last quaternion (4,) or a stack (N, 4), N >= 1, as SciPy reads them.
py::object matrix_from_quat_r_native(PyObject* globals, PyObject* quat) {
  if (!nat::R_is_rotation(globals)) return {};
  nat::ArrRows a;
  double single[4];
  kern::Rows rows{reinterpret_cast<const char*>(single), 0, sizeof(double)};
  std::ptrdiff_t n = 1;
  const bool stack = !nat::read_vector(quat, 4, nat::Len::kExact, single);
  if (stack) {
    if (!nat::rows_of(quat, 4, false, a) || a.nd != 2 || a.n < 1) return {};
    rows = a.rows;
    n = a.n;
  }
  const Py_intptr_t dims[3] = {n, 3, 3};
  py::object out = stack ? nat::new_array(3, dims) : nat::new_array(2, dims + 1);
  return nat::run_kernel(n, out, [&] { return kern::matrices_of(rows, n, nat::out_data(out)); });
}

// The inverse of one scalar-first orientation applied to (3,) or (N, 3) velocities, as
// SciPy applies one rotation: NumPy's matmul (BLAS). Small batches of contiguous rows are
// formed here the way BLAS forms them; large or unusually strided ones are handed to
// NumPy's matmul itself.
py::object world_to_body_vel_native(PyObject* globals, PyObject* lin_vel_w, PyObject* quat) {
  if (!nat::R_is_rotation(globals)) return {};
  double wxyz[4];
  nat::ArrRows v;
  // SciPy's compiled apply refuses read-only vectors: leave those to it.
  if (!nat::read_vector(quat, 4, nat::Len::kAtLeast, wxyz) ||
      !nat::rows_of(lin_vel_w, 3, false, v) || v.nd > 2 || v.n < 1 || !nat::is_writeable(lin_vel_w))
    return {};
  const bool unit_rows = v.rows.cs == sizeof(double) &&
                         (v.n == 1 || v.rows.rs >= static_cast<std::ptrdiff_t>(3 * sizeof(double)));
  if (v.nd == 1 && !unit_rows) return {};
  double m[9];
  const bool matrix = nat::run_kernel(1, [&] {
    const double xyzw[4] = {wxyz[1], wxyz[2], wxyz[3], wxyz[0]};
    double u[4];
    if (!rot::normalize(xyzw, u)) return false;
    rot::inv(u, u);
    rot::as_matrix(u, m);
    return true;
  });
  if (!matrix) return {};
  const nat::ApplyForm& form = nat::scipy_apply_form();
  const bool loop = form.single == nat::ApplyForm::kLoop;
  if (form.single == nat::ApplyForm::kUnknown) return {};
  // SciPy's own loop lays its result out like the input: C-ordered rows only here
  if (loop && v.n > 1 && !nat::packed(v, 3)) return {};
  if (!loop && v.n > 1 && (!unit_rows || v.n >= nat::kSciPyMatmulRows))
    return nat::matmul_rows(m, lin_vel_w);
  if (!loop && !nat::blas_kernels_match()) return {};
  // A single row of strided components: NumPy's matmul hands BLAS unit strides only and
  // loops itself otherwise, and SciPy's own loop takes another route for it too; both
  // round differently from the kernels.
  if (v.n == 1 && !unit_rows) return {};
  const Py_intptr_t dims[2] = {v.n, 3};
  py::object out =
      v.nd == 1 ? nat::new_array(1, dims + 1) : nat::new_array(2, dims, !loop && v.n > 1);
  double* o = nat::out_data(out);
  return nat::run_kernel(v.n, out, [&] {
    if (loop) {
      for (std::ptrdiff_t r = 0; r < v.n; ++r) {
        const double x[3] = {v.rows(r, 0), v.rows(r, 1), v.rows(r, 2)};
        rot::mat_vec(m, x, o + 3 * r);
      }
    } else if (v.n == 1) {
      const double x[3] = {v.rows(0, 0), v.rows(0, 1), v.rows(0, 2)};
      rot::mat_vec_blas(m, x, o);
    } else {
      kern::apply_gemm(m, v.rows, v.n, o);
    }
    return true;
  });
}

py::object quat_rotate_inverse_np_native(PyObject* globals, PyObject* q, PyObject* v) {
  nat::ArrRows a, b;
  if (!nat::np_is_numpy(globals) || !nat::rows_of(q, 4, false, a) || a.nd != 2 ||
      !nat::rows_of(v, 3, false, b) || b.nd != 2 || a.n != b.n)
    return {};
  const Py_intptr_t dims[2] = {a.n, 3};
  py::object out = nat::new_array(2, dims);
  return nat::run_kernel(
      a.n, out, [&] { return kern::rotate_inverse(a.rows, b.rows, a.n, nat::out_data(out)); });
}

}  // namespace

KT_MATH(matrix_from_quat_r,
        "\n    Convert a quaternion [x, y, z, w] of shape (4,) to a rotation matrix of shape "
        "(3, 3).\n    ",
        {"quat"});
KT_MATH(matrix_from_quat,
        "\n    Convert rotations given as quaternions (w, x, y, z) to rotation matrices, using "
        "NumPy.\n    quaternions: (..., 4)\n    returns: (..., 3, 3)\n    ",
        {"quaternions"});
KT_MATH(world_to_body_vel,
        "\n    lin_vel_w: (3,) linear velocity in the world frame\n"
        "    quat: (4,) body orientation [w, x, y, z]\n"
        "    returns: (3,) linear velocity in the body frame\n    ",
        {"lin_vel_w"}, {"quat"});
KT_MATH(quat_rotate_inverse_np,
        "\n    q: (N, 4) quaternions [x, y, z, w]\n    v: (N, 3) vectors\n"
        "    returns: (N, 3), v rotated by the inverse (conjugate) of q\n    ",
        {"q"}, {"v"});

}  // namespace kinetrack::math
