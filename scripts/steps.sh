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

if [ -z "${ZEL_STEPS_FILE:-}" ]; then
    ZEL_STEPS_FILE=$(mktemp /tmp/zel-steps.XXXXXX)
    export ZEL_STEPS_FILE
    _steps_owner=1
else
    _steps_owner=0
fi
_steps_current=
_steps_t0=0
_steps_run_t0=$SECONDS

_steps_record() {  # STATUS
    printf '%s\t%s\t%s\n' "$_steps_current" $((SECONDS - _steps_t0)) "$1" >>"$ZEL_STEPS_FILE"
    _steps_current=
}

_steps_on_exit() {
    local rc=$?
    set +e
    [ -z "$_steps_current" ] || _steps_record "FAILED ($rc)"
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

step() {  # NAME COMMAND [ARG...]
    _steps_current=$1
    _steps_t0=$SECONDS
    shift
    echo "== $_steps_current"
    "$@"
    _steps_record ok
}
