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
source "$root/bench/lib.sh"
bench_build
bin="$root/build/release/telvaro"
bench_workspace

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

# The catalogue: the server creates the schema, sqlite3 fills it.
start_server
fill_catalogue "$work/library.db"
# Restart so the idle figure is a fresh process over the full catalogue.
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
start_server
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
  local rps p99
  read -r rps _ p99 <<<"$(wrk_figures "$1" "$2" "$secs")"
  echo "$rps $p99"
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
