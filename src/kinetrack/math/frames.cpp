// Frame subtraction and the pelvis-to-torso conversions.
//
// Generic path: the module's own quaternion functions, NumPy and SciPy through the C
// API, each module-level name looked up when the Python expression would look it up.
#include "kernels/matrices.h"
#include "math/family.h"
#include "native/probes.h"

namespace kinetrack::math {

namespace {

// t02 - t01, or -t01 without frame 2.
py::object relative(PyObject* t01, PyObject* t02) {
  if (t02 != Py_None) return kt::steal(PyNumber_Subtract(t02, t01));
  return kt::steal(PyNumber_Negative(t01));
}

py::object subtract_frame_transforms_generic(PyObject* globals, PyObject* t01, PyObject* q01,
                                             PyObject* t02, PyObject* q02) {
  py::object inv = KT_GLOBAL(globals, "quat_inv");
  py::object q10 = kt::call(inv.ptr(), {q01});
  py::object q12 = q10;
  if (q02 != Py_None) {
    py::object mul = KT_GLOBAL(globals, "quat_mul");
    q12 = kt::call(mul.ptr(), {q10.ptr(), q02});
  }
  py::object apply = KT_GLOBAL(globals, "quat_apply");
  py::object rel = relative(t01, t02);
  py::object t12 = kt::call(apply.ptr(), {q10.ptr(), rel.ptr()});
  return kt::tuple({t12.ptr(), q12.ptr()});
}

// R.from_quat(q)
py::object from_quat(PyObject* globals, PyObject* q) {
  py::object R = KT_GLOBAL(globals, "R");
  py::object f = kt::getattr(R.ptr(), KT_NAME("from_quat"));
  return kt::call(f.ptr(), {q});
}

py::object subtract_frame_transforms_r_generic(PyObject* globals, PyObject* t01, PyObject* q01,
                                               PyObject* t02, PyObject* q02) {
  py::object r01 = from_quat(globals, q01);
  py::object r10 = kt::callm(KT_NAME("inv"), {r01.ptr()});
  py::object r12 = r10;
  if (q02 != Py_None) {
    py::object r02 = from_quat(globals, q02);
    r12 = kt::steal(PyNumber_Multiply(r10.ptr(), r02.ptr()));
  }
  py::object t_rel = relative(t01, t02);
  py::object t12 = kt::callm(KT_NAME("apply"), {r10.ptr(), t_rel.ptr()});
  py::object q12 = kt::callm(KT_NAME("as_quat"), {r12.ptr()});
  return kt::tuple({t12.ptr(), q12.ptr()});
}

// R.from_euler("y", angle)
py::object pitch_rotation(PyObject* globals, PyObject* angle) {
  py::object R = KT_GLOBAL(globals, "R");
  py::object f = kt::getattr(R.ptr(), KT_NAME("from_euler"));
  return kt::call(f.ptr(), {KT_NAME("y"), angle});
}

py::object pelvis_to_torso_quat_generic(PyObject* globals, PyObject* imu_quat, PyObject* angle) {
  py::object R = KT_GLOBAL(globals, "R");
  py::object f = kt::getattr(R.ptr(), KT_NAME("from_quat"));
  py::object lst = xyzw_list(imu_quat);
  py::object r_pelvis = kt::call(f.ptr(), {lst.ptr()});
  py::object r_offset = pitch_rotation(globals, angle);
  py::object r_torso = kt::steal(PyNumber_Multiply(r_pelvis.ptr(), r_offset.ptr()));
  py::object q = kt::callm(KT_NAME("as_quat"), {r_torso.ptr()});
  py::object np = KT_GLOBAL(globals, "np");
  py::object array = kt::getattr(np.ptr(), KT_NAME("array"));
  py::object wxyz = wxyz_list(q.ptr());
  return kt::call(array.ptr(), {wxyz.ptr()});
}

py::object pelvis_to_torso_pose_generic(PyObject* globals, PyObject* pos_pelvis, PyObject* q_pelvis,
                                        PyObject* angle, PyObject* offset) {
  py::object R = KT_GLOBAL(globals, "R");
  py::object f = kt::getattr(R.ptr(), KT_NAME("from_quat"));
  py::object lst = xyzw_list(q_pelvis);
  py::object r = kt::call(f.ptr(), {lst.ptr()});
  py::object m_pelvis = kt::callm(KT_NAME("as_matrix"), {r.ptr()});
  r = pitch_rotation(globals, angle);
  py::object m_offset = kt::callm(KT_NAME("as_matrix"), {r.ptr()});
  py::object m_torso = kt::steal(PyNumber_MatrixMultiply(m_pelvis.ptr(), m_offset.ptr()));
  R = KT_GLOBAL(globals, "R");
  py::object from_matrix = kt::getattr(R.ptr(), KT_NAME("from_matrix"));
  r = kt::call(from_matrix.ptr(), {m_torso.ptr()});
  py::object q = kt::callm(KT_NAME("as_quat"), {r.ptr()});
  py::object wxyz = wxyz_list(q.ptr());
  py::object moved = kt::steal(PyNumber_MatrixMultiply(m_pelvis.ptr(), offset));
  py::object pos = kt::steal(PyNumber_Add(pos_pelvis, moved.ptr()));
  return kt::tuple({pos.ptr(), wxyz.ptr()});
}

// ---------------------------------------------------------------------------
// Native paths: an empty object means "not served here".

// Rows whose column stride exceeds their row stride (both nonzero): an operand that can
// turn NumPy's elementwise result to Fortran order.
bool fortran_like(const nat::ArrRows& t) {
  const std::ptrdiff_t rs = t.rows.rs, cs = t.rows.cs;
  return t.n > 1 && rs != 0 && cs != 0 && (cs < 0 ? -cs : cs) > (rs < 0 ? -rs : rs);
}

// t02 - t01 (or -t01) into `rel`, rows of three.
void relative_rows(const nat::ArrRows& t01, const nat::ArrRows* t02, double* rel) {
  for (std::ptrdiff_t r = 0; r < t01.n; ++r)
    for (int k = 0; k < 3; ++k)
      rel[3 * r + k] = t02 ? t02->rows(r, k) - t01.rows(r, k) : -t01.rows(r, k);
}

// Positions and quaternions of one shape each: t (..., 3), q (..., 4), optional partners
// of the same shapes.
struct FrameArgs {
  nat::ArrRows t01, q01, t02, q02;
  bool has_t02 = false, has_q02 = false;
  bool read(PyObject* t01_, PyObject* q01_, PyObject* t02_, PyObject* q02_) {
    if (!nat::rows_of(q01_, 4, false, q01) || !nat::rows_of(t01_, 3, false, t01)) return false;
    has_q02 = q02_ != Py_None;
    has_t02 = t02_ != Py_None;
    if (has_q02 && !(nat::rows_of(q02_, 4, false, q02) && nat::same_shape(q01, q02))) return false;
    if (has_t02 && !(nat::rows_of(t02_, 3, false, t02) && nat::same_shape(t01, t02))) return false;
    return true;
  }
};

py::object subtract_frame_transforms_native(PyObject* globals, PyObject* t01_, PyObject* q01_,
                                            PyObject* t02_, PyObject* q02_) {
  FrameArgs f;
  if (!nat::np_is_numpy(globals) || !KT_IS_OWN(globals, quat_inv) ||
      !KT_IS_OWN(globals, quat_mul) || !KT_IS_OWN(globals, quat_apply) ||
      !f.read(t01_, q01_, t02_, q02_))
    return {};
  // rows are broadcast by their counts below
  const nat::ArrRows* like = nat::broadcast_rows(f.q01, f.t01).like;
  if (!like) return {};
  py::object q10 = nat::new_array(f.q01.nd, f.q01.dims);
  py::object q12 = f.has_q02 ? nat::new_array(f.q01.nd, f.q01.dims) : q10;
  py::object t12 = nat::new_array(nat::shape_with_last(*like, 3));
  const bool ok = nat::run_kernel(like->n, [&] {
    const std::ptrdiff_t n = f.q01.n;
    double* inv = nat::out_data(q10);
    if (!kern::inverse(f.q01.rows, n, 1e-09, inv)) return false;
    const kern::Rows inv_rows{reinterpret_cast<const char*>(inv), 4 * sizeof(double),
                              sizeof(double)};
    if (f.has_q02 && !kern::product(inv_rows, f.q02.rows, n, nat::out_data(q12))) return false;
    // quat_apply(q10, t02 - t01) with the broadcasting of the two row counts
    const kern::Rows q_rows{inv_rows.base, n == like->n ? inv_rows.rs : 0, inv_rows.cs};
    kern::Rows t1 = f.t01.rows, t2 = f.t02.rows;
    if (f.t01.n != like->n) t1.rs = t2.rs = 0;
    double* out = nat::out_data(t12);
    return f.has_t02 ? kern::rotate(q_rows, kern::Difference{t2, t1}, like->n, out)
                     : kern::rotate(q_rows, kern::Negation{t1}, like->n, out);
  });
  return ok ? kt::tuple({t12.ptr(), q12.ptr()}) : py::object();
}

// SciPy's Rotation on one quaternion (4,) or a stack (N, 4) with positions (3,) or
// (M, 3): one rotation (or a stack of one) applies through NumPy's matmul, formed here
// for small batches and handed to matmul itself for large ones; a larger stack applies
// through SciPy's own loop, a single position serving every rotation.
py::object subtract_frame_transforms_r_native(PyObject* globals, PyObject* t01_, PyObject* q01_,
                                              PyObject* t02_, PyObject* q02_) {
  FrameArgs f;
  if (!nat::R_is_rotation(globals) || !f.read(t01_, q01_, t02_, q02_) || f.q01.nd > 2 ||
      f.t01.nd > 2 || f.q01.n < 1 || f.t01.n < 1)
    return {};
  const std::ptrdiff_t nq = f.q01.n, nv = f.t01.n;
  if (nq > 1 && nv != 1 && nv != nq) return {};  // SciPy's broadcasting error
  const bool single_rot = f.q01.nd == 1, single_vec = f.t01.nd == 1;
  // SciPy's releases apply one rotation differently: its own loop, or NumPy's matmul
  // (reproduced here where the BLAS-order kernels match this machine's NumPy).
  const nat::ApplyForm& form = nat::scipy_apply_form();
  if (nq > 1 ? !form.stack
             : form.single == nat::ApplyForm::kUnknown ||
                   (form.single == nat::ApplyForm::kMatmul && !nat::blas_kernels_match()))
    return {};
  const bool loop = form.single == nat::ApplyForm::kLoop;
  // NumPy lays t02 - t01 out in Fortran order when its operands lean that way, and SciPy
  // then sums each product in another order and lays its result out otherwise: the
  // kernels reproduce the C-ordered difference only.
  if (fortran_like(f.t01) || (f.has_t02 && fortran_like(f.t02))) return {};
  // SciPy's own loop lays its result out like t02 - t01: C-ordered rows only here
  const auto c_rows = [](const nat::ArrRows& t) { return t.n == 1 || nat::packed(t, 3); };
  if (loop && nq == 1 && (!c_rows(f.t01) || (f.has_t02 && !c_rows(f.t02)))) return {};
  const bool by_matmul = !loop && nq == 1 && nv >= nat::kSciPyMatmulRows;
  const std::ptrdiff_t nout = nq > 1 ? nq : nv;
  // Results: t12 (3,) for one rotation and one vector, else (nout, 3), in Fortran order
  // where SciPy transposes a matmul; q12 of the shape of q01.
  const Py_intptr_t tdims[2] = {nout, 3};
  const bool fortran = !loop && nq == 1 && nv > 1;
  py::object t12 = by_matmul                  ? py::object()
                   : single_rot && single_vec ? nat::new_array(1, tdims + 1)
                                              : nat::new_array(2, tdims, fortran);
  py::object q12 = nat::new_array(f.q01.nd, f.q01.dims);
  const Py_intptr_t rdims[2] = {nv, 3};
  py::object rel = nat::new_array(2, rdims);  // t02 - t01, or -t01
  double m[9];
  const bool ok = nat::run_kernel(nout, [&] {
    double* qo = nat::out_data(q12);
    double* rv = nat::out_data(rel);
    relative_rows(f.t01, f.has_t02 ? &f.t02 : nullptr, rv);
    const kern::Rows rel_rows{reinterpret_cast<const char*>(rv), 3 * sizeof(double),
                              sizeof(double)};
    if (nq > 1) {
      const kern::Rows one_or_each{rel_rows.base, nv == 1 ? 0 : rel_rows.rs, rel_rows.cs};
      return kern::subtract_stack(f.q01.rows, f.has_q02 ? &f.q02.rows : nullptr, one_or_each, nq,
                                  qo, nat::out_data(t12));
    }
    const double raw[4] = {f.q01.rows(0, 0), f.q01.rows(0, 1), f.q01.rows(0, 2), f.q01.rows(0, 3)};
    double u[4];
    if (!rot::normalize(raw, u)) return false;
    rot::inv(u, u);
    if (f.has_q02) {
      const double raw2[4] = {f.q02.rows(0, 0), f.q02.rows(0, 1), f.q02.rows(0, 2),
                              f.q02.rows(0, 3)};
      double u2[4];
      if (!rot::normalize(raw2, u2) || !rot::compose(u, u2, qo)) return false;
    } else {
      for (int k = 0; k < 4; ++k) qo[k] = u[k];
    }
    rot::as_matrix(u, m);
    if (loop) {
      double* o = nat::out_data(t12);
      for (std::ptrdiff_t r = 0; r < nv; ++r) rot::mat_vec(m, rv + 3 * r, o + 3 * r);
    } else if (!by_matmul && nv == 1) {
      rot::mat_vec_blas(m, rv, nat::out_data(t12));
    } else if (!by_matmul) {
      kern::apply_gemm(m, rel_rows, nv, nat::out_data(t12));
    }
    return true;
  });
  if (!ok) return {};
  if (by_matmul) t12 = nat::matmul_rows(m, rel.ptr());
  return kt::tuple({t12.ptr(), q12.ptr()});
}

// Scalar-first orientation and pitch angle as SciPy rotations.
bool pelvis_args(const double* wxyz, double angle, double* xyzw, double* pitch) {
  const double raw[4] = {wxyz[1], wxyz[2], wxyz[3], wxyz[0]};
  if (!rot::normalize(raw, xyzw)) return false;
  rot::elementary(1, angle, pitch);
  return true;
}

py::object pelvis_to_torso_quat_native(PyObject* globals, PyObject* imu_quat, PyObject* angle_obj) {
  double wxyz[4], angle;
  if (!nat::R_is_rotation(globals) || !nat::np_is_numpy(globals) ||
      !nat::read_vector(imu_quat, 4, nat::Len::kAtLeast, wxyz) ||
      !nat::exact_double(angle_obj, angle))
    return {};
  double q[4];
  const bool ok = nat::run_kernel(1, [&] {
    double p[4], e[4];
    return pelvis_args(wxyz, angle, p, e) && rot::compose(p, e, q);
  });
  if (!ok) return {};
  const double out[4] = {q[3], q[0], q[1], q[2]};
  return nat::new_array(out, 4);
}

// An offset that NumPy's matmul hands to BLAS as it is: a list or tuple, or a unit-stride
// array.
bool blas_vector(PyObject* o) {
  return !nat::is_f64_array(o) || nat::strides(o)[0] == sizeof(double);
}

py::object pelvis_to_torso_pose_native(PyObject* globals, PyObject* pos_pelvis, PyObject* q_pelvis,
                                       PyObject* angle_obj, PyObject* offset) {
  // the two matrix products are NumPy's matmul: reproduced where this machine's BLAS
  // forms them as the kernels do
  if (!nat::R_is_rotation(globals) || !nat::blas_kernels_match()) return {};
  double pos[3], off[3], wxyz[4], angle;
  if (!nat::read_vector(pos_pelvis, 3, nat::Len::kExact, pos) ||
      !nat::read_vector(offset, 3, nat::Len::kExact, off) || !blas_vector(offset) ||
      !nat::read_vector(q_pelvis, 4, nat::Len::kAtLeast, wxyz) ||
      !nat::exact_double(angle_obj, angle))
    return {};
  double q[4], p[3];
  const bool ok = nat::run_kernel(1, [&] {
    double xyzw[4], e[4], mp[9], me[9], mt[9], moved[3];
    if (!pelvis_args(wxyz, angle, xyzw, e)) return false;
    rot::as_matrix(xyzw, mp);
    rot::as_matrix(e, me);
    rot::mat_mul_blas(mp, me, mt);
    if (!rot::from_matrix(mt, q)) return false;
    rot::mat_vec_blas(mp, off, moved);
    for (int k = 0; k < 3; ++k) p[k] = pos[k] + moved[k];
    return true;
  });
  if (!ok) return {};
  py::object wxyz_out = kt::list({nat::f64_scalar(q[3]).ptr(), nat::f64_scalar(q[0]).ptr(),
                                  nat::f64_scalar(q[1]).ptr(), nat::f64_scalar(q[2]).ptr()});
  return kt::tuple({nat::new_array(p, 3).ptr(), wxyz_out.ptr()});
}

}  // namespace

KT_MATH(subtract_frame_transforms,
        "\n    Compute frame 2 relative to frame 1 given their poses in frame 0.\n    ", {"t01"},
        {"q01"}, {"t02", kt::None}, {"q02", kt::None});
KT_MATH(subtract_frame_transforms_r,
        "\n    T12 = T01^-1 * T02, computed with scipy Rotation.\n"
        "    t01: (N, 3), q01: (N, 4) [x, y, z, w]\n"
        "    t02: (N, 3), q02: (N, 4) [x, y, z, w], optional\n"
        "    returns t12: (N, 3), q12: (N, 4)\n    ",
        {"t01"}, {"q01"}, {"t02", kt::None}, {"q02", kt::None});
KT_MATH(pelvis_to_torso_quat,
        "\n    imu_quat: 机器人底层状态 (low state) 中的 IMU 四元数 [w, x, y, z]\n"
        "    waist_pitch_angle: 当前腰部关节角度 (弧度)\n"
        "    返回: torso link 相对于世界坐标系的姿态\n    ",
        {"imu_quat"}, {"waist_pitch_angle"});
KT_MATH(pelvis_to_torso_pose,
        "\n    pos_pelvis: (3,) pelvis 在世界坐标系下的位置\n"
        "    q_pelvis: pelvis 在世界坐标系下的姿态 [w, x, y, z]\n"
        "    waist_pitch_angle: 腰部关节角度 (弧度)\n"
        "    pelvis_to_torso_offset: pelvis 到 torso 的固定偏移 [x, y, "
        "z]，取自机器人描述文件中的关节原点\n    ",
        {"pos_pelvis"}, {"q_pelvis"}, {"waist_pitch_angle"}, {"pelvis_to_torso_offset"});

}  // namespace kinetrack::math
