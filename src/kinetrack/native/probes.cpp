#include "native/probes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "kernels/matrices.h"
#include "kernels/rotation.h"
#include "native/arrays.h"
#include "native/gates.h"

namespace kinetrack::native {

namespace kern = kt::kern;
namespace rot = kt::rot;
using kt::callm;
using kt::getattr;
using kt::steal;

namespace {

// Deterministic probe values over a spread of magnitudes and signs.
struct Probe {
  uint64_t s = 0x9e3779b97f4a7c15ull;
  double next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const double u = static_cast<double>(s >> 11) / 9007199254740992.0;  // [0, 1)
    const int e = static_cast<int>((s >> 3) % 7) - 3;
    return (2 * u - 1) * std::pow(10.0, e);
  }
};

bool same_bits(const double* a, const double* b, int n) {
  return std::memcmp(a, b, n * sizeof(double)) == 0;
}

py::object array_of(const double* v, std::initializer_list<Py_intptr_t> shape) {
  py::object a = new_array(static_cast<int>(shape.size()), shape.begin());
  Py_intptr_t size = 1;
  for (Py_intptr_t d : shape) size *= d;
  std::memcpy(out_data(a), v, size * sizeof(double));
  return a;
}

// The values of a float64 (k,) or (n, k) array, any layout, in C order.
bool values_of(const py::object& o, int n, int k, double* out) {
  PyObject* a = o.ptr();
  if (!is_f64_array(a)) return false;
  const int nd = ndim(a);
  if (nd == 1 ? (n != 1 || dims(a)[0] != k) : (nd != 2 || dims(a)[0] != n || dims(a)[1] != k))
    return false;
  const Py_intptr_t* st = strides(a);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < k; ++j)
      std::memcpy(out + i * k + j, data(a) + (nd == 2 ? i * st[0] + j * st[1] : j * st[0]),
                  sizeof(double));
  return true;
}

bool c_ordered(const py::object& o) {
  return (proxy(o.ptr())->flags & npy::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0;
}

py::object matmul_array(const py::object& m, PyObject* rows) {
  if (ndim(rows) == 2 && dims(rows)[0] > 1) {
    py::object rt = getattr(rows, KT_NAME("T"));
    py::object p = steal(PyNumber_MatrixMultiply(m.ptr(), rt.ptr()));
    return getattr(p.ptr(), KT_NAME("T"));
  }
  py::object mt = getattr(m.ptr(), KT_NAME("T"));
  return steal(PyNumber_MatrixMultiply(rows, mt.ptr()));
}

// Probes run with the GIL held but call into Python, which may let another thread in:
// a C++ static initialiser would then deadlock, so progress is a plain flag and a call
// arriving mid-probe is told "unknown" (the generic path).
enum Probed { kNotYet, kRunning, kDone };

// The candidate orders (a bit each) still agreeing with every sample seen.
using Orders = unsigned;
constexpr int kOrderCount = sizeof rot::kDot3Orders / sizeof rot::kDot3Orders[0];
constexpr Orders kAllOrders = (1u << kOrderCount) - 1;

// The orders in which m v, for each matrix and vector of the rows given, gives `got`.
Orders orders_matching(const double* m, std::ptrdiff_t m_stride, const double* v, int n,
                       const double* got) {
  Orders ok = 0;
  for (int k = 0; k < kOrderCount; ++k) {
    double want[15];
    rot::with_order(rot::kDot3Orders[k], [&](auto o) {
      for (int i = 0; i < n; ++i)
        rot::mat_vec<decltype(o)::value>(m + i * m_stride, v + 3 * i, want + 3 * i);
    });
    if (same_bits(got, want, 3 * n)) ok |= 1u << k;
  }
  return ok;
}

// The first surviving order (kDot3Orders lists the x86-64 ones first).
bool first_order(Orders ok, rot::Dot3& out) {
  for (int k = 0; ok; ++k, ok >>= 1)
    if (ok & 1) {
      out = rot::kDot3Orders[k];
      return true;
    }
  return false;
}

// Spread samples, a few with a zero component and one of negative zeros only.
void sample_vectors(Probe& pr, int k, double* v, int n) {
  for (int i = 0; i < n; ++i) v[i] = pr.next();
  if (k % 6 == 5) v[(k / 6) % 3] = 0.0;
  if (k == 11) v[0] = v[1] = v[2] = -0.0;
}

ApplyForm probe_apply_form() {
  ApplyForm f{ApplyForm::kUnknown, false};
  Orders loop = kAllOrders, stack = kAllOrders;
  bool loop_layout = true, mm = true;
  Probe pr;
  PyObject* R = bound.R;
  for (int k = 0; k < 24; ++k) {
    double q[8], v[15];
    for (double& x : q) x = pr.next();
    sample_vectors(pr, k, v, 15);
    double u[4], inv[4], m[9];
    if (!rot::normalize(q, u)) continue;
    rot::inv(u, inv);
    rot::as_matrix(inv, m);
    py::object r =
        callm(KT_NAME("inv"), {callm(KT_NAME("from_quat"), {R, array_of(q, {4}).ptr()}).ptr()});
    py::object v1 = array_of(v, {3}), v5 = array_of(v, {5, 3});
    py::object one = callm(KT_NAME("apply"), {r.ptr(), v1.ptr()});
    py::object five = callm(KT_NAME("apply"), {r.ptr(), v5.ptr()});
    double got1[3], got5[15];
    if (!values_of(one, 1, 3, got1) || !values_of(five, 5, 3, got5)) return f;
    loop &= orders_matching(m, 0, v, 1, got1) & orders_matching(m, 0, v, 5, got5);
    loop_layout = loop_layout && c_ordered(five);
    py::object ma = array_of(m, {3, 3});
    py::object mm1 = matmul_array(ma, array_of(v, {1, 3}).ptr());
    py::object mm5 = matmul_array(ma, v5.ptr());
    double w1[3], w5[15];
    if (!values_of(mm1, 1, 3, w1) || !values_of(mm5, 5, 3, w5)) return f;
    mm = mm && same_bits(got1, w1, 3) && same_bits(got5, w5, 15) &&
         c_ordered(five) == c_ordered(mm5);
    // a stack of two rotations, one vector each
    double u2[4], m2[18];
    if (!rot::normalize(q + 4, u2)) continue;
    std::memcpy(m2, m, sizeof m);
    rot::inv(u2, u2);
    rot::as_matrix(u2, m2 + 9);
    py::object rs =
        callm(KT_NAME("inv"), {callm(KT_NAME("from_quat"), {R, array_of(q, {2, 4}).ptr()}).ptr()});
    py::object two = callm(KT_NAME("apply"), {rs.ptr(), array_of(v, {2, 3}).ptr()});
    double got2[6];
    if (!values_of(two, 2, 3, got2)) return f;
    stack &= orders_matching(m2, 9, v, 2, got2);
  }
  // one order serves SciPy's loop wherever it runs: for one rotation too in releases that
  // loop there
  rot::Dot3 order;
  if (loop_layout && first_order(loop & stack, order)) {
    f = {ApplyForm::kLoop, true};
  } else if (loop_layout && first_order(loop, order)) {
    f = {ApplyForm::kLoop, false};
  } else {
    f.single = mm ? ApplyForm::kMatmul : ApplyForm::kUnknown;
    f.stack = first_order(stack, order);
  }
  if (f.single == ApplyForm::kLoop || f.stack) rot::loop_order = order;
  return f;
}

bool probe_blas() {
  Orders gemv = kAllOrders, gemm = kAllOrders;
  Probe pr;
  for (int k = 0; k < 24; ++k) {
    // a @ v (gemv), v @ a.T for one row, a @ b and (a @ V.T).T (gemm), V of 5 and of 67
    // rows (past the kernels' unrolled blocks)
    constexpr int kLong = 67;
    double q[8], v[3 * kLong], a[9], b[9];
    for (double& x : q) x = pr.next();
    sample_vectors(pr, k, v, 3 * kLong);
    double u[4];
    if (!rot::normalize(q, u)) continue;
    rot::as_matrix(u, a);
    if (!rot::normalize(q + 4, u)) continue;
    rot::as_matrix(u, b);
    py::object aa = array_of(a, {3, 3}), ba = array_of(b, {3, 3});
    double got[3 * kLong];
    if (!values_of(steal(PyNumber_MatrixMultiply(aa.ptr(), array_of(v, {3}).ptr())), 1, 3, got))
      return false;
    gemv &= orders_matching(a, 0, v, 1, got);
    if (!values_of(matmul_array(aa, array_of(v, {1, 3}).ptr()), 1, 3, got)) return false;
    gemv &= orders_matching(a, 0, v, 1, got);
    // a @ b, column by column: a times each column of b
    if (!values_of(steal(PyNumber_MatrixMultiply(aa.ptr(), ba.ptr())), 3, 3, got)) return false;
    double bt[9], gt[9];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        bt[3 * j + i] = b[3 * i + j];
        gt[3 * j + i] = got[3 * i + j];
      }
    gemm &= orders_matching(a, 0, bt, 3, gt);
    for (const int n : {5, kLong}) {
      if (!values_of(matmul_array(aa, array_of(v, {n, 3}).ptr()), n, 3, got)) return false;
      for (int r = 0; r < n; r += 5)
        gemm &= orders_matching(a, 0, v + 3 * r, std::min(5, n - r), got + 3 * r);
    }
  }
  rot::Dot3 gemv_order, gemm_order;
  if (!first_order(gemv, gemv_order) || !first_order(gemm, gemm_order)) return false;
  rot::gemv_order = gemv_order;
  rot::gemm_order = gemm_order;
  return true;
}

}  // namespace

py::object matmul_rows(const double* m, PyObject* rows) {
  return matmul_array(array_of(m, {3, 3}), rows);
}

py::object apply_inverse_rows(const double* q, PyObject* rows) {
  double inv[4];
  rot::inv(q, inv);
  const ApplyForm& form = scipy_apply_form();
  if (form.single == ApplyForm::kUnknown) return {};
  if (form.single == ApplyForm::kLoop) {
    double m[9];
    rot::as_matrix(inv, m);
    const Py_ssize_t n = ndim(rows) == 2 ? dims(rows)[0] : 1;
    const Py_intptr_t dims[2] = {n, 3};
    py::object out = new_array(2, dims);
    const double* v = reinterpret_cast<const double*>(data(rows));
    double* o = out_data(out);
    for (Py_ssize_t i = 0; i < n; ++i) rot::mat_vec(m, v + 3 * i, o + 3 * i);
    return out;
  }
  double m[9];
  rot::as_matrix(inv, m);
  return matmul_rows(m, rows);
}

// The result of `probe`, run once when `ready`; `unknown` before, while it runs, and
// where it fails.
template <class T, class Probe>
const T& probed(Probed& state, T& result, const T& unknown, bool ready, Probe&& probe) {
  if (state == kDone) return result;
  if (state == kRunning || !ready) return unknown;
  state = kRunning;
  try {
    result = probe();
  } KT_CATCH_ALL {
    KT_PASS_FORCED_UNWIND();
    PyErr_Clear();
    result = unknown;
  }
  state = kDone;
  return result;
}

const ApplyForm& scipy_apply_form() {
  static ApplyForm form{ApplyForm::kUnknown, false};
  static const ApplyForm unknown{ApplyForm::kUnknown, false};
  static Probed state = kNotYet;
  return probed(state, form, unknown, bound.R != nullptr, probe_apply_form);
}

bool blas_kernels_match() {
  static bool match = false;
  static const bool unknown = false;
  static Probed state = kNotYet;
  return probed(state, match, unknown, bound.np != nullptr, probe_blas);
}

}  // namespace kinetrack::native
