#!/usr/bin/env bash
# Sanitizer leg: builds the package from this tree with AddressSanitizer and
# UndefinedBehaviorSanitizer into .venv-asan and runs the whole test suite with the ASan
# runtime preloaded (the interpreter is not instrumented). Any sanitizer report ends the
# run with a failure: ASan halts on its first error, UBSan checks do not recover. Leak
# detection is off, since the interpreter itself leaks at exit.
#
# Other tests may run under the same settings: `bash scripts/test-asan.sh tests/test_x.py`.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD

fail() {
  echo "test-asan: $*" >&2
  exit 1
}

cxx=${CXX:-g++}
libasan=$("$cxx" -print-file-name=libasan.so)
libstdcxx=$("$cxx" -print-file-name=libstdc++.so)
[[ -e $libasan ]] || fail "no AddressSanitizer runtime for $cxx (libasan.so); install it (Debian: libasan8)"
[[ -e $libstdcxx ]] || fail "no libstdc++.so for $cxx"

venv=.venv-asan
python3 -m venv "$venv"
pip() { "$venv/bin/python" -m pip -q "$@" || fail "pip install $* failed (is it in the package cache?)"; }
pip install --upgrade pip
pip install torch==2.13.0
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
pip install ".[test]" -Ccmake.build-type=RelWithDebInfo -Cbuild-dir=build-asan \
  -Ccmake.define.CMAKE_CXX_FLAGS="$flags" \
  -Ccmake.define.CMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined"

# every module must carry the instrumentation, or the run would prove nothing
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
for module in kinetrack clock rate latency; do
  so=$(ls "$site/$module".*.so 2> /dev/null) || fail "module $module is not installed in $venv"
  readelf -d "$so" | grep -q 'NEEDED.*libasan' || fail "$so is not built with AddressSanitizer"
  readelf -d "$so" | grep -q 'NEEDED.*libubsan' || fail "$so is not built with UndefinedBehaviorSanitizer"
done

reports=$here/build-asan/reports
rm -rf "$reports"
mkdir -p "$reports"
# libstdc++ after the runtime: with libasan.so alone the first C++ throw aborts
export LD_PRELOAD="$libasan $libstdcxx"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
status=0
"$venv/bin/python" -m pytest "$@" || status=$?
unset LD_PRELOAD
# pytest captures the stderr of passing tests, so reports go to files: print them
if compgen -G "$reports/*" > /dev/null; then
  cat "$reports"/* >&2
  fail "sanitizer reports above (kept in $reports)"
fi
exit "$status"
