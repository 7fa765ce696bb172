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
drift=()
while IFS= read -r -d '' f; do
    "$fmt" --dry-run -Werror "$f" >/dev/null 2>&1 || drift+=("$f")
done < <(if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
              git ls-files -z -- '*.cpp' '*.h'
          else
              find src apps tests bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0
          fi)
[ ${#drift[@]} -gt 0 ] || { echo "format: every file follows .clang-format"; exit 0; }
if [ "$fix" = 1 ]; then
    "$fmt" -i "${drift[@]}"
    echo "format: formatted ${#drift[@]} files"
    exit 0
fi
printf 'format: drifts from .clang-format: %s\n' "${drift[@]}" >&2
echo "format: ${#drift[@]} files drift; run scripts/check-format.sh --fix (or git clang-format on your change)" >&2
exit 1
