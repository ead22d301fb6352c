#!/usr/bin/env bash
# Installs what is missing, checks formatting and names (scripts/lint.sh), builds the test build
# (AddressSanitizer + UBSan) and runs every test through CTest, then builds the test programs of
# the threaded modules with ThreadSanitizer and runs them (the tsan preset), then every fuzz
# target for 20 s as a regression guard (scripts/fuzz.sh), then the armhf cross build and its
# test suite under qemu-arm (scripts/cross-armhf.sh). Extra arguments go to ctest (for example
# -R Config), for every build; the fuzz targets then do not run.
#   scripts/test.sh --native   without the armhf build and its tests
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
armhf=true
if [[ "${1:-}" == "--native" ]]; then
  armhf=false
  shift
fi
stages=()
# Runs a stage and remembers how long it took; the times are printed at the end.
stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  stages+=("$name $((SECONDS - start)) s")
}
stage setup "$root/scripts/setup.sh" --test
if [[ -f "$root/tests/browser/package.json" ]]; then
  (cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
cd "$root"
stage lint "$root/scripts/lint.sh"
cmake --preset test >/dev/null
stage build cmake --build --preset test
stage tests ctest --preset test "$@"
# The server, the scan and its watcher, the database, the subtitle tracks, the themes, and the
# core and logging they share, under ThreadSanitizer: the programs whose tests run many threads.
tsan() {
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan
  ctest --preset tsan "$@"
}
stage tsan tsan "$@"
if (($# == 0)); then
  stage fuzz "$root/scripts/fuzz.sh" --all 20
fi
if $armhf; then
  stage armhf "$root/scripts/cross-armhf.sh" "$@"
fi
echo "test: passed; $(IFS=,; echo "${stages[*]}" | sed 's/,/, /g'), $SECONDS s in all" >&2
