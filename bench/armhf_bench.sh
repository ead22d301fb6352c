#!/usr/bin/env bash
# The armhf program under qemu-arm (build/armhf, scripts/cross-armhf.sh) beside the amd64 release
# build, both on this machine in the same run:
#   - binary size, stripped;
#   - idle resident memory of the server after start-up (under qemu this includes the
#     emulator's own memory and its translated code, so it is an upper bound of the board's);
#   - start-up until "video library ready" on an empty catalogue and on one of 10,000 videos;
#   - a rescan of 1,000 unchanged files (bench/scan_bench.sh, beside a bare find walk).
# usage: bench/armhf_bench.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/lib.sh"
bench_build
[[ -x "$root/build/armhf/telvaro" ]] || { echo "run scripts/cross-armhf.sh first" >&2; exit 1; }
bench_workspace

# The armhf program through qemu, as one command.
cat >"$work/telvaro-armhf" <<WRAP
#!/bin/sh
exec qemu-arm -L / "$root/build/armhf/telvaro" "\$@"
WRAP
chmod +x "$work/telvaro-armhf"
declare -A binary=([amd64]="$root/build/release/telvaro" [armhf]="$work/telvaro-armhf")

echo "stripped binary size:"
strip -o "$work/amd64.stripped" "$root/build/release/telvaro"
arm-linux-gnueabihf-strip -o "$work/armhf.stripped" "$root/build/armhf/telvaro"
for arch in amd64 armhf; do
  printf '  %-6s %6.2f MiB\n' "$arch" "$(awk -v b="$(stat -c %s "$work/$arch.stripped")" 'BEGIN { print b / 1048576 }')"
done

now_ms() { date +%s%3N; }

# Starts `bin` in folder $1 and waits for "video library ready"; sets start_ms and ready_ms.
start_until_ready() {
  local folder=$1
  : >"$folder/server.log"
  start_ms=$(now_ms)
  (cd "$folder" && exec "$bin" -config config.toml 2>"$folder/server.log") &
  server_pid=$!
  for _ in $(seq 6000); do
    grep -q 'msg="video library ready"' "$folder/server.log" && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$folder/server.log" >&2; return 1; }
    sleep 0.01
  done
  ready_ms=$(now_ms)
}

stop_server() {
  kill "$server_pid" && wait "$server_pid" || true
  server_pid=
}

created() {  # <folder>: its configuration and empty catalogue, written by the program itself
  (cd "$1" && "$bin" -config config.toml -scan 2>/dev/null)
}

catalogue() {  # <folder>: 10,000 videos in its catalogue
  created "$1"
  sqlite3 "$1/data/library.db" >/dev/null <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO videos(path, filename, title, size, modified_at, added_at, duration, video_codec,
                   width, height, container, thumbnail)
SELECT '/media/series/Show ' || (i % 50) || '/Episode ' || i || '.mkv',
       'Episode ' || i || '.mkv', 'Show ' || (i % 50) || ' – Episode ' || i,
       700000000 + i, 1700000000 + i, 1700000000 + i, 1300 + (i % 2000), 'h264', 1920, 1080,
       'matroska', '' FROM n;
SQL
}

echo "start-up until \"video library ready\" (ms) and idle memory:"
for arch in amd64 armhf; do
  bin=${binary[$arch]}
  for size in empty 10000; do
    folder="$work/$arch-$size"
    mkdir -p "$folder"
    printf 'listen_address = "127.0.0.1:%s"\nscan_interval = "0s"\n' "$ours_port" >"$folder/config.toml"
    if [[ $size == 10000 ]]; then catalogue "$folder"; else created "$folder"; fi
    start_until_ready "$folder"
    line="  $arch, $size catalogue: ready after $((ready_ms - start_ms)) ms"
    if [[ $size == empty ]]; then
      sleep 2
      line+=", idle RSS $(awk '/VmRSS/ { printf "%.1f MiB", $2 / 1024 }' "/proc/$server_pid/status")"
    fi
    echo "$line"
    stop_server
  done
done

# What qemu itself holds: a C program that only waits, run the same way.
printf '#include <unistd.h>\nint main(void) { pause(); return 0; }\n' >"$work/idle.c"
arm-linux-gnueabihf-gcc -O1 -o "$work/idle" "$work/idle.c"
qemu-arm -L / "$work/idle" &
server_pid=$!
sleep 1
echo "  reference: qemu-arm running a C program that only waits, RSS" \
  "$(awk '/VmRSS/ { printf "%.1f MiB", $2 / 1024 }' "/proc/$server_pid/status")"
stop_server

for arch in amd64 armhf; do
  echo "unchanged rescan, $arch:"
  "$root/bench/scan_bench.sh" "${binary[$arch]}" 0 1000 2 | sed -n '/unchanged files/,$p'
done
