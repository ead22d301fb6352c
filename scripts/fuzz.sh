#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, build/fuzz) when needed and runs them under libFuzzer with
# AddressSanitizer and UBSan.
#   scripts/fuzz.sh TARGET [SECONDS]   one target, 60 s unless told (0: until stopped)
#   scripts/fuzz.sh --all [SECONDS]    every target, 20 s each unless told, as many at once as
#                                      there are cores
#   scripts/fuzz.sh --list             the target names
# Each run starts from the seeds in fuzz/corpus/TARGET (every seed is run first, so a kept
# crashing input fails at once) and keeps what it learns in build/fuzz/corpus/TARGET. A finding
# is written to build/fuzz/findings/TARGET/ and fails the run; copy it into fuzz/corpus/TARGET
# once it is fixed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

targets() { find fuzz -maxdepth 1 -name '*.cpp' ! -name coverage.cpp -printf '%f\n' | sed 's/\.cpp$//' | sort; }

usage() {
  echo "usage: scripts/fuzz.sh TARGET [SECONDS] | --all [SECONDS] | --list" >&2
  exit 2
}

build() {
  if command -v ccache >/dev/null 2>&1; then export CMAKE_CXX_COMPILER_LAUNCHER=ccache; fi
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
}

run() {
  local target=$1 seconds=$2
  local work=build/fuzz/corpus/$target findings=build/fuzz/findings/$target
  mkdir -p "$work" "$findings"
  # The parsers of files write their input to a scratch file: in memory when possible.
  if [[ -z "${TMPDIR:-}" && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  echo "fuzz: $target for ${seconds}s" >&2
  "build/fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "fuzz/corpus/$target"
}

case "${1:-}" in
  "" | -h | --help) usage ;;
  --list) targets ;;
  --all)
    seconds=${2:-20}
    build
    # Each target runs on one core; the others run side by side, each with its own log.
    slots=$(nproc)
    declare -A running=()
    failed=()
    finish() {
      local pid=$1 t=${running[$1]}
      wait "$pid" || { failed+=("$t"); tail -n 40 "build/fuzz/$t.log" >&2; }
      grep -E '^stat::number_of_executed_units' "build/fuzz/$t.log" | sed "s/^/fuzz: $t /" >&2 || true
      unset "running[$pid]"
    }
    for t in $(targets); do
      while ((${#running[@]} >= slots)); do
        wait -n -p done_pid "${!running[@]}" || true
        finish "$done_pid"
      done
      echo "fuzz: $t for ${seconds}s" >&2
      run "$t" "$seconds" 2>"build/fuzz/$t.log" &
      running[$!]=$t
    done
    for pid in "${!running[@]}"; do finish "$pid"; done
    if ((${#failed[@]} > 0)); then
      echo "fuzz: findings in ${failed[*]} (inputs in build/fuzz/findings/)" >&2
      exit 1
    fi
    ;;
  -*) usage ;;
  *)
    target=$1
    targets | grep -qx "$target" || { echo "fuzz: no target $target (scripts/fuzz.sh --list)" >&2; exit 2; }
    build
    run "$target" "${2:-60}"
    ;;
esac
