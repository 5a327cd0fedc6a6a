# Cross-compiles the modules for aarch64 Linux against the Debian arm64 CPython that
# scripts/test-aarch64.sh unpacks into $KT_AARCH64_SYSROOT. CMake asks that interpreter
# for its include directory and extension suffix by running it under the emulator, which
# takes policy CMP0190 NEW on the command line (-DCMAKE_POLICY_DEFAULT_CMP0190=NEW): the
# project's minimum version would otherwise leave it OLD.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(KT_AARCH64_SYSROOT "$ENV{KT_AARCH64_SYSROOT}")
if(NOT IS_DIRECTORY "${KT_AARCH64_SYSROOT}/usr/include/python3.11")
  message(FATAL_ERROR "KT_AARCH64_SYSROOT does not hold an arm64 CPython 3.11: '${KT_AARCH64_SYSROOT}'")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L "${KT_AARCH64_SYSROOT}")
set(Python_EXECUTABLE "${KT_AARCH64_SYSROOT}/usr/bin/python3.11")
set(PYBIND11_USE_CROSSCOMPILING ON)
# Debian's pyconfig.h includes the multiarch one under <aarch64-linux-gnu/...>
set(CMAKE_CXX_FLAGS_INIT "-isystem ${KT_AARCH64_SYSROOT}/usr/include")
