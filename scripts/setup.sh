#!/usr/bin/env bash
# Installs every Debian package Telvaro needs to build, test and run, and the npm package the
# program embeds (hls.js, at the version src/web/player/package-lock.json pins).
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
  libkainjow-mustache-dev libjemalloc2 ffmpeg nodejs npm
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(googletest libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev sqlite3 time chromium
    clang-format clang-tidy-16)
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
install_missing() {
  ((${#missing[@]} == 0)) && return 0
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
}
install_missing "${1:-}"

# The player's hls.js from the npm registry, exactly as the lockfile has it; the build embeds its
# dist file and stops with a message when it is missing or not the locked version.
player="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/src/web/player"
locked=$(node -p 'require(process.argv[1]).packages["node_modules/hls.js"].version' \
  "$player/package-lock.json")
present=$(node -p 'try { require(process.argv[1]).version } catch { "" }' \
  "$player/node_modules/hls.js/package.json")
if [[ "$present" != "$locked" ]]; then
  echo "setup: installing hls.js $locked (npm ci in src/web/player)" >&2
  (cd "$player" && npm ci --no-audit --no-fund --loglevel=error)
fi
