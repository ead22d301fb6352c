#!/usr/bin/env bash
# The seek previews of a generated 1080p H.264 file of a few minutes: the CPU seconds per hour of
# video of the server's own run (the ffmpeg it starts once idle, counted as the server's reaped
# children) beside the same ffmpeg command from the shell, and for information the same filter
# chain decoding every frame; then the size of the sheets per hour of video. With the load
# average.
#   bench/seek_previews_bench.sh [telvaro binary, default: the release build] [seconds of video]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/lib.sh"
bin=${1:+$(realpath "$1")}
seconds=${2:-240}
if [[ -z "$bin" ]]; then
  bench_build
  bin="$root/build/release/telvaro"
fi
bench_workspace
port=$ours_port

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/media"
# x264's defaults: a key frame at least every 250 frames (10 s at 25 frames a second), more at
# scene cuts.
ffmpeg -hide_banner -nostdin -loglevel error -f lavfi \
  -i "testsrc2=size=1920x1080:rate=25:duration=$seconds" -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p "$work/media/Film.mp4"
keys=$(ffprobe -v error -skip_frame nokey -select_streams v:0 -count_frames \
  -show_entries stream=nb_read_frames -of csv=p=0 "$work/media/Film.mp4")
echo "video: 1920x1080 H.264, $seconds s, $keys key frames"
cat >"$work/config.toml" <<CONF
listen_address = "127.0.0.1:$port"
database_path = "$work/library.db"
libraries = ["$work/media"]
thumbnail_dir = "$work/thumbnails"
scan_interval = "0s"
watch_libraries = false
CONF
# The catalogue and the preview images first, so that the server's only tool run is the seek
# previews'.
(cd "$work" && "$bin" -config "$work/config.toml" -scan 2>/dev/null)
id=$(sqlite3 "$work/library.db" "SELECT id FROM videos")

# CPU seconds (user + system) of the reaped children of process $1.
children_cpu() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($14 + $15) / tick }' "/proc/$1/stat"
}
# The reference: the command the server runs, from the shell (which also brings the file into
# the page cache for both).
filter="setpts=PTS-STARTPTS,fps=1/10:eof_action=pass,metadata=mode=add:key=seek:value=1,metadata=mode=print:file=$work/frames.txt,scale=240:-2,tile=10x10"
mkdir -p "$work/shell" "$work/full"
shell_cpu=$( { /usr/bin/time -f '%U %S' ffmpeg -hide_banner -nostdin -loglevel error -skip_frame nokey \
  -i "$work/media/Film.mp4" -map 0:v:0 -an -sn -dn -vf "$filter" -q:v 5 -f image2 \
  -start_number 1 "$work/shell/%d.jpg"; } 2>&1 | awk '{ print $1 + $2 }')
full_cpu=$( { /usr/bin/time -f '%U %S' ffmpeg -hide_banner -nostdin -loglevel error \
  -i "$work/media/Film.mp4" -map 0:v:0 -an -sn -dn -vf "$filter" -q:v 5 -f image2 \
  -start_number 1 "$work/full/%d.jpg"; } 2>&1 | awk '{ print $1 + $2 }')

start_server || { echo "the server did not come up:"; cat "$work/server.log"; exit 1; }
before=$(children_cpu "$server_pid")
start=$(date +%s.%N)
for _ in $(seq 1200); do
  curl -fs -o "$work/seek.vtt" "http://127.0.0.1:$port/api/videos/$id/seek.vtt" && break
  sleep 0.1
done
[[ -s "$work/seek.vtt" ]] || { echo "no seek previews within 2 minutes:"; cat "$work/server.log"; exit 1; }
ours_cpu=$(awk -v a="$before" -v b="$(children_cpu "$server_pid")" 'BEGIN { print b - a }')
wall=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')
set_dir=$(find "$work/thumbnails/seek" -mindepth 1 -maxdepth 1 -type d -name "$id.*")
bytes=$(cat "$set_dir"/*.jpg | wc -c)
sheets=$(find "$set_dir" -name '*.jpg' | wc -l)
cues=$(grep -c -- '-->' "$work/seek.vtt")

per_hour() { awk -v v="$1" -v s="$seconds" 'BEGIN { printf "%.1f", v * 3600 / s }'; }
echo "tiles: $cues in $sheets sheet(s); the server found them $(printf '%.1f' "$wall") s after its start (5 s of that its start-up delay)"
echo "CPU s per hour of video: ours $(per_hour "$ours_cpu")  shell, same command $(per_hour "$shell_cpu")  (every frame decoded: $(per_hour "$full_cpu"))"
awk -v o="$ours_cpu" -v s="$shell_cpu" 'BEGIN { if (s > 0) printf "ratio ours/shell: %.2f\n", o / s }'
echo "sheets per hour of video: $(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.0f KiB", b * 3600 / s / 1024 }')"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
