#!/usr/bin/env bash
# Builds the Debian packages telvaro_<version>_amd64.deb (from the release build, build/release)
# and telvaro_<version>_armhf.deb (from the armhf cross build, build/armhf, which
# scripts/cross-armhf.sh makes and tests, optimised with -O1) into build/packages.
#   scripts/package.sh           both packages (the armhf one only when build/armhf exists)
#   scripts/package.sh --check   also installs the amd64 package on this machine, checks its
#                                systemd unit, starts the program as the unit would (its user,
#                                folder and arguments), asks it for /health, and purges it again
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
out=build/packages
mkdir -p "$out"

"$root/scripts/setup.sh"
cmake --preset release >/dev/null
cmake --build --preset release --target telvaro
(cd build/release && cpack -G DEB -B "$root/$out" >/dev/null)
if [[ -f build/armhf/CMakeCache.txt ]]; then
  cmake --build --preset armhf --target telvaro
  # dpkg-shlibdeps reads the armhf libraries' symbol files for the Depends line.
  (cd build/armhf && DEB_HOST_ARCH=armhf DEB_HOST_MULTIARCH=arm-linux-gnueabihf \
    cpack -G DEB -B "$root/$out" >/dev/null)
else
  echo "package: no armhf build (run scripts/cross-armhf.sh first); armhf package skipped" >&2
fi
rm -rf "$out/_CPack_Packages"
for deb in "$out"/*.deb; do
  echo "package: $deb ($(dpkg-deb -f "$deb" Architecture), $(stat -c %s "$deb") bytes)"
  echo "  Depends: $(dpkg-deb -f "$deb" Depends)"
done
[[ "${1:-}" == "--check" ]] || exit 0

# ---- the amd64 package on this machine
version=$(dpkg-deb -f "$out"/telvaro_*_amd64.deb Version)
deb="$out/telvaro_${version}_amd64.deb"
if dpkg-query -W telvaro >/dev/null 2>&1; then
  echo "package: telvaro is installed here already; not touching it" >&2
  exit 1
fi
pid=
# The package keeps its system user on purge; the check removes it again when it made it.
user_existed=false
getent passwd telvaro >/dev/null && user_existed=true
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  dpkg --purge telvaro >/dev/null 2>&1 || true
  if ! $user_existed && getent passwd telvaro >/dev/null; then
    deluser --system --quiet telvaro >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
dpkg -i "$deb" >/dev/null
systemd-analyze verify /lib/systemd/system/telvaro.service
unit=/lib/systemd/system/telvaro.service
field() { sed -n "s/^$1=//p" "$unit"; }
user=$(field User)
folder=$(field WorkingDirectory)
read -r -a command <<<"$(field ExecStart)"
[[ "$(stat -c %U "$folder")" == "$user" ]] || { echo "package: $folder is not $user's" >&2; exit 1; }
[[ -f /etc/telvaro/config.toml ]] && dpkg-query --showformat='${Conffiles}' -W telvaro |
  grep -q /etc/telvaro/config.toml || { echo "package: config.toml is no conffile" >&2; exit 1; }

# A free port instead of the default 8080, as an administrator would edit the file.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i "s/^listen_address = .*/listen_address = \"127.0.0.1:$port\"/" /etc/telvaro/config.toml
(cd "$folder" && exec setpriv --reuid "$user" --regid "$user" --init-groups --no-new-privs \
  "${command[@]}") 2>"$root/$out/check-stderr.txt" &
pid=$!
for _ in $(seq 100); do
  if curl -fsS "http://127.0.0.1:$port/health" >"$root/$out/check-health.json" 2>/dev/null; then
    break
  fi
  sleep 0.2
done
if ! grep -q '"ok":true' "$root/$out/check-health.json" 2>/dev/null; then
  echo "package: the installed program did not answer /health:" >&2
  cat "$root/$out/check-health.json" "$root/$out/check-stderr.txt" >&2
  exit 1
fi
owner=$(stat -c %U "$folder/data/library.db")
[[ "$owner" == "$user" ]] || { echo "package: the catalogue belongs to $owner" >&2; exit 1; }
echo "package: installed $deb, $user served /health on port $port: $(cat "$out/check-health.json")"
kill "$pid" && wait "$pid" || true
pid=
dpkg --purge telvaro >/dev/null
[[ ! -e /usr/bin/telvaro && ! -e /etc/telvaro && ! -e "$folder" ]] ||
  { echo "package: purge left files behind" >&2; exit 1; }
echo "package: purged again"
