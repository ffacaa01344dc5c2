#!/usr/bin/env bash
# Fails when a C++ source of the tree is not laid out as .clang-format says.
#   format_check.sh SOURCE_DIR     check every .h and .cpp (not build folders or fuzz corpora)
#   format_check.sh --self-test    check that a misformatted copy of a source is caught
set -euo pipefail

sources() {
  (cd "$1" && find . \( -path './build*' -o -path './.git' -o -path './fuzz/corpus' \) -prune \
     -o \( -name '*.h' -o -name '*.cpp' \) -type f -print | sort)
}

check() {
  local root=$1 files bad
  mapfile -t files < <(sources "$root")
  # One clang-format for all files; it names each file it would change in a warning.
  bad=$(cd "$root" && clang-format --dry-run "${files[@]}" 2>&1 |
        sed -n 's/^\(\.\/[^:]*\):[0-9]*:[0-9]*: warning: .*/\1/p' | sort -u)
  for f in $bad; do echo "${f#./}: not formatted; run: clang-format -i ${f#./}"; done
  local count=${#files[@]} nbad
  nbad=$(printf '%s' "$bad" | grep -c . || true)
  echo "format check: $count files, $nbad not formatted"
  [ "$nbad" -eq 0 ] && [ "$count" -gt 0 ]
}

if [ "${1:-}" = "--self-test" ]; then
  top=$(cd "$(dirname "$0")/../.." && pwd)
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  cp "$top/.clang-format" "$scratch/"
  mkdir "$scratch/support"
  cp "$top/support/fixed_string.h" "$scratch/support/"
  check "$scratch" >/dev/null || { echo "self-test: a formatted copy was refused"; exit 1; }
  # A brace moved onto the function's line and an over-long line: each must be caught.
  printf 'int planted() {\n    return 0;\n}\n' >> "$scratch/support/fixed_string.h"
  if check "$scratch" >/dev/null; then echo "self-test: planted brace not caught"; exit 1; fi
  cp "$top/support/fixed_string.h" "$scratch/support/"
  printf 'int planted_long_line = %s0;\n' "$(printf '1 + %.0s' $(seq 40))" >> "$scratch/support/fixed_string.h"
  if check "$scratch" >/dev/null; then echo "self-test: planted long line not caught"; exit 1; fi
  echo "self-test: both planted violations caught"
  exit 0
fi
[ $# -eq 1 ] || { sed -n '2,4p' "$0"; exit 2; }
check "$1"
