#!/usr/bin/env bash
# aarch64 leg: cross-compiles the modules for aarch64 Linux and runs the whole test suite
# under user-mode emulation (qemu), with Debian's arm64 CPython 3.11 unpacked into a
# sysroot and PyPI's aarch64 wheels in a target folder. Prints which native paths the
# set-up probes chose there, on the default emulated CPU and on a few named cores, whose
# OpenBLAS kernels differ.
#
# Needs root for apt-get (host packages, the arm64 architecture). Downloads are kept in
# .cache/aarch64 (git-ignored); the build goes to build-aarch64.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
cache=$here/.cache/aarch64
sysroot=$cache/sysroot
site=$cache/site
host=$cache/host
build=$here/build-aarch64

fail() {
  echo "test-aarch64: $*" >&2
  exit 1
}
[[ $(uname -m) == x86_64 ]] || fail "emulates aarch64 on an x86-64 host; this host is $(uname -m)"
mkdir -p "$cache"

# --- host tools: the emulator and the cross compiler ---------------------------------
apt_updated=""
apt_update() {
  [[ -n $apt_updated ]] && return
  apt-get update -qq > "$cache/apt.log" 2>&1 || { cat "$cache/apt.log" >&2; fail "apt-get update failed"; }
  apt_updated=1
}
as_root() {
  [[ $(id -u) == 0 ]] || fail "needs root to $*"
}
missing=()
command -v qemu-aarch64-static > /dev/null || missing+=(qemu-user-static)
command -v aarch64-linux-gnu-g++ > /dev/null || missing+=(g++-aarch64-linux-gnu)
if ((${#missing[@]})); then
  as_root "install ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" > "$cache/apt.log" 2>&1 ||
    { cat "$cache/apt.log" >&2; fail "apt-get install ${missing[*]} failed"; }
fi

# --- the target interpreter: Debian's arm64 CPython 3.11 and the C libraries it loads ---
# (multiarch CPython cannot be installed beside the host's, so the packages are unpacked)
debs=(python3.11-minimal libpython3.11-minimal libpython3.11-stdlib libpython3.11 libpython3.11-dev
  libc6 libstdc++6 libgcc-s1 libgfortran5 zlib1g libexpat1 libffi8 libssl3 libbz2-1.0 liblzma5
  libsqlite3-0 libuuid1 libcrypt1 libncursesw6 libtinfo6 libreadline8 libdb5.3 libnsl2 libtirpc3
  libgssapi-krb5-2 libkrb5-3 libk5crypto3 libkrb5support0 libcom-err2 libkeyutils1)
if [[ ! -f $sysroot/.complete || $(< "$sysroot/.complete") != "${debs[*]}" ]]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root "add the arm64 architecture"
    dpkg --add-architecture arm64
    apt_updated=""  # the package lists must now include arm64's
  fi
  apt_update
  rm -rf "$sysroot" "$cache/debs"
  mkdir -p "$cache/debs"
  (cd "$cache/debs" && apt-get download -qq "${debs[@]/%/:arm64}") > "$cache/apt.log" 2>&1 ||
    { grep -v unsandboxed "$cache/apt.log" >&2; fail "apt-get download of the arm64 CPython 3.11 packages failed"; }
  for deb in "$cache"/debs/*.deb; do dpkg -x "$deb" "$sysroot"; done
  rm -rf "$cache/debs"
  echo "${debs[*]}" > "$sysroot/.complete"
fi
# by absolute path: the emulated interpreter's children look it up through the sysroot
qemu=$(command -v qemu-aarch64-static) || fail "qemu-aarch64-static is not installed"
emulate=("$qemu" -L "$sysroot")
python=("${emulate[@]}" "$sysroot/usr/bin/python3.11")
machine=$("${python[@]}" -c 'import platform; print(platform.machine())') || fail "the arm64 CPython does not start under qemu"
[[ $machine == aarch64 ]] || fail "the emulated interpreter reports $machine, not aarch64"

# --- host build tools, and aarch64 wheels into a target folder -----------------------
python3 -m venv "$host"
hpip() { "$host/bin/python" -m pip -q "$@"; }
hpip install --upgrade pip > /dev/null
hpip install pybind11 cmake ninja || fail "pip install of pybind11, cmake and ninja failed"
# pip evaluates dependency markers for the host, so torch's pure-Python dependencies are
# listed here; PyPI's aarch64 torch 2.13.0 needs CUDA's libraries, 2.9.1 is a CPU build
wheels=(numpy scipy pyzmq loguru pytest)
torch=(torch==2.9.1 filelock typing-extensions sympy mpmath networkx jinja2 markupsafe fsspec)
platform=(--platform manylinux_2_28_aarch64 --platform manylinux_2_17_aarch64
  --platform manylinux2014_aarch64 --python-version 3.11 --implementation cp --only-binary=:all:)
if [[ ! -f $site/.complete || $(< "$site/.complete") != "${wheels[*]} ${torch[*]}" ]]; then
  rm -rf "$site"
  hpip install --target "$site" "${platform[@]}" "${wheels[@]}" ||
    fail "pip install of the aarch64 wheels (${wheels[*]}) failed"
  hpip install --target "$site" --upgrade --no-deps "${platform[@]}" "${torch[@]}" ||
    fail "pip install of the aarch64 wheels (${torch[*]}) failed"
  echo "${wheels[*]} ${torch[*]}" > "$site/.complete"
fi

# --- cross-compile ----------------------------------------------------------------------
rm -rf "$build"
mkdir -p "$build"
log=$build/build.log
export KT_AARCH64_SYSROOT=$sysroot
PATH=$host/bin:$PATH cmake -S . -B "$build" -G Ninja --toolchain "$here/scripts/aarch64-linux-gnu.cmake" \
  -DCMAKE_POLICY_DEFAULT_CMP0190=NEW -Dpybind11_DIR="$("$host/bin/python" -m pybind11 --cmakedir)" \
  > "$log" 2>&1 || { cat "$log" >&2; fail "configuring the aarch64 build failed"; }
PATH=$host/bin:$PATH cmake --build "$build" -j "$(nproc)" >> "$log" 2>&1 ||
  { cat "$log" >&2; fail "the aarch64 build failed"; }
echo "test-aarch64: built $(cd "$build" && echo *.so) ($(grep -c 'warning:' "$log" || true) warnings)"

# --- run --------------------------------------------------------------------------------
export PYTHONPATH=$build:$site
export KT_TEST_LAUNCHER="${emulate[*]}"  # child interpreters start through the emulator too
"${python[@]}" -c 'import sys, numpy, scipy, torch, platform
print(f"test-aarch64: {platform.machine()} CPython {platform.python_version()}, numpy {numpy.__version__},"
      f" scipy {scipy.__version__}, torch {torch.__version__}")'
echo "test-aarch64: native paths on the default emulated CPU:"
"${python[@]}" scripts/native_paths.py | sed 's/^/  /'
# the probes on named cores (their OpenBLAS kernels), side by side
for cpu in neoverse-n1 cortex-a72 a64fx cortex-a53; do
  qemu-aarch64-static -cpu "$cpu" -L "$sysroot" "$sysroot/usr/bin/python3.11" scripts/native_paths.py \
    > "$build/native-$cpu.txt" 2>&1 &
done
wait
for cpu in neoverse-n1 cortex-a72 a64fx cortex-a53; do
  echo "test-aarch64: on $cpu: $(tail -n 1 "$build/native-$cpu.txt")"
done
"${python[@]}" -m pytest -rs "$@"

# The robot's CPython 3.10 resolves NumPy and SciPy to their last releases for it, whose
# rotations take the probes' other branches: the native-against-generic tests once more
# with those releases (cp311 builds of them; Debian has no arm64 CPython 3.10).
robot=$cache/site-robot
robot_wheels=(numpy==2.2.6 scipy==1.15.3)
if [[ ! -f $robot/.complete || $(< "$robot/.complete") != "${robot_wheels[*]}" ]]; then
  rm -rf "$robot"
  hpip install --target "$robot" --no-deps "${platform[@]}" "${robot_wheels[@]}" ||
    fail "pip install of the aarch64 wheels (${robot_wheels[*]}) failed"
  echo "${robot_wheels[*]}" > "$robot/.complete"
fi
export PYTHONPATH=$build:$robot:$site
echo "test-aarch64: with ${robot_wheels[*]}:"
"${python[@]}" scripts/native_paths.py | sed 's/^/  /'
"${python[@]}" -m pytest -rs tests/test_native_quat_frames.py tests/test_native_euler_pose.py \
  tests/test_native_differential.py tests/test_native_products.py tests/test_alignment_native.py \
  tests/test_wbt_env_native.py
