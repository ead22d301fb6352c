#!/usr/bin/env bash
# Checks the layout (clang-format) of every C++ file in src/, tests/, bench/ and fuzz/, and runs
# clang-tidy (.clang-tidy: the names, and the bug-prone and concurrency checks) over those in
# src/, tests/ and bench/ (the fuzz targets' entry points carry the names the fuzzing engines
# call). Fails on the first difference and says what to run to fix it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
start=$SECONDS

mapfile -t files < <(find src tests bench fuzz -name node_modules -prune -o \
  \( -name '*.cpp' -o -name '*.hpp' \) -print | sort)
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "lint: the files above are not formatted; run: clang-format -i FILE..." >&2
  exit 1
fi

# The lint preset only writes a compile database of every translation unit (benchmarks too), as
# a unity build: clang-tidy parses the heavy headers once per sixteen sources instead of once each.
# lint_names.py remembers the translation units that passed and checks again only those an edit
# reaches.
cmake --preset lint >/dev/null
if ! "$root/scripts/lint_names.py" build/lint; then
  echo "lint: clang-tidy found the problems above. Names that break the convention (see" >&2
  echo "CONTRIBUTING.md, [readability-identifier-naming]) are renamed with:" >&2
  echo "  run-clang-tidy-16 -p build/lint -checks='-*,readability-identifier-naming' -fix" \
    "-clang-apply-replacements-binary clang-apply-replacements-16 -quiet '/unity_'" >&2
  echo "then build and fix by hand what the tool could not rename (macros, comments). Fix the" >&2
  echo "others in the code; a finding that is wrong gets NOLINT(check) and the reason beside it." >&2
  exit 1
fi
echo "lint: format, names and clang-tidy's checks clean in $((SECONDS - start)) s" >&2
