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
SaysPlainlyWhatItNeedsWhenItCannotRun)
    # Without root no namespace can be made: one line that says so, no command run.
    # The runner and the hosts file go where that user can read them (a checkout may
    # sit in root's home).
    open=$(mktemp -d)
    trap 'rm -rf "$hosts" "$open"' EXIT
    chmod 755 "$open"
    cp "$runner" "$hosts" "$open/"
    chmod 644 "$open/$(basename "$hosts")"
    marker=$open/ran
    out=$(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all \
        "$open/netns-run" "$open/$(basename "$hosts")" -- touch "$marker" 2>&1)
    status=$?
    echo "$out"
    [ "$status" -eq 2 ] || fail "exit status $status, not 2"
    [ "$(wc -l <<<"$out")" -eq 1 ] || fail "more than one line"
    grep -q '^netns-run: .*root' <<<"$out" || fail "does not say that it needs root"
    [ ! -e "$marker" ] || fail "the command ran"
    ;;
MovesTheMonotonicClockForward)
    # 50 days on: past the 32-bit millisecond tick's wrap.
    out=$("$runner" --monotonic 4320000 "$hosts" -- python3 -c \
        'import time; print(int(time.monotonic()))') || fail "did not run"
    echo "$out"
    [ "$out" -ge 4320000 ] || fail "monotonic clock at $out, not moved"
    "$runner" --monotonic "$hosts" -- true && fail "missing seconds accepted"
    "$runner" --monotonic 5 "$hosts" -- sh -c 'exit 42'
    [ $? -eq 42 ] || fail "exit status not passed through"
    ;;
WorksWhereTheMachineHasNoHostsFile)
    # A minimal root file system without /etc/hosts, made in a mount namespace of
    # this check's own: /etc under an overlay whose upper layer hides hosts. Whatever
    # the runner wrote to /etc would show in that upper layer.
    scratch=$(mktemp -d)
    trap 'rm -f "$hosts"; rmdir "$scratch"' EXIT
    out=$(unshare --mount --propagation private bash -c '
        set -eu
        scratch=$1 runner=$2 hosts=$3
        mount -t tmpfs scratch "$scratch"
        mkdir "$scratch/upper" "$scratch/work"
        mknod "$scratch/upper/hosts" c 0 0
        mount -t overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" nohosts /etc
        [ ! -e /etc/hosts ] || { echo "SETUP: /etc/hosts still seen"; exit 1; }
        mounts=$(grep -c . /proc/self/mountinfo)
        "$runner" "$hosts" -- getent hosts tracker.netns-run.test || echo "FAILED: runner status $?"
        [ ! -e /etc/hosts ] || echo "LEFT: /etc/hosts"
        [ "$(ls -A "$scratch/upper")" = hosts ] || echo "LEFT: written to /etc: $(ls -A "$scratch/upper")"
        [ "$(grep -c . /proc/self/mountinfo)" = "$mounts" ] || echo "LEFT: mounts"
    ' check "$scratch" "$runner" "$hosts" 2>&1)
    echo "$out"
    ! grep -q '^SETUP' <<<"$out" || fail "could not hide /etc/hosts for the check"
    grep -q '^127\.0\.0\.7 ' <<<"$out" || fail "name from the hosts file not resolved without /etc/hosts"
    ! grep -q '^FAILED\|^LEFT' <<<"$out" || fail "$(grep '^FAILED\|^LEFT' <<<"$out")"
    ;;
NamesTheResolvConfGiven)
    # --resolv FILE is seen as /etc/resolv.conf inside, also where the machine's is a
    # link (to a resolver daemon's file) or missing; the machine's stays as it was.
    resolv=$(mktemp)
    scratch=$(mktemp -d)
    trap 'rm -f "$hosts" "$resolv"; rmdir "$scratch"' EXIT
    printf 'nameserver 127.0.0.53\noptions timeout:1\n' >"$resolv"
    before=$(cat /etc/resolv.conf 2>/dev/null; ls -l /etc/resolv.conf 2>&1)
    out=$("$runner" --resolv "$resolv" "$hosts" -- cat /etc/resolv.conf /etc/hosts) ||
        fail "runner status $?"
    grep -q '^nameserver 127\.0\.0\.53$' <<<"$out" || fail "resolv.conf not seen inside: $out"
    grep -q 'tracker.netns-run.test' <<<"$out" || fail "hosts file not seen beside it"
    [ "$(cat /etc/resolv.conf 2>/dev/null; ls -l /etc/resolv.conf 2>&1)" = "$before" ] ||
        fail "/etc/resolv.conf changed outside"
    "$runner" --resolv "$resolv.missing" "$hosts" -- true && fail "missing resolv.conf accepted"
    for machine in link missing; do
        out=$(unshare --mount --propagation private bash -c '
            set -eu
            scratch=$1 runner=$2 hosts=$3 resolv=$4 machine=$5
            mount -t tmpfs scratch "$scratch"
            mkdir "$scratch/upper" "$scratch/work"
            if [ "$machine" = link ]; then
                ln -s /run/nowhere/resolv.conf "$scratch/upper/resolv.conf"
            else
                mknod "$scratch/upper/resolv.conf" c 0 0
            fi
            mount -t overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" lab /etc
            "$runner" --resolv "$resolv" "$hosts" -- cat /etc/resolv.conf || echo "FAILED: runner status $?"
            [ "$(ls -A "$scratch/upper")" = resolv.conf ] || echo "LEFT: written to /etc: $(ls -A "$scratch/upper")"
            if [ "$machine" = link ]; then
                [ "$(readlink /etc/resolv.conf)" = /run/nowhere/resolv.conf ] || echo "LEFT: link changed"
            else
                [ ! -e /etc/resolv.conf ] || echo "LEFT: /etc/resolv.conf"
            fi
        ' check "$scratch" "$runner" "$hosts" "$resolv" "$machine" 2>&1)
        echo "$machine: $out"
        grep -q '^nameserver 127\.0\.0\.53$' <<<"$out" || fail "machine's resolv.conf $machine: not seen inside"
        ! grep -q '^FAILED\|^LEFT' <<<"$out" || fail "machine's resolv.conf $machine: $(grep '^FAILED\|^LEFT' <<<"$out")"
    done
    ;;
*)
    echo "usage: $0 CHECK" >&2
    exit 2
    ;;
esac
echo "ok: $1"
