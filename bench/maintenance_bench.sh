#!/usr/bin/env bash
# The maintenance endpoints under load, each beside a reference measured in the same run:
#   scan status - a full rescan of FILES small videos while 16 kept-alive connections poll
#                 /api/scan/status at a fixed rate each, as 16 open settings pages would (which
#                 poll once a second) but RATE times as often, beside the same rescan while
#                 the same poller asks nginx for a static copy of the reply at the same rate
#                 (the reference: the poller's own CPU time falls on both), and the rescan with
#                 nobody polling (files/s); and, for information, the rescan under wrk polling
#                 as fast as it can, which takes its share of the CPU cores from the tools the
#                 scan runs;
#   stats       - /api/stats on a catalogue of 100,000 videos, beside the same sums as one SQL
#                 aggregate statement in the sqlite3 shell;
#   diagnostics - /api/diagnostics on that catalogue, beside the same query and file checks in
#                 Python, and the p99 of "/" at 16 connections while diagnostics run, beside "/"
#                 alone.
#
# usage: bench/maintenance_bench.sh [FILES=500, 0 = reports only] [seconds per load run, default 5] [ROUNDS=3]
#                                   [RATE=4 requests/s per polling connection]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
files=${1:-500}
secs=${2:-5}
rounds=${3:-3}
rate=${4:-4}
"$root/scripts/setup.sh" --bench
cmake -S "$root" --preset release >/dev/null
cmake --build "$root/build/release" --target telvaro >/dev/null
bin="$root/build/release/telvaro"

work=$(mktemp -d /tmp/telvaro-maint-bench.XXXXXX)
port=18090
base="http://127.0.0.1:$port"
cleanup() {
  [[ -n "${poller:-}" ]] && kill "$poller" 2>/dev/null || true
  [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [[ -n "${server_pid:-}" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_up() { for _ in $(seq 100); do curl -fs "$base/health" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }
start_server() {  # <config>
  (cd "$work" && exec "$bin" -config "$1" 2>>"$work/server.log") &
  server_pid=$!
  wait_up
}
stop_server() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=; }
# CPU time of the server process itself (user + system, its tools not included), in milliseconds.
server_cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($14 + $15) * 1000 / hz }' "/proc/$server_pid/stat"; }
# Waits until the server's log holds <n> "scan complete" records; prints the last one's elapsed
# time in seconds.
wait_scans() {
  while (($(grep -c 'msg="scan complete"' "$work/server.log" || true) < $1)); do sleep 0.2; done
  grep 'msg="scan complete"' "$work/server.log" | tail -1 | sed -E 's/.*elapsed=([^ ]+).*/\1/' |
    awk '{ v = $1; if (v ~ /ms$/) { sub(/ms/, "", v); v /= 1000 } else if (v ~ /m[0-9.]+s$/) { split(v, p, "m"); sub(/s/, "", p[2]); v = p[1] * 60 + p[2] } else { sub(/s/, "", v) } printf "%.3f", v }'
}
# "<requests/s> <p50 ms> <p99 ms>" of one wrk run.
measure() {  # <url> <connections> <seconds>
  local threads=1
  (($2 >= 16)) && threads=2
  wrk -t"$threads" -c"$2" -d"$3s" --latency "$1" 2>/dev/null | awk '
    function ms(v) { if (v ~ /us$/) { sub(/us/, "", v); return v / 1000 } if (v ~ /ms$/) { sub(/ms/, "", v); return v } sub(/s/, "", v); return v * 1000 }
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    END { printf "%.0f %.2f %.2f", rps, p50, p99 }'
}

# ---- scan status polled during a scan --------------------------------------------------------

# FILES=0 leaves the scan out and measures only the reports.
if ((files > 0)); then

echo "making $files distinct 2-second videos ..."
mkdir -p "$work/src" "$work/lib"
i=0
for pattern in testsrc testsrc2 smptebars; do
  i=$((i + 1))
  ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "$pattern=duration=2:size=320x180:rate=25" \
    -f lavfi -i sine=duration=2 -c:v libx264 -preset ultrafast -c:a aac -shortest "$work/src/$i.mkv"
done
for ((n = 0; n < files; n++)); do
  dir="$work/lib/Show $((n / 50))"
  mkdir -p "$dir"
  file="$dir/Show.S01E$(printf %03d $n).720p.mkv"
  cp "$work/src/$((n % 3 + 1)).mkv" "$file"
  printf '%016d' $n >>"$file"  # distinct bytes after the last cluster; the tools ignore them
done
cat >"$work/scan.toml" <<CONF
listen_address = "127.0.0.1:$port"
database_path = "$work/scan/library.db"
libraries = ["$work/lib"]
thumbnail_dir = "$work/scan/thumbnails"
thumbnail_count = 1
scan_workers = 2
scan_interval = "0s"
CONF
start_server "$work/scan.toml"
# The first scan makes the preview images; the measured ones are full rescans, which probe,
# hash and store every file again and find every image in place.
curl -fs -X POST "$base/api/scan" >/dev/null
wait_scans 1 >/dev/null
scans=1

# The reference poller: the same poller, asking nginx for a static copy of the status reply at
# the same rate. The poller's own CPU time (a Python thread per connection) then falls on both
# runs, and the difference is what answering the status costs the server.
nginx_port=$((port + 1))
mkdir -p "$work/www/api/scan"
chmod 755 "$work" "$work/www" "$work/www/api" "$work/www/api/scan"  # nginx workers read as another user
curl -fs "$base/api/scan/status" >"$work/www/api/scan/status"
chmod 644 "$work/www/api/scan/status"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx-access.log;
  keepalive_requests 100000000;
  default_type application/json;
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
curl -fs "http://127.0.0.1:$nginx_port/api/scan/status" >/dev/null

quiet=()
static=()
static_info=()
polled=()
polled_info=()
srv_static_cpu=()
srv_polled_cpu=()
ngx_cpu=()
# CPU time of nginx's worker process, in milliseconds.
nginx_cpu_ms() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($14 + $15) * 1000 / hz }' "/proc/$(pgrep -P "$(cat "$work/nginx.pid")" | head -1)/stat"
}
rescan() {  # <number of scans after this one>; prints the elapsed seconds of this full rescan
  curl -fs -X POST "$base/api/scan/full" >/dev/null
  wait_scans "$1"
}
# Rounds alternate quiet and polled rescans, so that a change of the machine's load meanwhile
# falls on both.
for ((round = 1; round <= rounds; round++)); do
  scans=$((scans + 1))
  quiet+=("$(rescan $scans)")
  python3 "$root/bench/poll_status.py" "http://127.0.0.1:$nginx_port/api/scan/status" 16 "$rate" \
    >"$work/static.$round" &
  poller=$!
  sleep 0.5
  scans=$((scans + 1))
  cpu0=$(server_cpu_ms)
  ngx0=$(nginx_cpu_ms)
  static+=("$(rescan $scans)")
  srv_static_cpu+=($(($(server_cpu_ms) - cpu0)))
  ngx_cpu+=($(($(nginx_cpu_ms) - ngx0)))
  kill -TERM "$poller"; wait "$poller" || true; poller=
  static_info+=("$(cat "$work/static.$round")")
  python3 "$root/bench/poll_status.py" "$base/api/scan/status" 16 "$rate" >"$work/poll.$round" &
  poller=$!
  sleep 0.5
  scans=$((scans + 1))
  cpu0=$(server_cpu_ms)
  polled+=("$(rescan $scans)")
  srv_polled_cpu+=($(($(server_cpu_ms) - cpu0)))
  kill -TERM "$poller"; wait "$poller" || true; poller=
  polled_info+=("$(cat "$work/poll.$round")")
done
# For information: polled as fast as wrk can, for as long as the scan runs.
(while :; do wrk -t2 -c16 -d2s "$base/api/scan/status" 2>/dev/null | awk '/Requests\/sec/ { print $2 }'; done) >"$work/poll.wrk" &
poller=$!
sleep 0.5
scans=$((scans + 1))
flooded=$(rescan $scans)
kill "$poller"; wait "$poller" 2>/dev/null || true; poller=
flood_rps=$(awk '{ s += $1; n++ } END { printf "%.0f", n ? s / n : 0 }' "$work/poll.wrk")
stop_server
# Medians: one lucky or unlucky round on a shared machine moves neither side.
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
q=$(median "${quiet[@]}")
r=$(median "${static[@]}")
p=$(median "${polled[@]}")
# Requests, failures and the poller's own CPU seconds over all polled runs.
read -r poll_n poll_secs poll_fail poll_cpu <<<"$(printf '%s\n' "${polled_info[@]}" |
  awk '{ n += $1; s += $2; f += $4; c += $5 } END { printf "%d %.1f %d %.2f", n, s, f, c }')"
read -r static_n static_secs static_fail static_cpu <<<"$(printf '%s\n' "${static_info[@]}" |
  awk '{ n += $1; s += $2; f += $4; c += $5 } END { printf "%d %.1f %d %.2f", n, s, f, c }')"
files_per_s() { awk -v n="$files" -v s="$1" 'BEGIN { print n / s }'; }
# Change in files/s against the reference run ($2, default the unpolled one).
change() { awk -v a="${2:-$q}" -v b="$1" 'BEGIN { print (a / b - 1) * 100 }'; }
echo
echo "full rescan of $files files, 2 workers (median of $rounds runs each, rounds interleaved):"
printf "  %-34s %7.2f s  %6.1f files/s\n" "without polling" "$q" "$(files_per_s "$q")"
printf "  %-34s %7.2f s  %6.1f files/s  (%.0f req/s answered by nginx, %d failed; reference)\n" \
  "same poller on nginx's static copy" "$r" "$(files_per_s "$r")" \
  "$(awk -v n="$static_n" -v s="$static_secs" 'BEGIN { print (s > 0 ? n / s : 0) }')" "$static_fail"
printf "  %-34s %7.2f s  %6.1f files/s  (%s req/s per connection, %.0f req/s answered, %d failed)\n" \
  "16 connections polling the status" "$p" "$(files_per_s "$p")" "$rate" \
  "$(awk -v n="$poll_n" -v s="$poll_secs" 'BEGIN { print (s > 0 ? n / s : 0) }')" "$poll_fail"
printf "  %-34s %+.1f %% (target within 5 %%)\n" "files/s, ours against nginx's" "$(change "$p" "$r")"
printf "  %-34s %+.1f %% (poller's own CPU included)\n" "files/s, ours against no polling" "$(change "$p")"
printf "  %-34s %.2f s CPU over %.0f s polling us, %.2f s over %.0f s polling nginx\n" \
  "the poller itself used" "$poll_cpu" "$poll_secs" "$static_cpu" "$static_secs"
printf "  %-34s %7.2f s  %6.1f files/s  (status answered %s req/s, %+.1f %%; information)\n" \
  "wrk polling unthrottled" "$flooded" "$(files_per_s "$flooded")" "$flood_rps" "$(change "$flooded")"
echo "  all runs (quiet / nginx polled / polled): ${quiet[*]} / ${static[*]} / ${polled[*]}"
# What one status answer cost in CPU time: the server's own CPU time (its tools not counted) over
# the rescans polled through it, less that over the rescans whose poller asked nginx, per answer;
# beside nginx's worker over those rescans, per answer. At a few requests a second each answer
# pays for waking the process up, which costs more than the answer itself on a virtual machine.
sum() { local t=0 v; for v in "$@"; do t=$((t + v)); done; echo "$t"; }
printf "  %-34s %.0f us ours (server CPU over polled rescans less over nginx-polled ones), %.0f us nginx's worker\n" \
  "CPU time per status answer" \
  "$(awk -v a="$(sum "${srv_polled_cpu[@]}")" -v b="$(sum "${srv_static_cpu[@]}")" -v n="$poll_n" 'BEGIN { print n ? (a - b) * 1000 / n : 0 }')" \
  "$(awk -v a="$(sum "${ngx_cpu[@]}")" -v n="$static_n" 'BEGIN { print n ? a * 1000 / n : 0 }')"
echo "  server CPU ms per rescan (nginx polled / polled): ${srv_static_cpu[*]} / ${srv_polled_cpu[*]}; nginx worker: ${ngx_cpu[*]}"
fi

# ---- reports on 100,000 videos ---------------------------------------------------------------

cat >"$work/big.toml" <<CONF
listen_address = "127.0.0.1:$port"
database_path = "$work/big/library.db"
libraries = []
thumbnail_dir = "$work/big/thumbnails"
scan_interval = "0s"
CONF
start_server "$work/big.toml"
db="$work/big/library.db"
sqlite3 "$db" >/dev/null <<'SQL'
PRAGMA busy_timeout = 5000;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO videos(path, filename, title, size, modified_at, added_at, duration, video_codec,
                   width, height, container, thumbnail, hash, watched, favorite, audio_json, bitrate)
SELECT '/media/series/Show ' || (i % 500) || '/Episode ' || i || '.mkv',
       'Episode ' || i || '.mkv', 'Show ' || (i % 500) || ' – Episode ' || i,
       700000000 + i, 1700000000 + i, 1700000000 + i, 1300 + (i % 2000), 'h264',
       CASE WHEN i % 3 = 0 THEN 3840 ELSE 1920 END, 1080, 'matroska',
       CASE WHEN i % 2 = 0 THEN '/thumbs/' || i || '.jpg' ELSE '' END,
       printf('%064d', i % 90000), i % 7 = 0, i % 11 = 0, '[{"codec":"aac"}]', 4000000
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
INSERT INTO scan_errors(path, error, failed_at, size, ignored)
SELECT '/media/broken/' || i || '.mkv', 'ffprobe: exit status 1', 1700000000 + i, i, i % 3 = 0 FROM n;
SQL
# A tenth of the catalogued files exist, so both checks of the diagnostics run for them.
python3 - "$db" "$work/media" <<'PY'
import os, sqlite3, sys
db, media = sys.argv[1], sys.argv[2]
con = sqlite3.connect(db, timeout=5)
con.execute("UPDATE videos SET path=? || substr(path, 7) WHERE id % 10 = 0", (media,))
con.commit()
for (p,) in con.execute("SELECT path FROM videos WHERE id % 10 = 0"):
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.truncate(2 << 20)
PY

curl_ms() { curl -fs -o /dev/null -w '%{time_total}\n' "$1" | awk '{ printf "%.1f", $1 * 1000 }'; }
read -r s_rps s_p50 s_p99 <<<"$(measure "$base/api/stats" 1 "$secs")"
sql_ms=$(sqlite3 "$db" <<'SQL' 2>&1 | awk '/Run Time/ { s += $4 } END { printf "%.1f", s * 1000 }'
.timer on
.output /dev/null
SELECT COUNT(*),COALESCE(SUM(size),0),COALESCE(SUM(duration),0),COALESCE(SUM(watched),0),COALESCE(SUM(favorite),0),COALESCE(SUM(width>=3840),0),COALESCE(SUM(width>=1920 AND width<3840),0) FROM videos;
SELECT COUNT(*) FROM scan_errors WHERE ignored=0;
SQL
)
echo
echo "catalogue: 100000 videos (10000 files on disk), 300 problem rows"
printf "  %-34s p50 %7.2f ms  p99 %7.2f ms  (%s req/s, 1 connection; target < 50 ms)\n" "/api/stats" "$s_p50" "$s_p99" "$s_rps"
printf "  %-34s %7s ms\n" "same sums in SQL, sqlite3 shell" "$sql_ms"

diag=()
cpu_before=$(server_cpu_ms)
for _ in 1 2 3; do diag+=("$(curl_ms "$base/api/diagnostics")"); done
diag_cpu=$(( ($(server_cpu_ms) - cpu_before) / 3 ))
diag_bytes=$(curl -fs "$base/api/diagnostics" | wc -c)
ref_ms=$(python3 - "$db" <<'PY'
import json, os, sqlite3, sys, time
con = sqlite3.connect(sys.argv[1])
t = time.perf_counter()
rows = con.execute("SELECT id,title,path,size,duration,video_codec,width,height,bitrate,container,"
                   "audio_json,poster,thumbnail FROM videos ORDER BY title COLLATE NOCASE").fetchall()
found = 0
for r in rows:
    p = r[2]
    try:
        os.stat(p)
    except OSError:
        found += 1
        continue
    base, dot = p, p.rfind(".")
    if dot > p.rfind("/"):
        base = p[:dot]
    try:
        os.stat(base + ".nfo")
    except OSError:
        found += 1
print("%.1f" % ((time.perf_counter() - t) * 1000))
PY
)
printf "  %-34s %s ms (3 runs), reply %s bytes, server CPU %s ms per run\n" "/api/diagnostics" \
  "${diag[*]}" "$diag_bytes" "$diag_cpu"
printf "  %-34s %7s ms\n" "same query + checks in Python" "$ref_ms"

read -r h_rps h_p50 h_p99 <<<"$(measure "$base/" 16 "$secs")"
(while :; do curl -fs -o /dev/null "$base/api/diagnostics"; done) &
poller=$!
sleep 0.2
read -r d_rps d_p50 d_p99 <<<"$(measure "$base/" 16 "$secs")"
kill "$poller"; wait "$poller" 2>/dev/null || true; poller=
printf "  %-34s p50 %7.2f ms  p99 %7.2f ms  (%s req/s)\n" "/ at 16 connections (reference)" "$h_p50" "$h_p99" "$h_rps"
printf "  %-34s p50 %7.2f ms  p99 %7.2f ms  (%s req/s; target p99 < 25 ms)\n" "/ while diagnostics run back to back" "$d_p50" "$d_p99" "$d_rps"
