#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer + UBSan) and runs every
# test through CTest. Extra arguments go to ctest (for example -R Config).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" --test
if [[ -f "$root/tests/browser/package.json" ]]; then
  (cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
cd "$root"
cmake --preset test >/dev/null
cmake --build --preset test
ctest --preset test "$@"
