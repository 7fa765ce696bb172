#!/usr/bin/env bash
# Builds seednode with ThreadSanitizer and runs the lab's start-and-stop cases
# against it; any race report fails them (stderr must stay empty).
#   tests/lab/tsan-startstop.sh SOURCE_DIR BUILD_DIR [PYTHON]
set -euo pipefail
src=$1
build=$2
python=${3:-python3}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE_THREAD=ON \
    -DZEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target seednode
cd "$src/tests/lab"
export ZEL_SEEDNODE=$build/apps/seednode
export TSAN_OPTIONS="halt_on_error=1 exitcode=66"
export PYTHONDONTWRITEBYTECODE=1
exec "$src/tests/lab/netns-run" "$build/lab-hosts" -- "$python" -m unittest -v e2e_seednode.StartStop
