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
    local status="" tgid ppid
    { IFS= read -r -d '' status <"/proc/$2/status"; } 2>/dev/null || true
    if [ -z "$status" ]; then
        [ "${3:-}" = --group ] && [ ! -e "/proc/$2" ] && kill "-$1" -- "-$2" 2>/dev/null
        return
    fi
    # A thread's number opens /proc too, with its process's parent, and kill on it
    # signals that whole process: the number must name a process (Tgid) of ours.
    tgid=${status#*$'\n'Tgid:}
    tgid=${tgid%%$'\n'*}
    ppid=${status#*$'\n'PPid:}
    ppid=${ppid%%$'\n'*}
    [ "${tgid//[[:space:]]/}" = "$2" ] && [ "${ppid//[[:space:]]/}" = "$BASHPID" ] || return 1
    if [ "${3:-}" = --group ]; then
        kill "-$1" -- "-$2" 2>/dev/null
    else
        kill "-$1" "$2" 2>/dev/null
    fi
}
