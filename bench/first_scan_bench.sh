#!/usr/bin/env bash
# The first scan of a new library in the server, as a user meets it: a generated library of
# FILES real small videos of every kind the tests use (h264/AAC mp4, mkv with subtitles, a
# video without sound, HDR, a cover picture, HEVC, MPEG-4 in AVI, a subtitle that runs past the
# pictures) and one large video, scanned at start-up with the default settings, the server and
# its tools on the cores CORES (two unless told otherwise), measured from outside (the catalogue
# read-only, /proc) by bench/scan_watch.py. Each figure beside a reference from the same run:
#
#   - seconds until every file has a row and until every row has its previews, beside the scan
#     of the program at BASE (a release build of that commit, made in a temporary worktree and
#     kept in ~/.cache/telvaro-bench) and beside the same tool calls through `xargs -P` without
#     a catalogue (the ffprobe calls alone, then the ffmpeg runs alone);
#   - peak resident memory of the server and of its whole process tree (the server and the tools
#     it runs, summed at one moment; RSS counts the libraries the tools share once for each,
#     PSS shares them out);
#   - `/` at 16 connections (p99) and whole-file streaming of the large video (MB/s) while a
#     first scan runs, beside the same once it is over, for both programs;
#   - with COMPARE_PRIORITIES=1, the same while BASE's scan runs with its tools started through
#     `nice -n 19`, `ionice -c 3` and `chrt -i 0`, the ways a tool can be put in the background.
#
# usage: bench/first_scan_bench.sh [FILES=2000] [LOAD_SECONDS=10]
# environment: BASE (default c5ebff7), CORES (default 0,1), CLIENT_CORES (default 2,3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"

FILES=${1:-2000}
LOAD_SECONDS=${2:-10}
BASE=${BASE:-c5ebff7}
CORES=${CORES:-0,1}
CLIENT_CORES=${CLIENT_CORES:-2,3}
TIMEOUT=3600

# As bench_build, with at most four compiler jobs: the machine may be shared.
"$root/scripts/setup.sh" --bench >/dev/null
cmake -S "$root" --preset release >/dev/null
cmake --build "$root/build/release" --target telvaro -j4 >/dev/null
new_bin="$root/build/release/telvaro"

# BASE's program, built once in a worktree of its own that goes again at once.
base_dir="${XDG_CACHE_HOME:-$HOME/.cache}/telvaro-bench/$(git -C "$root" rev-parse --short "$BASE")"
base_bin="$base_dir/telvaro"
if [[ ! -x $base_bin ]]; then
  echo "building $BASE ..."
  tree=$(mktemp -d /tmp/telvaro-base.XXXXXX)
  rmdir "$tree"
  git -C "$root" worktree add --detach "$tree" "$BASE" >/dev/null 2>&1
  (cmake -S "$tree" --preset release >/dev/null &&
    cmake --build "$tree/build/release" --target telvaro -j4 >/dev/null) || {
    git -C "$root" worktree remove --force "$tree"
    exit 1
  }
  mkdir -p "$base_dir"
  cp "$tree/build/release/telvaro" "$base_bin"
  git -C "$root" worktree remove --force "$tree"
fi

bench_workspace
workers=$(taskset -c "$CORES" nproc)
((workers > 4)) && workers=4
# This script and all it starts (the watcher, wrk, curl) keep off the server's cores; what is
# measured runs on them.
taskset -cp "$CLIENT_CORES" $$ >/dev/null
on_cores() { taskset -c "$CORES" "$@"; }

# ---- the library ---------------------------------------------------------------------------

echo "making $FILES videos ..."
src="$work/src"
mkdir -p "$src"
ff() { ffmpeg -hide_banner -nostdin -loglevel error -y "$@"; }
pictures=(-f lavfi -i testsrc2=duration=4:size=320x180:rate=25)
sound=(-f lavfi -i sine=duration=4)
h264=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p)
printf '1\n00:00:00,500 --> 00:00:03,000\nHallo\n\n' >"$src/early.srt"
printf '1\n00:00:00,500 --> 00:00:01,000\nFirst\n\n2\n00:00:09,000 --> 00:00:10,000\nLate\n\n' \
  >"$src/late.srt"
ff -f lavfi -i color=c=red:size=64x64 -frames:v 1 "$src/cover.jpg"
ff "${pictures[@]}" "${sound[@]}" "${h264[@]}" -c:a aac -t 4 "$src/0.mp4"
ff "${pictures[@]}" "${sound[@]}" -i "$src/early.srt" -map 0:v -map 1:a -map 2:s "${h264[@]}" \
  -c:a aac -c:s srt -metadata:s:s:0 language=eng -t 4 "$src/1.mkv"
ff "${pictures[@]}" "${h264[@]}" -t 4 "$src/2.mp4"
ff "${pictures[@]}" "${h264[@]}" -color_trc smpte2084 -color_primaries bt2020 \
  -colorspace bt2020nc -t 4 "$src/3.mkv"
ff "${pictures[@]}" "${sound[@]}" -i "$src/cover.jpg" -map 0:v -map 1:a -map 2:v "${h264[@]}" \
  -c:a aac -c:v:1 mjpeg -disposition:v:1 attached_pic -t 4 "$src/4.mp4"
ff "${pictures[@]}" "${sound[@]}" -c:v libx265 -preset ultrafast -x265-params log-level=none \
  -pix_fmt yuv420p -c:a aac -t 4 "$src/5.mkv"
ff "${pictures[@]}" "${sound[@]}" -c:v mpeg4 -c:a mp3 -t 4 "$src/6.avi"
ff "${pictures[@]}" "${sound[@]}" -i "$src/late.srt" -map 0:v -map 1:a -map 2:s "${h264[@]}" \
  -c:a aac -c:s srt "$src/7.mkv"
kinds=(0.mp4 1.mkv 2.mp4 3.mkv 4.mp4 5.mkv 6.avi 7.mkv)
lib="$work/lib"
n=0
while ((n < FILES)); do
  kind=${kinds[n % ${#kinds[@]}]}
  dir="$lib/Show $((n / 50))"
  [[ -d $dir ]] || mkdir -p "$dir"
  file="$dir/Show.S01E$(printf %04d "$n").${kind#*.}"
  cp "$src/$kind" "$file"
  printf '%016d' "$n" >>"$file" # distinct bytes after the end; the tools pass over them
  n=$((n + 1))
done
# The large video for the streaming figure: lossless 720p pictures, repeated to some 300 MB.
ff -f lavfi -i testsrc2=duration=4:size=1280x720:rate=25 -c:v libx264 -preset ultrafast -qp 0 \
  "$src/large-part.mkv"
repeat=$((300 * 1024 * 1024 / $(stat -c %s "$src/large-part.mkv")))
ff -stream_loop "$repeat" -i "$src/large-part.mkv" -c copy "$lib/Large Film (2020).mkv"
large_mb=$(($(stat -c %s "$lib/Large Film (2020).mkv") / 1000000))
total=$((FILES + 1))
cat "$lib"/*/* "$lib/Large Film (2020).mkv" >/dev/null # every run reads from the page cache

# ---- the tools alone -------------------------------------------------------------------------

# The calls a scan makes, `workers` at a time, without a catalogue: one ffprobe per file, then one
# ffmpeg run for the three stills of each (at 1, 2 and 3 s: every small video lasts 4 s).
xargs_probe_s=0 xargs_preview_s=0
tools_alone() {
  local start
  mkdir -p "$work/xargs"
  start=$(date +%s.%N)
  find "$lib" -type f -print0 | on_cores xargs -0 -n 1 -P "$workers" \
    ffprobe -v error -show_format -show_streams -show_chapters -of json >/dev/null
  xargs_probe_s=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  start=$(date +%s.%N)
  find "$lib" -type f -print0 | OUT="$work/xargs" on_cores xargs -0 -n 1 -P "$workers" sh -c '
    b=$OUT/$(basename "$1"); set -- "$1" "$b"
    ffmpeg -hide_banner -loglevel error -threads 1 -ss 1.00 -i "$1" -threads 1 -ss 2.00 -i "$1" \
      -threads 1 -ss 3.00 -i "$1" -y -map 0:V:0 -frames:v 1 -vf scale=480:-2 -q:v 3 "$2-1.jpg" \
      -map 1:V:0 -frames:v 1 -vf scale=480:-2 -q:v 3 "$2-2.jpg" \
      -map 2:V:0 -frames:v 1 -vf scale=480:-2 -q:v 3 "$2-3.jpg"' sh
  xargs_preview_s=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  rm -rf "$work/xargs"
}

# ---- the server ------------------------------------------------------------------------------

# A fresh catalogue for the program $1 with its tools $2 (ffmpeg) and $3 (ffprobe); the defaults
# otherwise. The scan at start-up begins as soon as it runs.
launch() {
  local bin=$1 ffmpeg=${2:-ffmpeg} ffprobe=${3:-ffprobe}
  rm -rf "$work/data" && mkdir -p "$work/data"
  cat >"$work/config.toml" <<CONF
listen_address = "127.0.0.1:$ours_port"
database_path = "$work/data/library.db"
libraries = ["$lib"]
thumbnail_dir = "$work/data/thumbnails"
ffmpeg_path = "$ffmpeg"
ffprobe_path = "$ffprobe"
CONF
  (cd "$work" && exec taskset -c "$CORES" "$bin" -config "$work/config.toml" 2>"$work/server.log") &
  server_pid=$!
}

stop() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# "<p99 ms of /> <MB/s of whole-file streams>" on the running server, its clients on their own
# cores.
under_load() {
  local url="http://127.0.0.1:$ours_port" id p99 start mbs
  id=$(sqlite3 "file:$work/data/library.db?mode=ro" \
    "SELECT id FROM videos WHERE filename = 'Large Film (2020).mkv'")
  read -r _ _ p99 <<<"$(wrk_figures "$url/" 16 "$LOAD_SECONDS")"
  start=$(date +%s.%N)
  for _ in 1 2 3 4 5; do curl -fs -o /dev/null "$url/stream/$id"; done
  mbs=$(awk -v a="$start" -v b="$(date +%s.%N)" -v mb="$large_mb" 'BEGIN { printf "%.0f", 5 * mb / (b - a) }')
  echo "$p99 ms, $mbs MB/s"
}

# A timed first scan of program $1 (tools $2, $3): sets scan_figures to scan_watch.py's line and
# idle_figures to under_load's once the scan is over.
timed_scan() {
  launch "$@"
  scan_figures=$(python3 "$root/bench/scan_watch.py" "$work/data/library.db" "$total" \
    "$server_pid" "$TIMEOUT")
  wait_up "http://127.0.0.1:$ours_port/health"
  idle_figures=$(under_load)
  stop
}

# under_load's figures while a first scan of program $1 (tools $2, $3) runs, from its 200th row
# on (a tenth of the rows in a smaller library); "(scan over)" is added when it ended before the
# load did.
loaded_scan() {
  launch "$@"
  python3 "$root/bench/scan_watch.py" "$work/data/library.db" "$total" "$server_pid" \
    "$TIMEOUT" --rows $((total / 10 < 200 ? total / 10 : 200)) >/dev/null
  local figures
  figures=$(under_load)
  read -r rows previews <<<"$(sqlite3 "file:$work/data/library.db?mode=ro" \
    "SELECT COUNT(*), COUNT(NULLIF(thumbnail, '')) FROM videos" | tr '|' ' ')"
  stop
  ((previews >= total)) && figures="$figures (scan over)"
  echo "$figures"
}

wrapper() { # <name> <command before the tool> <tool>
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$2" "$3" >"$work/$1"
  chmod +x "$work/$1"
  echo "$work/$1"
}

echo "the tools alone, $workers at a time ..."
tools_alone
echo "the scan of $BASE ..."
timed_scan "$base_bin"
read -r b_rows b_previews b_rss b_tree b_pss b_tools <<<"$scan_figures"
b_idle=$idle_figures
echo "the scan of this tree ..."
timed_scan "$new_bin"
read -r n_rows n_previews n_rss n_tree n_pss n_tools <<<"$scan_figures"
n_idle=$idle_figures
# The same with its tools lifted back to the usual class (only root may do that): on a machine
# that is busy with other work the background class gives the scan only what is left over, and
# this row tells that apart from the scan's own speed.
lifted=
if [[ $(id -u) == 0 ]]; then
  echo "the scan of this tree, its tools in the usual class ..."
  timed_scan "$new_bin" "$(wrapper ffmpeg-o "chrt -o 0" ffmpeg)" "$(wrapper ffprobe-o "chrt -o 0" ffprobe)"
  lifted=$scan_figures
fi
echo "pages and streams during a scan ..."
b_load=$(loaded_scan "$base_bin")
n_load=$(loaded_scan "$new_bin")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
echo
echo "first scan of $total videos ($FILES small ones of ${#kinds[@]} kinds, one of $large_mb MB)," \
  "server and tools on cores $CORES, default settings:"
printf '  %-28s %10s %14s %12s %12s %12s %6s\n' "" "every row" "every preview" "server RSS" \
  "tree RSS" "tree PSS" "tools"
printf '  %-28s %9ss %13ss %9s MiB %8s MiB %8s MiB %6s\n' "this tree" "$n_rows" "$n_previews" \
  "$n_rss" "$n_tree" "$n_pss" "$n_tools"
printf '  %-28s %9ss %13ss %9s MiB %8s MiB %8s MiB %6s\n' "$BASE" "$b_rows" "$b_previews" \
  "$b_rss" "$b_tree" "$b_pss" "$b_tools"
if [[ -n $lifted ]]; then
  read -r l_rows l_previews l_rss l_tree l_pss l_tools <<<"$lifted"
  printf '  %-28s %9ss %13ss %9s MiB %8s MiB %8s MiB %6s\n' "this tree, tools not lowered" \
    "$l_rows" "$l_previews" "$l_rss" "$l_tree" "$l_pss" "$l_tools"
fi
printf '  %-28s %9ss %13ss\n' "xargs -P$workers, no catalogue" "$xargs_probe_s" \
  "$(awk -v a="$xargs_probe_s" -v b="$xargs_preview_s" 'BEGIN { printf "%.1f", a + b }')"
echo "  every row: $(ratio "$b_previews" "$n_rows")x sooner than $BASE's whole scan (target 4);" \
  "whole scan: $(ratio "$b_previews" "$n_previews")x faster (target 1.5);" \
  "rows / xargs ffprobe calls: $(ratio "$n_rows" "$xargs_probe_s") (target 1.2);" \
  "previews after the rows / xargs ffmpeg runs:" \
  "$(ratio "$(awk -v a="$n_previews" -v b="$n_rows" 'BEGIN { print a - b }')" "$xargs_preview_s")"
[[ -n $lifted ]] && echo "  tools not lowered: every row $(ratio "$b_previews" "$l_rows")x sooner;" \
  "whole scan $(ratio "$b_previews" "$l_previews")x faster; rows / xargs ffprobe calls:" \
  "$(ratio "$l_rows" "$xargs_probe_s")"
echo "/ p99 at 16 connections, whole-file streams of the large video (5 in a row):"
echo "  this tree: during the scan $n_load; after it $n_idle"
echo "  $BASE: during the scan $b_load; after it $b_idle"

if [[ ${COMPARE_PRIORITIES:-0} == 1 ]]; then
  echo "$BASE's scan with its tools in the background (/ p99, streams during the scan):"
  for how in "nice -n 19" "ionice -c 3" "chrt -i 0"; do
    echo "  $how: $(loaded_scan "$base_bin" "$(wrapper ffmpeg-w "$how" ffmpeg)" \
      "$(wrapper ffprobe-w "$how" ffprobe)")"
  done
  echo "  as started: $(loaded_scan "$base_bin")"
fi
