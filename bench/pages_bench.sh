#!/usr/bin/env bash
# The library pages on a catalogue of 100,000 videos and random 1 MiB seeks into one video,
# beside references measured in the same run.
#   bench/pages_bench.sh [seconds per run, default 5]
# Builds the release binary and fills the catalogue (bench/lib.sh). Pages under
# wrk at 1 and 16 connections (requests/s, p50, p99): "/", a search matching every row sorted by
# name, a search matching one row, "/collections" and "/series" (500 series of some 130 episodes
# each), beside nginx serving a static copy of "/"; each page's first view is timed apart. Each search's SQL (the count and the first page
# of the listing, as the page runs them) timed in the sqlite3 shell on the same file. Then 1 MiB range requests at random offsets of
# one catalogued 1 GiB file through /stream/{id} at 1 and 16 connections, beside nginx serving
# the same file, the two taking turns in pairs. The load average is printed with the figures.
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

# 1 GiB of incompressible bytes, read once so both servers find it in the page cache.
mkdir -p "$work/www"
head -c $((1 << 30)) /dev/urandom >"$work/www/video.mkv"
chmod 644 "$work/www/video.mkv"
cat "$work/www/video.mkv" >/dev/null

# The catalogue: the server creates the schema, sqlite3 fills it (fill_catalogue), and one
# more row is the video the seeks go to.
start_server
# Two thirds of the rows are episodes of 500 series of about 130 episodes each (five seasons).
fill_catalogue "$work/library.db" "
UPDATE videos SET parsed_series = 'Show ' || (id % 770), parsed_season = (id / 770) % 5 + 1,
                  parsed_episode = id / 3850 + 1
WHERE id % 770 < 500;
INSERT INTO videos(path, filename, title, size, modified_at, added_at, container)
VALUES ('$work/www/video.mkv', 'video.mkv', 'Seek target', $((1 << 30)), 1700000000, 1600000000,
        'matroska');"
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

write_ranges_lua "$work/ranges.lua"

# "<requests/s> <p50 ms> <p99 ms>" of one wrk run; extra arguments go to wrk.
measure() {
  local url=$1 conns=$2
  shift 2
  wrk_figures "$url" "$conns" "$secs" "$@"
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
# A search with separators (spaces, dots, underscores, dashes) compares the texts with each run
# of them made one space; the index is asked for the search's rarest word (the third argument).
fold() {
  local e=$1
  for sep in . _ -; do e="replace($e,'$sep',' ')"; done
  echo "replace(replace(replace($e,' ',char(1,2)),char(2,1),''),char(1,2),' ')"
}
search_sql() {
  local like="'%$1%'" form=$2 match="'\"$3\"'"
  local cond="(filename LIKE $like OR title LIKE $like OR tags LIKE $like OR description LIKE $like OR parsed_series LIKE $like)"
  if [[ $1 == *[' '._-]* ]]; then
    like="'%$(tr -s ' ._-' ' ' <<<"$1")%'"
    cond="($(fold filename) LIKE $like OR $(fold title) LIKE $like OR $(fold tags) LIKE $like OR $(fold description) LIKE $like OR $(fold parsed_series) LIKE $like)"
  fi
  local indexed="id IN (SELECT rowid FROM videos_search WHERE videos_search MATCH $match) AND $cond"
  local listed=$cond
  [[ $form == indexed ]] && listed=$indexed
  echo "SELECT COUNT(*) FROM videos WHERE $indexed; SELECT $columns FROM videos WHERE $listed ORDER BY filename COLLATE NOCASE, id LIMIT 60 OFFSET 0;"
}

# The series list's first page and count as the server runs them.
series_sql="SELECT series_key,name,episodes,seasons,watched,poster_id,thumbnail_id FROM series_summary ORDER BY series_key LIMIT 60 OFFSET 0; SELECT COUNT(*) FROM series_summary;"
ours="http://127.0.0.1:$ours_port"
# Each page once before the runs: a page's first view computes the counts that the catalogue
# keeps until it changes (the search's count is the slow half of the shell's figure), and wrk
# reports a run that starts with one such view with a tail out of all proportion to it. The
# first views are timed and printed on their own.
first_views=()
for path in "/" "/?q=show&sort=name" "/?q=Episode+77777&sort=name" "/collections" "/series"; do
  first_views+=("$path $(curl -fs -o /dev/null -w '%{time_total}' "$ours$path" |
    awk '{ printf "%.1f", $1 * 1000 }') ms")
done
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
    "$([[ $c == 1 ]] && echo "sqlite3 shell, same SQL: $(shell_ms "$(search_sql show ordered show)") ms")"
  page_row "/?q=Episode+77777&sort=name" "/?q=Episode+77777&sort=name" "$c" \
    "$([[ $c == 1 ]] && echo "sqlite3 shell, same SQL: $(shell_ms "$(search_sql 'Episode 77777' indexed 77777)") ms")"
  page_row "/collections" "/collections" "$c"
  page_row "/series" "/series" "$c" \
    "$([[ $c == 1 ]] && echo "sqlite3 shell, same SQL: $(shell_ms "$series_sql") ms")"
done
echo
# The seeks are mostly the kernel's work, and this machine's speed drifts within seconds: the two
# servers take turns in pairs, the first of a pair alternating (ours-nginx, nginx-ours, …) so that
# a drift during a pair favours neither. Printed: the mean rates over all turns and their ratio,
# the median of the pairs' ratios (one pair that fell into a slow spell moves it least), and
# each pair's ratio.
pairs=${SEEK_PAIRS:-6}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf "%-30s %5s | %10s %10s | %5s %6s | %s\n" "1 MiB range at random offset" conns "ours req/s" "nginx" ratio median "ours/nginx (each pair)"
for c in 1 16; do
  o_sum=0 n_sum=0 turns=()
  for ((p = 0; p < pairs; p++)); do
    if ((p % 2 == 0)); then
      read -r o_rps _ _ <<<"$(measure "$ours/stream/$video_id" "$c" -s "$work/ranges.lua")"
      read -r n_rps _ _ <<<"$(measure "http://127.0.0.1:$nginx_port/video.mkv" "$c" -s "$work/ranges.lua")"
    else
      read -r n_rps _ _ <<<"$(measure "http://127.0.0.1:$nginx_port/video.mkv" "$c" -s "$work/ranges.lua")"
      read -r o_rps _ _ <<<"$(measure "$ours/stream/$video_id" "$c" -s "$work/ranges.lua")"
    fi
    o_sum=$((o_sum + o_rps)) n_sum=$((n_sum + n_rps))
    turns+=("$(ratio "$o_rps" "$n_rps")")
  done
  printf "%-30s %5d | %10s %10s | %5s %6s | %s\n" "" "$c" "$((o_sum / pairs))" "$((n_sum / pairs))" \
    "$(ratio "$o_sum" "$n_sum")" "$(median "${turns[@]}")" "${turns[*]}"
done
echo "first views (counts computed): $(IFS=,; echo "${first_views[*]}" | sed 's/,/, /g')"
echo "load after: $(uptime | sed 's/.*load average: //')"
echo "catalogue: 100001 videos; nginx: one worker per core"
