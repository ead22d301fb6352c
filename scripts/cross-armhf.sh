#!/usr/bin/env bash
# Builds Telvaro for 32-bit ARM (armhf) with Debian's cross compiler against the :armhf dev
# packages, and runs the test suite under qemu-arm (cmake/toolchain-armhf.cmake). Installs what
# is missing first (scripts/setup.sh --armhf). The tests use this machine's ffmpeg and ffprobe as
# the external programs. Extra arguments go to ctest (for example -R LargeFile).
#   build/armhf/telvaro   the armhf program (optimised with -O1 to keep the build short)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" --armhf
cd "$root"
start=$SECONDS
cmake --preset armhf >/dev/null
cmake --build --preset armhf
built=$SECONDS
echo "cross-armhf: browser tests skipped: node and Chromium run on this machine and cannot" \
  "start the armhf program (the native test run covers them)" >&2
ctest --preset armhf "$@"
echo "cross-armhf: build $((built - start)) s, tests under qemu-arm $((SECONDS - built)) s" >&2
