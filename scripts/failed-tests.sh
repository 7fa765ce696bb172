#!/usr/bin/env bash
# The failed tests in logs of ctest runs (their console output, --output-on-failure), each
# with the end of its output. A CI log is long and its reader may see only its end: this
# puts what failed, and why, right there.
#
#   scripts/failed-tests.sh LOG...
#
# ZEL_FAILED_TAIL: how many lines of each failed test's output (default 40).
set -uo pipefail
tail_lines=${ZEL_FAILED_TAIL:-40}
for log in "$@"; do
    [ -f "$log" ] || continue
    # A test's line: "  N/M Test  #K: name ....***Failed  1.00 sec" (or Timeout,
    # Exception...); a failed test's output follows it up to the next test's line, the
    # start of another, or ctest's closing summary.
    awk -v src="$log" -v keep="$tail_lines" '
        function flush(   i, from) {
            if (name == "") return
            print ""
            print "== the end of " name "'"'"'s output (" src "):"
            from = n > keep ? n - keep + 1 : 1
            for (i = from; i <= n; i++) print lines[i]
            name = ""
        }
        /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
            flush()
            if ($0 ~ /\*\*\*/ && $0 !~ /\(Disabled\)/ && $0 !~ /\*\*\*Skipped/) {
                name = $0
                sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", name)
                sub(/ .*/, "", name)
                n = 0
            }
            next
        }
        /^ +Start +[0-9]+: / || /^[0-9]+% tests passed/ { flush(); next }
        name != "" { lines[++n] = $0 }
        END { flush() }
    ' "$log"
done
exit 0
