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
"$root/scripts/setup.sh" --bench
cmake -S "$root" --preset release >/dev/null
cmake --build "$root/build/release" --target telvaro >/dev/null
bin="$root/build/release/telvaro"

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers read the files as another user
# Free ports, so that another server running on this machine is never measured instead.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ours_port=$(free_port)
nginx_port=$(free_port)
cleanup() {
  [[ -n "${server_pid:-}" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/media/Filme" "$work/media/Serien"
cat >"$work/config.toml" <<CONF
listen_address = "127.0.0.1:$ours_port"
database_path = "$work/library.db"
libraries = ["$work/media/Filme", "$work/media/Serien", "$work/media/Archiv"]
thumbnail_dir = "$work/thumbnails"
scan_interval = "0s"
language = "de"
CONF

wait_up() { for _ in $(seq 100); do curl -fs "$1" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }
start_server() {
  (cd "$work" && exec "$bin" -config "$work/config.toml" 2>"$work/server.log") &
  server_pid=$!
  wait_up "http://127.0.0.1:$ours_port/health"
  kill -0 "$server_pid"  # the answer came from our server, not from one that held the port
}

# The catalogue: the server creates the schema, sqlite3 fills it (the rows of web_bench.sh).
start_server
sqlite3 "$work/library.db" >/dev/null <<'SQL'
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
INSERT INTO scan_errors(path, error, failed_at, size, ignored)
SELECT '/media/broken/' || i || '.mkv', 'ffprobe: invalid data', 1700000000 + i, i, 0
FROM (WITH RECURSIVE m(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM m WHERE i < 500) SELECT i FROM m);
SQL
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
  wrk -t1 -c1 -d"${secs}s" --latency "$1" 2>/dev/null | awk '
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 } p99 = v }
    END { printf "%.0f %.2f", rps, p99 }'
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
