# Sourced by the scripts that start background jobs and stop them later.
#
#   signal_own_child SIGNAL PID [--group]
#
# Sends SIGNAL (a name or number; 0 only asks) to PID, or with --group to the process
# group PID leads, only while PID is still a child of this shell (running, or ended and
# not yet reaped). A job that ended has been reaped by bash, and its number is free: on a
# machine whose pids wrap at 32768 and that runs tests side by side (every thread takes
# a number too) it is soon another program's, which `kill -0` cannot tell from the job.
# With --group, the group is also signalled once its leader is gone altogether (no
# /proc/PID): members that outlived it still hold the group's number, which the kernel
# gives no new process while they do. Returns non-zero when nothing was signalled.
signal_own_child() {
    local stat ppid
    if ! { read -r stat <"/proc/$2/stat"; } 2>/dev/null; then
        [ "${3:-}" = --group ] && [ ! -e "/proc/$2" ] && kill "-$1" -- "-$2" 2>/dev/null
        return
    fi
    # pid (command name, which may hold spaces and parentheses) state ppid ...
    read -r _ ppid _ <<<"${stat##*) }"
    [ "$ppid" = "$BASHPID" ] || return 1
    if [ "${3:-}" = --group ]; then
        kill "-$1" -- "-$2" 2>/dev/null
    else
        kill "-$1" "$2" 2>/dev/null
    fi
}
