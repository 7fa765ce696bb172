#!/usr/bin/env bash
# Cross-builds the libraries without outside dependencies and their unit tests for
# big-endian MIPS (static, GoogleTest built from /usr/src/googletest) and runs them under
# qemu-mips, together with the golden-frame check: wire bytes and address texts must come
# out exactly as on the build host.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/steps.sh"
step "mips: deps" "$top/scripts/deps.sh" g++-mips-linux-gnu qemu-user
build=${BUILD_DIR:-$top/build/mips}
jobs=$(nproc)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
mkdir -p "$build"

toolchain=$build/mips-linux-gnu.cmake
cat >"$toolchain" <<'TOOLCHAIN'
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips)
TOOLCHAIN

gtest=$build/gtest
gtest_build() {
  cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$gtest/install" >/dev/null
  cmake --build "$gtest/build" -j "$jobs"
  cmake --install "$gtest/build" >/dev/null
}
if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
  step "mips: googletest" gtest_build
fi

# No debugger runs under qemu: debug information would only cost compile and link time.
configure() {
  cmake -S "$top" -B "$build/zel" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_C_FLAGS_DEBUG=-O0 -g0" "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g0" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZEL_STATIC_DEPS_ONLY=ON \
    -DCMAKE_PREFIX_PATH="$gtest/install" -DGTest_DIR="$gtest/install/lib/cmake/GTest" >/dev/null
}
step "mips: configure" configure
step "mips: build" cmake --build "$build/zel" -j "$jobs"
# Tests that need what qemu-user cannot give (a death test starts the program anew) skip
# themselves when they see this.
export ZEL_QEMU_USER=1
step "mips: ctest" ctest --test-dir "$build/zel" --output-on-failure -j "$jobs" --no-tests=error
