// Running a native kernel. A native path computes first and looks afterwards: if the
// computation raised any floating-point exception NumPy reports (invalid, divide by zero,
// overflow, underflow) or produced a NaN, the result is dropped and the generic path
// runs, so every warning (or error under np.errstate) and every NaN payload is NumPy's.
#pragma once

#include <cfenv>
#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "kt.h"

namespace kinetrack::native {

// Floating-point status: cleared on construction; the flags the caller had raised are
// raised again on destruction, so a caller watching them (a NumPy loop calling back into
// Python) loses nothing.
class FpWatch {
 public:
#if defined(__x86_64__) || defined(__i386__)
  FpWatch() : saved_(_mm_getcsr() & kAll) { _mm_setcsr(_mm_getcsr() & ~kAll); }
  ~FpWatch() { _mm_setcsr(_mm_getcsr() | saved_); }
  // True if none of the exceptions NumPy watches was raised since construction.
  bool clean() const { return (_mm_getcsr() & kWatched) == 0; }

 private:
  static constexpr unsigned kAll = 0x3F;      // the six exception flags of MXCSR
  static constexpr unsigned kWatched = 0x1D;  // invalid, divide by zero, overflow, underflow
  unsigned saved_;
#else
  FpWatch() : saved_(std::fetestexcept(FE_ALL_EXCEPT)) { std::feclearexcept(FE_ALL_EXCEPT); }
  ~FpWatch() { std::feraiseexcept(saved_); }
  bool clean() const {
    return !std::fetestexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW);
  }

 private:
  int saved_;
#endif
  FpWatch(const FpWatch&) = delete;
  FpWatch& operator=(const FpWatch&) = delete;
};

// Releases the GIL for the kernels of large batches only. Taking the GIL back from a busy
// thread costs up to a whole switch interval (5 ms), so shorter work keeps it: from about
// a million rows the kernels run for several intervals and the hand-off is lost in them.
constexpr std::ptrdiff_t kReleaseGilRows = std::ptrdiff_t{1} << 20;
class MaybeNoGil {
 public:
  explicit MaybeNoGil(std::ptrdiff_t rows) : nogil_(rows >= kReleaseGilRows) {}

 private:
  kt::NoGil nogil_;
};

// Whether a kernel's floating-point exceptions decide its result: they do where it stands
// in for NumPy arithmetic, which reports them; not where it stands in for SciPy's
// compiled routines, which report none, nor where it only copies and negates, which
// raises none.
enum class Fp { kWatch, kIgnore };

// Runs `kernel()` over `rows` rows (the GIL released for large batches) and tells whether
// its result stands: the kernel returned true (no NaN, no case left to the generic path)
// and, with Fp::kWatch, raised no exception NumPy watches. The kernel touches no Python
// object.
template <Fp fp = Fp::kWatch, class Kernel>
bool run_kernel(std::ptrdiff_t rows, Kernel&& kernel) {
  MaybeNoGil nogil(rows);
  if constexpr (fp == Fp::kIgnore) {
    return kernel();
  } else {
    FpWatch watch;
    return kernel() && watch.clean();
  }
}

// `out` where the kernel's result stands, else nothing (the generic path runs).
template <Fp fp = Fp::kWatch, class Kernel>
py::object run_kernel(std::ptrdiff_t rows, py::object out, Kernel&& kernel) {
  if (!run_kernel<fp>(rows, kernel)) return {};
  return out;
}

}  // namespace kinetrack::native
