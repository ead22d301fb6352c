#!/usr/bin/env bash
# Load test of the web server beside nginx on the same machine and in the same run.
#   bench/web_bench.sh [seconds per run, default 5]
# Builds the release binary, creates a catalogue of 100,000 videos, and measures with wrk:
# /health and / at 1, 16 and 256 connections, each beside nginx serving a static file of the
# same size as our reply; then the resident memory idle, after the load and with 1,000 idle
# keep-alive connections open.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-5}
"$root/scripts/setup.sh" --bench
cmake -S "$root" --preset release >/dev/null
cmake --build "$root/build/release" --target telvaro >/dev/null
bin="$root/build/release/telvaro"

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers read the files as another user
ours_port=18080
nginx_port=18081
cleanup() {
  [[ -n "${server_pid:-}" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/config.toml" <<CONF
listen_address = "127.0.0.1:$ours_port"
database_path = "$work/library.db"
libraries = []
thumbnail_dir = "$work/thumbnails"
scan_interval = "0s"
language = "de"
CONF

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
wait_up() { for _ in $(seq 100); do curl -fs "$1" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }

# The catalogue: the server creates the schema, sqlite3 fills it.
(cd "$work" && exec "$bin" -config "$work/config.toml" 2>"$work/server.log") &
server_pid=$!
wait_up "http://127.0.0.1:$ours_port/health"
sqlite3 "$work/library.db" <<'SQL'
PRAGMA busy_timeout = 5000;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO videos(path, filename, title, size, modified_at, added_at, duration, video_codec,
                   width, height, container, thumbnail)
SELECT '/media/series/Show ' || (i % 500) || '/Episode ' || i || '.mkv',
       'Episode ' || i || '.mkv', 'Show ' || (i % 500) || ' – Episode ' || i,
       700000000 + i, 1700000000 + i, 1700000000 + i, 1300 + (i % 2000), 'h264',
       CASE WHEN i % 3 = 0 THEN 3840 ELSE 1920 END, 1080, 'matroska',
       CASE WHEN i % 2 = 0 THEN '/thumbs/' || i || '.jpg' ELSE '' END
FROM n;
SQL
# Restart so the idle figure is a fresh process over the full catalogue.
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
(cd "$work" && exec "$bin" -config "$work/config.toml" 2>"$work/server.log") &
server_pid=$!
wait_up "http://127.0.0.1:$ours_port/health"
curl -fs "http://127.0.0.1:$ours_port/" >/dev/null
sleep 1
idle_rss=$(rss_kb "$server_pid")

# nginx serves files of exactly our reply sizes.
mkdir -p "$work/www"
curl -fs "http://127.0.0.1:$ours_port/health" >"$work/www/health"
curl -fs "http://127.0.0.1:$ours_port/" >"$work/www/index.html"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = / { try_files /index.html =404; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
wait_up "http://127.0.0.1:$nginx_port/health"

# "<requests/s> <p99 ms>" of one wrk run.
measure() {
  local url=$1 conns=$2 threads=1
  ((conns >= 16)) && threads=2
  wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$url" 2>/dev/null | awk '
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 } p99 = v }
    END { printf "%.0f %.2f", rps, p99 }'
}

printf "%-8s %6s | %12s %9s | %12s %9s | %s\n" path conns "ours req/s" "p99 ms" "nginx req/s" "p99 ms" "ours/nginx"
for path in /health /; do
  nginx_path=$path
  [[ $path == /health ]] || nginx_path=/
  for c in 1 16 256; do
    read -r o_rps o_p99 <<<"$(measure "http://127.0.0.1:$ours_port$path" "$c")"
    read -r n_rps n_p99 <<<"$(measure "http://127.0.0.1:$nginx_port$nginx_path" "$c")"
    ratio=$(awk -v a="$o_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", (b > 0) ? (a / b) : 0 }')
    printf "%-8s %6d | %12s %9s | %12s %9s | %s\n" "$path" "$c" "$o_rps" "$o_p99" "$n_rps" "$n_p99" "$ratio"
  done
done
after_rss=$(rss_kb "$server_pid")

# 1,000 idle keep-alive connections: each has made one request and stays open.
python3 - "$ours_port" "$server_pid" <<'PY' >"$work/idle.txt"
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
def status(key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key):
            return line.split()[1]
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    conns.append(s)
for s in conns:
    data = b""
    while b"\r\n\r\n" not in data or not data.rstrip().endswith(b"}"):
        data += s.recv(4096)
time.sleep(1)
print(status("VmRSS:"), status("Threads:"))
for s in conns:
    s.close()
PY
read -r idle_conn_rss idle_conn_threads <"$work/idle.txt"

echo
echo "catalogue: 100000 videos; nginx: 1 worker, static files of our reply sizes ($(stat -c %s "$work/www/health") and $(stat -c %s "$work/www/index.html") bytes)"
echo "RSS idle:                         $((idle_rss / 1024)) MB ($idle_rss kB)   target < 20 MB"
echo "RSS after load:                   $((after_rss / 1024)) MB ($after_rss kB)   target < 40 MB"
echo "RSS with 1000 idle keep-alives:   $((idle_conn_rss / 1024)) MB ($idle_conn_rss kB), threads $idle_conn_threads (idle: $(threads "$server_pid"))"
