#!/usr/bin/env bash
# Installs what is missing, builds the release binary and starts the server in the current
# folder. Arguments are passed to the server (for example -config other.toml).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" --preset release >/dev/null
cmake --build "$root/build/release" --target telvaro
exec "$root/build/release/telvaro" "$@"
