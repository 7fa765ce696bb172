#!/usr/bin/env bash
# Builds and runs every test, one step after the other (timing-sensitive tests never run
# beside a build; the few that wait minutes and compute nothing run beside everything, see
# beside_start), and prints each step's time at the end. Exits non-zero on any failure.
#
#   0. The format: every C++ file as clang-format 14 writes it (scripts/check-format.sh).
#   1. Debug build with AddressSanitizer and UndefinedBehaviorSanitizer (build/test), ctest.
#   2. Debug build with ThreadSanitizer (build/tsan): the unit-test programs, the links
#      tests and seednode's and fleetprobe's start and stop in the lab (any race report
#      fails them).
#   3. Every library and both programs compiled with clang's lock-annotation check
#      (build/tsa).
#   4. A short fuzzing pass over every message decoder, the HTTP response parsers (the HTTP
#      client's and the billing-log replies') and the
#      live test's stream reading (clang, libFuzzer; build/fuzz).
#
#   scripts/test.sh [--stress]
#
# How many tests run at once follows the cores it may use and the build (test_jobs in
# scripts/steps.sh); ZEL_TEST_JOBS overrides it. --stress runs every ctest step beside one
# busy loop per core it may use (pin it with taskset to try a small machine): the tests
# must hold there too.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
stress=0
for arg; do
    case "$arg" in
        --stress) stress=1 ;;
        *) echo "usage: $0 [--stress]" >&2; exit 2 ;;
    esac
done
. "$top/scripts/steps.sh"
step "deps" "$top/scripts/deps.sh"
# Every C++ file follows .clang-format (clang-format 14): a drifting file fails the run.
step "format" "$top/scripts/check-format.sh"
jobs=$(nproc)

# ctest in build DIR of KIND (see test_jobs), under the stress mode's load when asked;
# the tests labelled "beside" are left to beside_start. Its output is also kept in
# DIR/ctest.log (for scripts/failed-tests.sh).
run_ctest() {  # KIND DIR
    local n rc=0
    n=$(test_jobs "$1")
    echo "$1: $n tests at once"
    [ "$stress" = 0 ] || hogs_start
    ctest --test-dir "$2" --output-on-failure -j "$n" --no-tests=error -LE beside 2>&1 |
        tee "$2/ctest.log" || rc=$?
    [ "$stress" = 0 ] || hogs_stop
    return "$rc"
}

# The tests labelled "beside" wait minutes on a program's own clock and use almost no CPU
# (fleetprobe's speed test: three reports 300 s apart; the charge-log heartbeats, 60 s).
# They start in the background once what they run is built and run beside every later step;
# beside_wait collects them at the end, so they add to the run only what outlasts those
# steps. In the ctest step they would hold its slots while the cores stay idle.
beside_pid=
beside_start() {  # DIR
    beside_log=$1/beside-ctest.log
    setsid ctest --test-dir "$1" --output-on-failure -j 4 --no-tests=ignore -L beside \
        >"$beside_log" 2>&1 &
    beside_pid=$!
    steps_background "$beside_pid"
    echo "started the tests labelled beside in the background (log: $beside_log)"
}
beside_wait() {
    local rc=0
    wait "$beside_pid" || rc=$?
    cat "$beside_log"
    return "$rc"
}
# A checkout in another folder (CI's fresh clone) still finds its objects in ccache; the
# precompiled GoogleTest headers need the two sloppiness settings to be cached at all.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$top} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

# The sanitizer builds are for running tests: line tables (-g1) are all that their reports
# need. -O0 stays: -O1 compiles the template-heavy tests three times slower and the tests
# spend their time waiting on timers, not computing.
# ZEL_WERROR: a warning in the project's own code fails the build.
san_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1" "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1"
           -DZEL_WERROR=ON)

build=${BUILD_DIR:-$top/build/test}
step "asan: configure" cmake -S "$top" -B "$build" -G Ninja "${san_flags[@]}" -DZEL_SANITIZE=ON
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The tests beside need only fleetprobe: built first, they start while the rest builds.
step "asan: build what the tests beside need" cmake --build "$build" -j "$jobs" --target fleetprobe
beside_start "$build"
step "asan: build" cmake --build "$build" -j "$jobs"
step "asan: ctest" run_ctest asan "$build"

# The ThreadSanitizer build registers only the tests that run C++ threads (see
# tests/CMakeLists.txt); scripts/tsan.supp names races known and not yet fixed.
tsan=${TSAN_BUILD_DIR:-$top/build/tsan}
step "tsan: configure" cmake -S "$top" -B "$tsan" -G Ninja "${san_flags[@]}" -DZEL_SANITIZE_THREAD=ON
step "tsan: build" cmake --build "$tsan" -j "$jobs"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$top/scripts/tsan.supp}
step "tsan: ctest" run_ctest tsan "$tsan"

# The lock annotations (GUARDED_BY, REQUIRES, ...) checked by clang: every library of the
# tree and both programs (the tests stay out), with every thread-safety finding an error.
# The libraries are read from the build itself, so a new one is checked without a change
# here.
tsa=${TSA_BUILD_DIR:-$top/build/tsa}
tsa_build() {
    local targets
    targets=$(ninja -C "$tsa" -t targets all | sed -n 's|^\(src/[^:]*\.a\): .*|\1|p')
    [ -n "$targets" ] || { echo "lock annotations: no library found in $tsa" >&2; return 1; }
    # shellcheck disable=SC2086 # one target per word
    cmake --build "$tsa" -j "$jobs" --target $targets apps/seednode apps/fleetprobe
}
tsa_configure() {
    cmake -S "$top" -B "$tsa" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_BUILD_TESTS=OFF \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror" "-DCMAKE_CXX_FLAGS_DEBUG=-O0" \
      >"$tsa.configure.log" 2>&1 || { cat "$tsa.configure.log"; return 1; }
}
step "lock annotations: configure" tsa_configure
step "lock annotations: build" tsa_build

# Fuzz every message decoder for a short bounded run: a separate clang build with libFuzzer,
# seeded with the golden frames. Crash inputs are kept in build/fuzz/artifacts.
fuzz=${FUZZ_BUILD_DIR:-$top/build/fuzz}
fuzz_configure() {
    cmake -S "$top" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZEL_FUZZ=ON -DZEL_BUILD_TESTS=OFF \
      -DZEL_WERROR=ON \
      "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
      >"$fuzz.configure.log" 2>&1 || { cat "$fuzz.configure.log"; return 1; }
}
fuzz_run() {  # target seed-dir
    local corpus=$fuzz/corpus-$1 log=$fuzz/run-$1.log
    rm -rf "$corpus"
    mkdir -p "$corpus" "$fuzz/artifacts"
    if ! "$fuzz/fuzz/$1" -runs="${ZEL_FUZZ_RUNS:-20000}" -seed=1 -max_len=4096 \
        -artifact_prefix="$fuzz/artifacts/" "$corpus" "$2" >"$log" 2>&1; then
      tail -50 "$log"
      echo "fuzzing $1 failed; inputs in $fuzz/artifacts" >&2
      return 1
    fi
    rm -rf "$corpus"
    echo "fuzz $1: $(grep -E '^Done' "$log")"
}
step "fuzz: configure" fuzz_configure
step "fuzz: build" cmake --build "$fuzz" -j "$jobs" --target protocol_fuzz http_fuzz \
  fleetprobe_protocol_fuzz
step "fuzz: run" fuzz_run protocol_fuzz "$top/tests/data/frames"
step "fuzz: fleetprobe run" fuzz_run fleetprobe_protocol_fuzz "$top/tests/data/frames-fleetprobe"
step "fuzz: http run" fuzz_run http_fuzz "$top/tests/data/http"
step "fuzz: fleetprobe http build" cmake --build "$fuzz" -j "$jobs" --target fleetprobe_http_fuzz
step "fuzz: fleetprobe http run" fuzz_run fleetprobe_http_fuzz "$top/tests/data/fleetprobe-http"
# fleetprobe's billing-log replies: the reply cutter and the HTTP message parser.
step "fuzz: billing build" cmake --build "$fuzz" -j "$jobs" --target billing_http_fuzz
step "fuzz: billing run" fuzz_run billing_http_fuzz "$top/tests/data/billing"
# The live test's stream reading: H.264 classification and the FLV receive path.
step "fuzz: live build" cmake --build "$fuzz" -j "$jobs" --target h264_fuzz flv_fuzz
step "fuzz: h264 run" fuzz_run h264_fuzz "$top/tests/data/live/h264"
step "fuzz: flv run" fuzz_run flv_fuzz "$top/tests/data/live/flv"

step "asan: tests run beside the steps above" beside_wait
