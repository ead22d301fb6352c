#!/usr/bin/env bash
# The delay from a video landing in a watched library to its card on the library page, beside
# the same for a scan started on request (POST /api/scan) in the same run; the watched delay is
# the quiet time (10 s) plus such a scan. Each of ROUNDS rounds copies a new 4-second video into
# the library and polls "/" every 50 ms until its title shows; the median is printed with the
# load average.
#   bench/watch_bench.sh [rounds, default 3]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${1:-3}
source "$root/bench/lib.sh"
bench_build
bin="$root/build/release/telvaro"
bench_workspace

mkdir -p "$work/lib"
ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine -t 4 \
  -c:v libx264 -preset veryfast -c:a aac "$work/source.mp4"
cp "$work/source.mp4" "$work/lib/Already There.mp4"  # keeps the library from looking unplugged

cat >"$work/config.toml" <<CONF
listen_address = "127.0.0.1:$ours_port"
database_path = "$work/library.db"
libraries = ["$work/lib"]
thumbnail_dir = "$work/thumbnails"
scan_interval = "0s"
language = "de"
CONF
start_server
for _ in $(seq 100); do grep -q 'msg="watching libraries"' "$work/server.log" && break; sleep 0.1; done

now() { date +%s.%N; }
# Seconds until the title shows on "/" after the file landed at START.
until_listed() {
  local title=$1 start=$2
  until curl -fs "http://127.0.0.1:$ours_port/" | grep -q "$title"; do sleep 0.05; done
  awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

watched=() requested=()
for i in $(seq "$rounds"); do
  # Copied under another name first, so the title shows only once the whole file is in place.
  cp "$work/source.mp4" "$work/incoming.tmp"
  start=$(now)
  mv "$work/incoming.tmp" "$work/lib/Watched Round $i.mp4"
  watched+=("$(until_listed "Watched Round $i" "$start")")
  # Quiet again, then the same with a scan on request.
  sleep 12
  cp "$work/source.mp4" "$work/lib/Requested Round $i.mp4"
  start=$(now)
  curl -fs -X POST "http://127.0.0.1:$ours_port/api/scan" >/dev/null
  requested+=("$(until_listed "Requested Round $i" "$start")")
  sleep 12  # the watcher's own scan of that copy ends before the next round
done

w=$(printf '%s\n' "${watched[@]}" | median)
r=$(printf '%s\n' "${requested[@]}" | median)
echo "file landed -> card on /, median of $rounds: watched $w s; scan on request $r s (+ 10 s quiet time = $(awk -v r="$r" 'BEGIN { printf "%.2f", r + 10 }') s)"
echo "rounds: watched ${watched[*]}; on request ${requested[*]}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
