#!/usr/bin/env bash
# Streaming benchmark: our server beside nginx, both serving the same 1 GiB file in the same run.
#   bench/stream_bench.sh [seconds per run, default 10]
# wrk sends 1 MiB range requests at random offsets with 1, 16 and 64 connections; curl
# measures the time to the first byte of a range in the middle of the file; the peak resident
# memory of our server is read while 64 streams run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-10}
source "$root/bench/lib.sh"
bench_build bench_stream_server
bin="$root/build/release/bench/bench_stream_server"
bench_workspace

# 1 GiB of incompressible bytes, read once so both servers find it in the page cache.
head -c $((1 << 30)) /dev/urandom >"$work/video.mkv"
chmod 644 "$work/video.mkv"
cat "$work/video.mkv" >/dev/null

mkdir -p "$work/www"
ln "$work/video.mkv" "$work/www/video.mkv"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  types { video/x-matroska mkv; }
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf"

"$bin" "$work/video.mkv" "$ours_port" >"$work/ours.out" 2>"$work/ours.err" &
server_pid=$!
for _ in $(seq 100); do grep -q ready "$work/ours.out" 2>/dev/null && break; sleep 0.1; done

ours_url="http://127.0.0.1:$ours_port/stream/1"
nginx_url="http://127.0.0.1:$nginx_port/video.mkv"
write_ranges_lua "$work/ranges.lua"

# Transfer/sec of wrk in MiB/s.
throughput() {
  wrk -t"$(($2 < 2 ? 1 : 2))" -c"$2" -d"${secs}s" -s "$work/ranges.lua" "$1" |
    awk '/Transfer\/sec/ { v = $2; u = substr(v, length(v) - 1); n = v + 0;
         if (u == "GB") n *= 1024; else if (u == "KB") n /= 1024; print n }'
}
# Median time to the first byte of a 1 MiB range at the middle of the file, in milliseconds.
ttfb() {
  for _ in $(seq 31); do
    curl -s -o /dev/null -H "Range: bytes=536870912-537919487" -w '%{time_starttransfer}\n' "$1"
  done | sort -n | awk '{ a[NR] = $1 } END { printf "%.3f\n", a[int((NR + 1) / 2)] * 1000 }'
}
peak_rss_kb() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }

printf '%-34s %12s %12s %8s\n' "measure" "telvaro" "nginx" "ratio"
for c in 1 16 64; do
  ours=$(throughput "$ours_url" "$c")
  ref=$(throughput "$nginx_url" "$c")
  printf '%-34s %12.1f %12.1f %8.2f\n' "MiB/s, 1 MiB ranges, $c conn." "$ours" "$ref" \
    "$(awk -v a="$ours" -v b="$ref" 'BEGIN { print a / b }')"
done
ours=$(ttfb "$ours_url")
ref=$(ttfb "$nginx_url")
printf '%-34s %12.3f %12.3f %8.2f\n' "ms to first byte, mid-file range" "$ours" "$ref" \
  "$(awk -v a="$ours" -v b="$ref" 'BEGIN { print a / b }')"
# 64 whole-file streams at once, read slowly enough to stay open, then the peak memory.
for _ in $(seq 64); do
  curl -s -o /dev/null --limit-rate 20M "$ours_url" &
done
sleep 5
printf '%-34s %12s\n' "peak RSS with 64 streams (MiB)" \
  "$(awk -v k="$(peak_rss_kb "$server_pid")" 'BEGIN { printf "%.1f", k / 1024 }')"
kill $(jobs -p | grep -v "^$server_pid$") 2>/dev/null || true
