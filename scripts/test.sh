#!/usr/bin/env bash
# Builds everything in Debug with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test. Exits non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
build=${BUILD_DIR:-$top/build/test}
jobs=$(nproc)
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=ON
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j "$jobs" --no-tests=error

# Fuzz every message decoder for a short bounded run: a separate clang build with libFuzzer,
# seeded with the golden frames. Crash inputs are kept in build/fuzz/artifacts.
fuzz=${FUZZ_BUILD_DIR:-$top/build/fuzz}
cmake -S "$top" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZEL_FUZZ=ON -DZEL_BUILD_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  >"$fuzz.configure.log" 2>&1 || { cat "$fuzz.configure.log"; exit 1; }
cmake --build "$fuzz" -j "$jobs" --target protocol_fuzz
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
mkdir -p "$fuzz/artifacts"
if ! "$fuzz/fuzz/protocol_fuzz" -runs="${ZEL_FUZZ_RUNS:-20000}" -seed=1 -max_len=4096 \
    -artifact_prefix="$fuzz/artifacts/" "$corpus" "$top/tests/data/frames" >"$fuzz/run.log" 2>&1; then
  tail -50 "$fuzz/run.log"
  echo "fuzzing failed; inputs in $fuzz/artifacts" >&2
  exit 1
fi
echo "fuzz: $(grep -E '^Done' "$fuzz/run.log")"
