# Sourced by the build and test scripts: times their steps and prints one table of
# them when the outermost script ends, passed or failed.
#
#   . "$top/scripts/steps.sh"
#   step "asan: build" cmake --build build/test
#
# A script started by another one that sourced this file adds its steps to the
# caller's table (ZEL_STEPS_FILE) instead of printing its own. A step runs with
# errexit in force like any other command: its failure ends the script, and the
# table shows the step as failed.
#
# It also holds what the test scripts share about running tests: how many run at once
# (test_jobs) and the CPU hogs of the stress mode (hogs_start, hogs_stop).

if [ -z "${ZEL_STEPS_FILE:-}" ]; then
    ZEL_STEPS_FILE=$(mktemp /tmp/zel-steps.XXXXXX)
    export ZEL_STEPS_FILE
    _steps_owner=1
else
    _steps_owner=0
fi
_steps_current=
_steps_t0=0
_steps_exit_hook=
_steps_run_t0=$SECONDS
. "$(dirname "${BASH_SOURCE[0]}")/own-child.sh"

_steps_record() {  # STATUS
    printf '%s\t%s\t%s\n' "$_steps_current" $((SECONDS - _steps_t0)) "$1" >>"$ZEL_STEPS_FILE"
    _steps_current=
}

_steps_on_exit() {
    local rc=$?
    set +e
    hogs_stop
    _steps_background_stop
    [ -z "$_steps_current" ] || _steps_record "FAILED ($rc)"
    [ -z "$_steps_exit_hook" ] || "$_steps_exit_hook" "$rc"
    if [ "$_steps_owner" = 1 ]; then
        echo
        echo "step times (s):"
        awk -F'\t' '{ printf "  %6d  %-40s %s\n", $2, $1, $3 }' "$ZEL_STEPS_FILE"
        printf '  %6d  %-40s %s\n' $((SECONDS - _steps_run_t0)) "total" \
            "$([ "$rc" = 0 ] && echo ok || echo "FAILED ($rc)")"
        rm -f "$ZEL_STEPS_FILE"
    fi
    exit "$rc"
}
trap _steps_on_exit EXIT

# A job started in the background in a session of its own (setsid) whose whole process
# group is stopped when the script ends, say after a failed step, if still running, and
# what of its group outlived a leader the script waited for (signal_own_child).
_steps_background_pids=()
steps_background() {  # PID
    _steps_background_pids+=("$1")
}
_steps_background_stop() {
    local pid
    for pid in "${_steps_background_pids[@]}"; do
        signal_own_child TERM "$pid" --group || true
    done
}

# A function the script's end calls with its exit status, before the table.
steps_on_exit() {  # FUNCTION
    _steps_exit_hook=$1
}

step() {  # NAME COMMAND [ARG...]
    _steps_current=$1
    _steps_t0=$SECONDS
    shift
    echo "== $_steps_current"
    "$@"
    _steps_record ok
}

# Runs a build COMMAND of static programs, its output shown as it comes. Their link warns
# about the C library's calls that load shared modules at run time (getaddrinfo, dlopen,
# getpwuid_r, ...); those warnings are expected, and one line after them, naming the
# calls, says so and where the reasons are written down.
static_build() {  # WHO COMMAND [ARG...]
    local who=$1 out names rc=0
    shift
    out=$(mktemp "${TMPDIR:-/tmp}/zel-static-build.XXXXXX")
    "$@" 2>&1 | tee "$out" || rc=$?
    names=$(sed -n "s/.*warning: Using '\([^']*\)' in statically linked applications.*/\1/p" \
              "$out" | sort -u | paste -sd, - | sed 's/,/, /g')
    rm -f "$out"
    if [ -n "$names" ]; then
        echo "$who: the static link's warnings above ($names) are expected;" \
             "docs/devices.md (\"The static link's warnings\") says why"
    fi
    return "$rc"
}

# How many tests run at once in one ctest of a build KIND (asan, tsan, qemu-lab), from the
# cores this script may use (nproc honours taskset and the cgroup's CPU set). Most of the
# time goes to the lab's end-to-end runs, each mostly waiting on the node's timers (a
# 2-core machine stays well under half busy with two of them at once), so four run per
# core; the ThreadSanitizer build's programs are the heaviest, two per core. The stress
# mode (a busy loop per core beside them) shows the tests hold at these figures. The deadlines of
# the tests' waits stretch with the build (ZEL_BUILD_TIME_SCALE), not with this figure.
# ZEL_TEST_JOBS, when set, is the figure for every kind.
test_jobs() {  # KIND
    if [ -n "${ZEL_TEST_JOBS:-}" ]; then
        echo "$ZEL_TEST_JOBS"
        return
    fi
    local cores
    cores=$(nproc)
    case "$1" in
        tsan) echo $((cores < 2 ? 2 : 2 * cores)) ;;
        *) echo $((cores < 2 ? 4 : 4 * cores)) ;;
    esac
}

# The stress mode's load: one busy loop per core this script may use, at the tests'
# priority, until hogs_stop (also called when the script ends).
_hog_pids=()
hogs_start() {
    local i
    for ((i = 0; i < $(nproc); i++)); do
        sh -c 'while :; do :; done' &
        _hog_pids+=($!)
    done
    echo "stress: ${#_hog_pids[@]} busy loops beside the tests"
}
hogs_stop() {
    local pid
    for pid in "${_hog_pids[@]}"; do
        signal_own_child TERM "$pid" || true
        # A loop ended by the signal reports 143: that is how it should end.
        wait "$pid" 2>/dev/null || true
    done
    _hog_pids=()
}
