#!/usr/bin/env bash
# The library pages on a catalogue of 100,000 videos and random 1 MiB seeks into one video,
# beside references measured in the same run.
#   bench/pages_bench.sh [seconds per run, default 5]
# Builds the release binary and fills the catalogue with the rows of web_bench.sh. Pages under
# wrk at 1 and 16 connections (requests/s, p50, p99): "/", a search matching every row sorted by
# name, a search matching one row, and "/collections", beside nginx serving a static copy of
# "/". Each search's SQL (the count and the first page of the listing, as the page runs them)
# timed in the sqlite3 shell on the same file. Then 1 MiB range requests at random offsets of
# one catalogued 1 GiB file through /stream/{id} at 1 and 16 connections, beside nginx serving
# the same file. The load average is printed with the figures.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-5}
"$root/scripts/setup.sh" --bench >/dev/null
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

cat >"$work/config.toml" <<CONF
listen_address = "127.0.0.1:$ours_port"
database_path = "$work/library.db"
libraries = []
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

# 1 GiB of incompressible bytes, read once so both servers find it in the page cache.
mkdir -p "$work/www"
head -c $((1 << 30)) /dev/urandom >"$work/www/video.mkv"
chmod 644 "$work/www/video.mkv"
cat "$work/www/video.mkv" >/dev/null

# The catalogue: the server creates the schema, sqlite3 fills it (the rows of web_bench.sh),
# and one more row is the video the seeks go to.
start_server
sqlite3 "$work/library.db" >/dev/null <<SQL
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
INSERT INTO videos(path, filename, title, size, modified_at, added_at, container)
VALUES ('$work/www/video.mkv', 'video.mkv', 'Seek target', $((1 << 30)), 1700000000, 1600000000,
        'matroska');
SQL
video_id=$(sqlite3 "$work/library.db" "SELECT id FROM videos WHERE filename='video.mkv'")
# Restart so that the figures are those of a fresh process over the full catalogue.
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
start_server
curl -fs "http://127.0.0.1:$ours_port/" >"$work/www/index.html"

cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  sendfile on;
  tcp_nopush on;
  types { video/x-matroska mkv; text/html html; }
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = / { try_files /index.html =404; }
  }
}
CONF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" -p "$work"
wait_up "http://127.0.0.1:$nginx_port/"

cat >"$work/ranges.lua" <<'LUA'
math.randomseed(os.time())
request = function()
  local from = math.random(0, 1023) * 1048576
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. from .. "-" .. (from + 1048575) })
end
LUA

# "<requests/s> <p50 ms> <p99 ms>" of one wrk run; extra arguments go to wrk.
measure() {
  local url=$1 conns=$2 threads=1
  shift 2
  ((conns >= 16)) && threads=2
  wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$@" "$url" 2>/dev/null | awk '
    function ms(v) {
      if (v ~ /us$/) { sub(/us/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms/, "", v); return v + 0 }
      if (v ~ /s$/) { sub(/s/, "", v); return v * 1000 }
      return v + 0
    }
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    END { printf "%.0f %.2f %.2f", rps, p50, p99 }'
}

# Milliseconds per run of `sql` in the sqlite3 shell, from 50 runs in one process.
shell_ms() {
  local sql=$1 script="$work/shell.sql"
  : >"$script"
  for _ in $(seq 50); do echo "$sql" >>"$script"; done
  local start end
  start=$(date +%s%N)
  sqlite3 "$work/library.db" <"$script" >/dev/null
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 50 / 1e6 }'
}
# The search SQL of the library page as the server runs it: the count through the search
# index (the server keeps it until the catalogue changes; the shell runs it every time), and the
# first 60 rows sorted by name, read in name order when most rows match ("ordered") or through
# the search index when few do ("indexed").
columns=$(sqlite3 "$work/library.db" "SELECT group_concat(name, ',') FROM pragma_table_info('videos') WHERE name NOT IN ('thumbnail_json','probe_error','probe_failed_at')")
search_sql() {
  local like="'%$1%'" match="'\"$1\"'" form=$2
  local cond="(filename LIKE $like OR title LIKE $like OR tags LIKE $like OR description LIKE $like OR parsed_series LIKE $like)"
  local indexed="id IN (SELECT rowid FROM videos_search WHERE videos_search MATCH $match) AND $cond"
  local listed=$cond
  [[ $form == indexed ]] && listed=$indexed
  echo "SELECT COUNT(*) FROM videos WHERE $indexed; SELECT $columns FROM videos WHERE $listed ORDER BY filename COLLATE NOCASE, id LIMIT 60 OFFSET 0;"
}

ours="http://127.0.0.1:$ours_port"
echo "load before: $(uptime | sed 's/.*load average: //')"
printf "%-30s %5s | %10s %8s %8s | %s\n" page conns "req/s" "p50 ms" "p99 ms" "reference"
page_row() {
  local label=$1 path=$2 c=$3 ref=${4:-}
  read -r rps p50 p99 <<<"$(measure "$ours$path" "$c")"
  printf "%-30s %5d | %10s %8s %8s | %s\n" "$label" "$c" "$rps" "$p50" "$p99" "$ref"
}
for c in 1 16; do
  read -r n_rps n_p50 n_p99 <<<"$(measure "http://127.0.0.1:$nginx_port/" "$c")"
  page_row "/" "/" "$c" "nginx same page: $n_rps req/s, p50 $n_p50, p99 $n_p99 ms"
  page_row "/?q=show&sort=name" "/?q=show&sort=name" "$c" \
    "$([[ $c == 1 ]] && echo "sqlite3 shell, same SQL: $(shell_ms "$(search_sql show ordered)") ms")"
  page_row "/?q=Episode+77777&sort=name" "/?q=Episode+77777&sort=name" "$c" \
    "$([[ $c == 1 ]] && echo "sqlite3 shell, same SQL: $(shell_ms "$(search_sql 'Episode 77777' indexed)") ms")"
  page_row "/collections" "/collections" "$c"
done
echo
printf "%-30s %5s | %10s %10s | %s\n" "1 MiB range at random offset" conns "ours req/s" "nginx" "ours/nginx"
for c in 1 16; do
  read -r o_rps _ _ <<<"$(measure "$ours/stream/$video_id" "$c" -s "$work/ranges.lua")"
  read -r n_rps _ _ <<<"$(measure "http://127.0.0.1:$nginx_port/video.mkv" "$c" -s "$work/ranges.lua")"
  printf "%-30s %5d | %10s %10s | %s\n" "" "$c" "$o_rps" "$n_rps" \
    "$(awk -v a="$o_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')"
done
echo "load after: $(uptime | sed 's/.*load average: //')"
echo "catalogue: 100001 videos; nginx: one worker per core"
