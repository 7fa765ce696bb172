#!/usr/bin/env bash
# Checks of the namespace runner; run with the name of one check.
set -uo pipefail

runner=$(dirname "$(readlink -f "$0")")/netns-run
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
printf '127.0.0.1 localhost\n127.0.0.7 tracker.netns-run.test\n' >"$hosts"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

case "${1:-}" in
ResolvesHostsFileNamesToLoopback)
    out=$("$runner" "$hosts" -- sh -c 'getent hosts tracker.netns-run.test; echo links=$(ip -o link | wc -l); ip -o addr show lo')
    echo "$out"
    grep -q '^127\.0\.0\.7 ' <<<"$out" || fail "name from the hosts file not resolved to 127.0.0.7"
    grep -q '^links=1$' <<<"$out" || fail "more than loopback in the namespace"
    grep -q 'inet 127\.0\.0\.1/8' <<<"$out" || fail "loopback not up"
    ;;
PassesTheExitStatusThrough)
    for status in 0 1 42 127; do
        "$runner" "$hosts" -- sh -c "exit $status"
        got=$?
        [ "$got" -eq "$status" ] || fail "exit $status came back as $got"
    done
    "$runner" "$hosts" -- true extra args || fail "arguments not passed"
    "$runner" "$hosts" true && fail "missing -- accepted"
    "$runner" "$hosts.missing" -- true && fail "missing hosts file accepted"
    ;;
LeavesTheHostsFileOfTheMachineAlone)
    before=$(cat /etc/hosts)
    mounts_before=$(grep -c ' /etc/hosts ' /proc/self/mountinfo)
    "$runner" "$hosts" -- grep -q tracker.netns-run.test /etc/hosts || fail "hosts file not seen inside"
    [ "$(cat /etc/hosts)" = "$before" ] || fail "/etc/hosts changed outside"
    [ "$(grep -c ' /etc/hosts ' /proc/self/mountinfo)" = "$mounts_before" ] || fail "bind mount leaked"
    ;;
*)
    echo "usage: $0 CHECK" >&2
    exit 2
    ;;
esac
echo "ok: $1"
