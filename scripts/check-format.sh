#!/usr/bin/env bash
# Fails when a tracked C++ file drifts from the project's .clang-format under the pinned
# clang-format (scripts/deps.sh installs it), and names each such file.
#
#   scripts/check-format.sh          check
#   scripts/check-format.sh --fix    format the drifting files in place
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=${ZEL_CLANG_FORMAT:-clang-format-14}
fix=0
case "${1:-}" in
    --fix) fix=1 ;;
    "") ;;
    *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac
# One clang-format per file, as many at once as there are cores; each prints the name of a
# file it would change.
list_files() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z -- '*.cpp' '*.h'
    else
        find src apps tests bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0
    fi
}
command -v "$fmt" >/dev/null || { echo "format: $fmt not found (scripts/deps.sh installs it)" >&2; exit 1; }
export ZEL_FMT=$fmt
mapfile -t drift < <(list_files | xargs -0 -r -n 16 -P "$(nproc)" sh -c '
    for f; do "$ZEL_FMT" --dry-run -Werror "$f" >/dev/null 2>&1 || printf "%s\n" "$f"; done' sh |
    sort)
[ ${#drift[@]} -gt 0 ] || { echo "format: every file follows .clang-format"; exit 0; }
if [ "$fix" = 1 ]; then
    "$fmt" -i "${drift[@]}"
    echo "format: formatted ${#drift[@]} files"
    exit 0
fi
printf 'format: drifts from .clang-format: %s\n' "${drift[@]}" >&2
echo "format: ${#drift[@]} files drift; run scripts/check-format.sh --fix (or git clang-format on your change)" >&2
exit 1
