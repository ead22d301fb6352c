#!/usr/bin/env bash
# Builds the Debian packages telvaro_<version>_amd64.deb (from the release build, build/release)
# and telvaro_<version>_armhf.deb (from the armhf cross build, build/armhf, which
# scripts/cross-armhf.sh makes and tests, optimised with -O1) into build/packages.
#   scripts/package.sh           both packages (the armhf one only when build/armhf exists)
#   scripts/package.sh --check   also installs the amd64 package on this machine, checks its
#                                systemd unit, starts the program as the unit would (its user,
#                                folder, arguments and file-system sandbox), sets up a library in
#                                headless Chromium (scripts/package_check.mjs) and sees the scan
#                                finish, adds a folder by hand and sees it scanned at the next
#                                start, reinstalls the package over the saved settings, and
#                                purges it again
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
out=build/packages
mkdir -p "$out"

"$root/scripts/setup.sh"
cmake --preset release >/dev/null
cmake --build --preset release --target telvaro telvaro-media
(cd build/release && cpack -G DEB -B "$root/$out" >/dev/null)
if [[ -f build/armhf/CMakeCache.txt ]]; then
  cmake --build --preset armhf --target telvaro telvaro-media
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
# Chromium, node and the browser driver for the journey through the settings page.
"$root/scripts/setup.sh" --test
[[ -d tests/browser/node_modules/playwright-core ]] ||
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
pid=
media=
# The package keeps its system user on purge; the check removes it again when it made it.
user_existed=false
getent passwd telvaro >/dev/null && user_existed=true
stop_program() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  pid=
}
cleanup() {
  stop_program
  dpkg --purge telvaro >/dev/null 2>&1 || true
  if ! $user_existed && getent passwd telvaro >/dev/null; then
    deluser --system --quiet telvaro >/dev/null 2>&1 || true
  fi
  [[ -n "$media" ]] && rm -rf "$media"
}
trap cleanup EXIT
fail() {
  echo "package: $*" >&2
  [[ -f "$root/$out/check-stderr.txt" ]] && tail -n 30 "$root/$out/check-stderr.txt" >&2
  exit 1
}
dpkg -i "$deb" >/dev/null
systemd-analyze verify /lib/systemd/system/telvaro.service
unit=/lib/systemd/system/telvaro.service
field() { sed -n "s/^$1=//p" "$unit"; }
user=$(field User)
folder=$(field WorkingDirectory)
read -r -a command <<<"$(field ExecStart)"
# The folders the sandbox leaves writable: ReadWritePaths= and the state folder.
read -r -a writable <<<"$(field ReadWritePaths) /var/lib/$(field StateDirectory)"
[[ "$(field ProtectSystem)" == strict && "$(field PrivateTmp)" == yes ]] ||
  fail "the unit's sandbox is not the one this check builds (ProtectSystem=strict, PrivateTmp=yes)"
[[ "$(stat -c %U "$folder")" == "$user" ]] || fail "$folder is not $user's"
[[ -f /etc/telvaro/config.toml ]] && dpkg-query --showformat='${Conffiles}' -W telvaro |
  grep -q /etc/telvaro/config.toml || fail "config.toml is no conffile"
config=$(printf '%s\n' "${command[@]}" | sed -n '/^-config$/{n;p}')
[[ -n "$config" ]] || fail "the unit names no -config"

# A free port instead of the default 8080, as an administrator would set it before the first
# start.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i "s/^listen_address = .*/listen_address = \"127.0.0.1:$port\"/" /etc/telvaro/config.toml
shipped=$(sha256sum /etc/telvaro/config.toml)

# A folder with one short video the service user can read, and one it cannot.
media=$(mktemp -d -p /srv telvaro-check.XXXXXX)
chmod 0755 "$media"
mkdir -p "$media/videos" "$media/more" "$media/locked"
chmod 0700 "$media/locked"
for name in videos/first more/second; do
  ffmpeg -v error -f lavfi -i testsrc2=size=320x180:rate=25:duration=2 -c:v libx264 \
    -pix_fmt yuv420p -preset ultrafast "$media/$name.mp4"
done
chmod -R a+rX "$media/videos" "$media/more"

# The program as the unit starts it: its user, folder and arguments, in a mount namespace where
# the whole file system is read-only except the unit's writable folders, with a /tmp of its own.
start_program() {
  unshare --mount --propagation private -- sh -c '
    set -e
    folder=$1; user=$2; shift 2
    while [ "$1" != -- ]; do mount --bind "$1" "$1"; shift; done
    shift
    mount -o remount,bind,ro /
    mount -t tmpfs tmpfs /tmp
    mount -t tmpfs tmpfs /var/tmp
    cd "$folder"
    exec setpriv --reuid "$user" --regid "$user" --init-groups --no-new-privs "$@"' \
    sh "$folder" "$user" "${writable[@]}" -- "${command[@]}" 2>>"$root/$out/check-stderr.txt" &
  pid=$!
  for _ in $(seq 100); do
    curl -fsS "http://127.0.0.1:$port/health" >"$root/$out/check-health.json" 2>/dev/null && break
    sleep 0.2
  done
  grep -q '"ok":true' "$root/$out/check-health.json" 2>/dev/null ||
    fail "the installed program did not answer /health"
}
scan_status() { curl -fsS "http://127.0.0.1:$port/api/scan/status"; }
: >"$root/$out/check-stderr.txt"
start_program
owner=$(stat -c %U "$folder/data/library.db")
[[ "$owner" == "$user" ]] || fail "the catalogue belongs to $owner"
echo "package: installed $deb, $user served /health on port $port: $(cat "$out/check-health.json")"
[[ -f "$config" && "$(stat -c %U "$config")" == "$user" ]] ||
  fail "the first start made no configuration of $user's at $config"

# The journey through the settings page; the scan it starts runs as the service user.
node scripts/package_check.mjs "http://127.0.0.1:$port" "$media/videos" "$media/locked" ||
  fail "the journey through the settings page failed"
grep -q "^libraries = \[\"$media/videos\", \"$media/locked\"\]$" "$config" &&
  grep -q '^language = "en"$' "$config" || fail "the settings were not saved in $config"
[[ "$(sha256sum /etc/telvaro/config.toml)" == "$shipped" ]] ||
  fail "the program wrote /etc/telvaro/config.toml"
echo "package: the settings page saved the library and the language in $config"

# A folder added to the file by hand while the service is stopped is scanned when it starts.
stop_program
sed -i "s|^libraries = .*|libraries = [\"$media/videos\", \"$media/locked\", \"$media/more\"]|" \
  "$config"
start_program
for _ in $(seq 300); do
  status=$(scan_status)
  grep -q '"running":false' <<<"$status" && grep -q '"discovered":2' <<<"$status" && break
  sleep 0.2
done
grep -q '"phase":"complete".*"discovered":2.*"updated":1.*"errors":0' <<<"$status" ||
  fail "no scan of the folder added by hand at start-up: $status"
echo "package: after a restart the folder added by hand was scanned: $status"
stop_program

# Installing the package again (as an upgrade does) leaves the saved settings as they were.
saved=$(sha256sum "$config")
dpkg -i "$deb" >/dev/null
[[ "$(sha256sum "$config")" == "$saved" ]] || fail "installing again changed $config"
echo "package: installed again, $config kept"

dpkg --purge telvaro >/dev/null
[[ ! -e /usr/bin/telvaro && ! -e /etc/telvaro && ! -e "$folder" ]] || fail "purge left files behind"
echo "package: purged again"
