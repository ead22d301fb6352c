#!/usr/bin/env bash
# Checks the layout (clang-format) and the names (clang-tidy, .clang-tidy) of every C++ file in
# src/, tests/ and bench/. Fails on the first difference and says what to run to fix it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
start=$SECONDS

mapfile -t files < <(find src tests bench -name node_modules -prune -o \
  \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "lint: the files above are not formatted; run: clang-format -i FILE..." >&2
  exit 1
fi

# The lint preset only writes a compile database of every translation unit (benchmarks too).
cmake --preset lint >/dev/null
if ! run-clang-tidy-16 -p build/lint -j2 -quiet "$root/(src|tests|bench)/" >build/lint/clang-tidy.log 2>&1; then
  grep -E 'error:|warning:' build/lint/clang-tidy.log | sort -u >&2 || cat build/lint/clang-tidy.log >&2
  echo "lint: names that break the convention (see CONTRIBUTING.md); rename them with:" >&2
  echo "  run-clang-tidy-16 -p build/lint -fix -quiet '$root/(src|tests|bench)/'" >&2
  echo "then build and fix by hand what the tool could not rename (macros, comments)." >&2
  exit 1
fi
echo "lint: format and names clean in $((SECONDS - start)) s" >&2
