#!/usr/bin/env bash
# Installs every Debian package Telvaro needs to build, test and run.
# Idempotent: quiet and quick when everything is already there.
#   scripts/setup.sh          build and run dependencies
#   scripts/setup.sh --test   also the test, fuzzing, benchmark and browser-test tools
#   scripts/setup.sh --bench  also the reference tools of the streaming benchmark
#   scripts/setup.sh --armhf  also the armhf cross compiler, the :armhf dev packages (Debian
#                             multi-arch) and qemu-arm, for scripts/cross-armhf.sh
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev
  nlohmann-json3-dev libpugixml-dev libzip-dev libre2-dev libssl-dev libfmt-dev
  libkainjow-mustache-dev libjemalloc2 ffmpeg
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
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
if [[ "${1:-}" == "--armhf" ]]; then
  # nlohmann-json and mustache are header-only and architecture-independent: the host's serve.
  packages+=(g++-arm-linux-gnueabihf qemu-user
    libsqlite3-dev:armhf libboost1.81-dev:armhf libboost-url1.81-dev:armhf
    libcurl4-openssl-dev:armhf libpugixml-dev:armhf libzip-dev:armhf libre2-dev:armhf
    libssl-dev:armhf libjemalloc2:armhf libfmt-dev:armhf libgtest-dev:armhf libgmock-dev:armhf zlib1g-dev:armhf
    libavformat-dev:armhf libavcodec-dev:armhf libswscale-dev:armhf libavutil-dev:armhf)
fi

# A name without an architecture means the host's (or an architecture-independent) package, even
# when the armhf copy of the same library is installed beside it.
native=$(dpkg --print-architecture)
missing=()
for p in "${packages[@]}"; do
  arch=$native
  [[ "$p" == *:* ]] && arch=${p#*:}
  installed=$(dpkg-query -W -f='${Status} ${Architecture}\n' "$p" 2>/dev/null |
    grep -E "^install ok installed ($arch|all)\$" || true)
  [[ -n "$installed" ]] || missing+=("$p")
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
if [[ "${1:-}" == "--armhf" ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  "${sudo[@]}" dpkg --add-architecture armhf
fi
"${sudo[@]}" apt-get update -qq
if [[ "${1:-}" == "--armhf" ]]; then
  # A multi-arch library must have the same version for both architectures, so apt may upgrade
  # host packages to match; it must never remove one to make room.
  removed=$(apt-get install -s --no-install-recommends "${missing[@]}" | grep '^Remv' || true)
  if [[ -n "$removed" ]]; then
    echo "setup: installing the armhf packages would remove host packages; nothing installed:" >&2
    echo "$removed" >&2
    exit 1
  fi
fi
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
