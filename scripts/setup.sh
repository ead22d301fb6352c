#!/usr/bin/env bash
# Installs every Debian package Telvaro needs to build, test and run.
# Idempotent: quiet and quick when everything is already there.
#   scripts/setup.sh          build and run dependencies
#   scripts/setup.sh --test   also the test, fuzzing, benchmark and browser-test tools
#   scripts/setup.sh --bench  also the reference tools of the streaming benchmark
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev
  nlohmann-json3-dev libpugixml-dev libzip-dev libre2-dev libssl-dev libfmt-dev
  libkainjow-mustache-dev ffmpeg
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(googletest libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev sqlite3 time chromium
    nodejs npm clang-format clang-tidy-16)
  # libFuzzer for the fuzz targets (scripts/fuzz.sh), from clang's runtime library.
  packages+=(libclang-rt-14-dev)
fi
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(nginx wrk curl)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# Node.js may come from outside Debian's archive; only ask apt for it when no node is on PATH.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi
((${#missing[@]} == 0)) && exit 0

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
