"""How the lab's tests wait, in one place.

A test meets two kinds of time:

- A deadline for an event (the node answers, a file appears, a line is logged). How long
  the node takes depends on the build and on the machine's load, so every such deadline is
  stretched by SCALE, the build's factor (ZEL_BUILD_TIME_SCALE, set by ctest: 1 for a plain
  build, several times that with sanitizers or under an emulator; ZEL_TEST_TIME_SCALE in
  the environment overrides it).
  A deadline only ends a test whose event never comes: be generous.
- A time the node keeps by its own timers (a heartbeat period, a silence limit, a resend
  interval). It is measured on the node's own clock, never by how soon a test thread got
  round to look: the stamps of its run-log lines (log_times) or the kernel's arrival stamps
  of its datagrams (the UDP stand-ins' `when`). Load can only make a timer late, never
  early: a lower bound stays tight, an upper bound gets LATE slack.

Windows in which something must NOT happen (no resend while answered) are the node's
timer periods too: quiet() watches for exactly that long, unscaled.

A wait names what it waits for: on a timeout, wait_for() prints that and the deadline to
stderr, and expect() fails with it.
"""

import os
import re
import sys
import time

SCALE = max(1.0, float(os.environ.get("ZEL_TEST_TIME_SCALE")
                       or os.environ.get("ZEL_BUILD_TIME_SCALE") or 1))

# How late a timer of the node may fire on a loaded machine, in seconds, beyond its period.
LATE = 0.5 * SCALE

# How much of a timer's period two of the node's datagrams may seem to lose: the timer
# decides on its pass's tick, the datagram leaves later in that pass, and a long pass
# (sanitizers, an emulator) delays one send more than the next.
def pass_slack(period):
    return min(0.9 * period, 0.02 * SCALE)

POLL = 0.05


def scaled(seconds):
    """A deadline of `seconds` on a plain build, for this build."""
    return seconds * SCALE


def wait_for(cond, timeout, what=None, cv=None):
    """Checks cond() until it is true or scaled(timeout) has passed; returns its last value.
    With cv (a threading.Condition the producer notifies), sleeps on it between checks
    (without holding it while cond runs). On a timeout, says on stderr what was waited for
    (`what`) and for how long."""
    limit = scaled(timeout)
    end = time.monotonic() + limit
    while True:
        ok = cond()
        if ok:
            return ok
        left = end - time.monotonic()
        if left <= 0:
            if what:
                sys.stderr.write("labwait: no %s within %.1f s (%g s x %g)\n"
                                 % (what, limit, timeout, SCALE))
            return ok
        if cv is None:
            time.sleep(min(POLL, left))
        else:
            with cv:
                cv.wait(min(0.2, left))


def expect(cond, timeout, what, detail=None):
    """wait_for() that fails the test when cond never holds: "no <what> within N s", then
    detail() (the run log's tail, say) when given. Returns cond's value."""
    ok = wait_for(cond, timeout)
    if not ok:
        text = "no %s within %.1f s" % (what, scaled(timeout))
        if detail is not None:
            text += "\n" + str(detail())
        raise AssertionError(text)
    return ok


def quiet(cond, seconds, what=None):
    """True when cond() stays false for `seconds` (a window of the node's own timers, not
    scaled); False as soon as it holds (and says `what` happened on stderr)."""
    end = time.monotonic() + seconds
    while True:
        if cond():
            if what:
                sys.stderr.write("labwait: %s within %.1f s\n" % (what, seconds))
            return False
        left = end - time.monotonic()
        if left <= 0:
            return True
        time.sleep(min(POLL, left))


# A run-log line's stamp: "2026-12-13 23:04:05.7 ..." (milliseconds not padded: ".7" is 7 ms).
_STAMP = r"(?m)^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{1,3})\s.*?"


def log_times(log, pattern):
    """The node's clock for every run-log line matching pattern: [(seconds, match)], seconds
    on the machine's wall clock (the node's), in the log's order."""
    out = []
    for m in re.finditer(_STAMP + pattern, log):
        wall = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
        out.append((wall + int(m.group(2)) / 1000.0, m))
    return out


def to_monotonic(wall):
    """A wall-clock moment (a log stamp) on time.monotonic()'s scale."""
    return wall - (time.time() - time.monotonic())
