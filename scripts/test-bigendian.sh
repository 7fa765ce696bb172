#!/usr/bin/env bash
# Tests seednode built for MIPS routers, run under qemu-user on this machine:
#
#   scripts/test-bigendian.sh [mips|mipsel ...]     (default: mips, big-endian)
#
# For each target:
#   1. the libraries without outside dependencies and their unit tests (static, GoogleTest
#      built from /usr/src/googletest) under qemu, with the golden-frame check: wire bytes
#      and address texts must come out exactly as on the build host;
#   2. the whole static seednode (scripts/build-mips.sh, its libraries' sysroot cached
#      under build/);
#   3. the end-to-end lab tests against that seednode: a host tree of this project is
#      configured (not built) with ZEL_LAB_SEEDNODE at the qemu wrapper, and its lab tests
#      that start seednode run as on x86 (the lab itself, Python and the namespaces, is
#      the host's), as many at once as there. Among them lab.dns.NamesFromDns: the static
#      program finds its servers through the DNS stand-in that resolv.conf names, with the
#      machine's name-service modules and cross libraries hidden; and lab.road.Steps:
#      scripts/lab.sh's whole road. The host tool they need (cache_put) is built in that
#      tree, or taken from ZEL_LAB_CACHE_PUT when set.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/steps.sh"

# Which lab tests run under qemu: a ctest name pattern over the tests that start seednode
# (every group of tests/CMakeLists.txt that passes ZEL_SEEDNODE). All of them by default.
lab_tests=${ZEL_QEMU_LAB_TESTS:-.}

jobs=${ZEL_JOBS:-$(nproc)}
export ZEL_JOBS=$jobs
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

libraries() {  # arch triplet
  local arch=$1 triplet=$2
  local build=$top/build/$arch toolchain=$top/cmake/$triplet.cmake
  local gtest=$build/gtest
  mkdir -p "$build"
  # Through ccache like the project's own objects: build/ starts empty on CI.
  gtest_build() {
    cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$gtest/install" \
      -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
    cmake --build "$gtest/build" -j "$jobs"
    cmake --install "$gtest/build" >/dev/null
  }
  if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
    step "$arch libs: googletest" gtest_build
  fi
  # No debugger runs under qemu: debug information would only cost compile and link time.
  configure() {
    cmake -S "$top" -B "$build/zel" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      "-DCMAKE_C_FLAGS_DEBUG=-O0 -g0" "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g0" \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZEL_STATIC_DEPS_ONLY=ON \
      -DCMAKE_PREFIX_PATH="$gtest/install" -DGTest_DIR="$gtest/install/lib/cmake/GTest" >/dev/null
  }
  step "$arch libs: configure" configure
  step "$arch libs: build" static_build "$arch libs" cmake --build "$build/zel" -j "$jobs"
  step "$arch libs: ctest" ctest --test-dir "$build/zel" --output-on-failure -j "$jobs" --no-tests=error
}

lab() {  # arch
  local arch=$1 lab=$top/build/$arch-lab
  # Host tools some groups use beside the node (the serving group's cache writer).
  # Not borrowed from another tree on its own: CI builds that one at the same time.
  local cache_put=${ZEL_LAB_CACHE_PUT:-}
  lab_configure() {
    cmake -S "$top" -B "$lab" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DZEL_LAB_SEEDNODE="$top/build/$arch-static/seednode-qemu" \
      -DZEL_LAB_CACHE_PUT="$cache_put" >"$lab.configure.log" 2>&1 ||
      { cat "$lab.configure.log"; return 1; }
  }
  step "$arch lab: configure" lab_configure
  [ -n "$cache_put" ] || step "$arch lab: host tools" cmake --build "$lab" -j "$jobs" --target cache_put
  # The tests wait on the node's timers far more than they compute, under qemu too: as
  # many at once as on x86 (test_jobs in scripts/steps.sh); their deadlines stretch for
  # qemu (ZEL_LAB_PROGRAM_TIME_SCALE).
  step "$arch lab: ctest" ctest --test-dir "$lab" -L lab-program -R "$lab_tests" \
    --output-on-failure -j "$(test_jobs qemu-lab)" --no-tests=error
}

# Tests that need what qemu-user cannot give (a death test starts the program anew) skip
# themselves when they see this.
export ZEL_QEMU_USER=1
step "cross: deps" "$top/scripts/deps.sh" qemu-user
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(mips)
for arch in "${arches[@]}"; do
  case "$arch" in
    mips) triplet=mips-linux-gnu ;;
    mipsel) triplet=mipsel-linux-gnu ;;
    *) echo "usage: $0 [mips|mipsel ...]" >&2; exit 2 ;;
  esac
  "$top/scripts/deps.sh" "g++-$triplet"
  libraries "$arch" "$triplet"
  "$top/scripts/build-mips.sh" "$arch"
  lab "$arch"
done
