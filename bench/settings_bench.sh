#!/usr/bin/env bash
# The settings page over a catalogue of 100,000 videos, beside references from the same run.
#   bench/settings_bench.sh [seconds per run, default 5]
# Builds the release binary, fills the catalogue, then loads GET /settings with wrk on one
# connection and reads the server time of every request from the access log ("http" records,
# duration=…). References: the library page and /health served by the same process in the same
# run, and nginx serving a static file of exactly the settings page's size.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-5}
source "$root/bench/lib.sh"
bench_build
bin="$root/build/release/telvaro"
bench_workspace

mkdir -p "$work/media/Filme" "$work/media/Serien"
cat >"$work/config.toml" <<CONF
listen_address = "127.0.0.1:$ours_port"
database_path = "$work/library.db"
libraries = ["$work/media/Filme", "$work/media/Serien", "$work/media/Archiv"]
thumbnail_dir = "$work/thumbnails"
scan_interval = "0s"
language = "de"
CONF

# The catalogue: the server creates the schema, sqlite3 fills it (fill_catalogue).
start_server
fill_catalogue "$work/library.db" "
INSERT INTO scan_errors(path, error, failed_at, size, ignored)
SELECT '/media/broken/' || i || '.mkv', 'ffprobe: invalid data', 1700000000 + i, i, 0
FROM (WITH RECURSIVE m(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM m WHERE i < 500) SELECT i FROM m);"
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
start_server
for _ in 1 2 3; do curl -fs "http://127.0.0.1:$ours_port/settings" >/dev/null; done

mkdir -p "$work/www"
curl -fs "http://127.0.0.1:$ours_port/settings" >"$work/www/settings.html"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
wait_up "http://127.0.0.1:$nginx_port/settings.html"

# "<requests/s> <p99 ms>" of one wrk run on one connection.
measure() {
  local rps p99
  read -r rps _ p99 <<<"$(wrk_figures "$1" 1 "$secs")"
  echo "$rps $p99"
}

# "<count> <median ms> <p99 ms> <max ms>" of the server times logged for one path.
server_times() {
  awk -v want="path=$1" '
    $0 ~ /msg=http/ && index($0, " " want " ") {
      d = $0; sub(/.*duration=/, "", d); sub(/ .*/, "", d)
      if (d ~ /ms$/) { sub(/ms$/, "", d); v = d + 0 }
      else if (d ~ /µs$/) { sub(/µs$/, "", d); v = d / 1000 }
      else if (d ~ /ns$/) { sub(/ns$/, "", d); v = d / 1000000 }
      else { sub(/s$/, "", d); v = d * 1000 }
      print v
    }' "$work/server.log" | sort -n | awk '
    { a[NR] = $1 }
    END { if (NR == 0) { print "0 0 0 0"; exit }
          m = a[int((NR + 1) / 2)]; p = a[int(NR * 0.99) > 0 ? int(NR * 0.99) : 1]
          printf "%d %.3f %.3f %.3f", NR, m, p, a[NR] }'
}

read -r s_rps s_p99 <<<"$(measure "http://127.0.0.1:$ours_port/settings")"
read -r h_rps h_p99 <<<"$(measure "http://127.0.0.1:$ours_port/health")"
read -r l_rps l_p99 <<<"$(measure "http://127.0.0.1:$ours_port/")"
read -r n_rps n_p99 <<<"$(measure "http://127.0.0.1:$nginx_port/settings.html")"
read -r s_n s_med s_sp99 s_max <<<"$(server_times /settings)"
read -r h_n h_med h_sp99 h_max <<<"$(server_times /health)"
read -r l_n l_med l_sp99 l_max <<<"$(server_times /)"

echo "catalogue: 100000 videos, 500 problem files; settings page $(stat -c %s "$work/www/settings.html") bytes"
echo
printf "%-28s %8s %10s %10s %10s\n" "server time (access log)" requests "median ms" "p99 ms" "max ms"
printf "%-28s %8s %10s %10s %10s\n" "GET /settings" "$s_n" "$s_med" "$s_sp99" "$s_max"
printf "%-28s %8s %10s %10s %10s\n" "GET /health (reference)" "$h_n" "$h_med" "$h_sp99" "$h_max"
printf "%-28s %8s %10s %10s %10s\n" "GET / library (reference)" "$l_n" "$l_med" "$l_sp99" "$l_max"
echo "target: GET /settings under 5 ms of server time"
echo
printf "%-34s %12s %9s\n" "wrk, 1 connection" "req/s" "p99 ms"
printf "%-34s %12s %9s\n" "ours GET /settings" "$s_rps" "$s_p99"
printf "%-34s %12s %9s\n" "nginx, static file of that size" "$n_rps" "$n_p99"
