#!/bin/bash
# A first scan through the media helper beside the same scan through ffprobe and ffmpeg and
# beside miniDLNA's first index of the same folder, all on the same two processors:
#   rows     - the time until every file has its row (the catalogue's first phase), as files/s;
#              miniDLNA's index (it makes no previews) until its log says the folder is done;
#   whole    - the whole scan with 3 preview images per video, helper beside programs;
#   memory   - the peak RSS of each helper process and of the server in both runs.
# Targets: rows >= 100 files/s and within 2x of miniDLNA; whole scan >= 4x faster than the
# programs; helper peak RSS < 60 MB; the server's peak RSS as with the programs.
#
# usage: bench/media_helper_bench.sh [FILES=2000] [WORKERS=2] [CPUS=0,1]
# Builds the release preset; installs Debian's minidlna when it is missing. miniDLNA runs in a
# network namespace of its own (no network but its loopback), its database in the work folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
FILES=${1:-2000}
WORKERS=${2:-2}
CPUS=${3:-0,1}
# The samplers run beside, on a processor of their own where there is one.
SAMPLER_CPU=$(($(nproc) > 2 ? 2 : 0))

cmake -S "$root" --preset release >/dev/null
cmake --build "$root/build/release" -j4 --target telvaro telvaro-media >/dev/null
BIN=$root/build/release/telvaro
HELPER_DIR=$(dirname "$(find "$root/build/release" -name telvaro-media -type f -perm -u+x | head -1)")
if ! command -v minidlnad >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y minidlna >/dev/null
fi

WORK=$(mktemp -d /tmp/telvaro-media-bench.XXXXXX)
cleanup() {
  [[ -n "${dlna_pid:-}" ]] && kill "$dlna_pid" 2>/dev/null || true
  [[ -n "${sampler_pid:-}" ]] && kill "$sampler_pid" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# ---- the library -----------------------------------------------------------------------------

echo "making $FILES 4-second videos of six kinds ..."
mkdir -p "$WORK/src" "$WORK/lib"
make_kind() {  # <file> <video codec> <audio codec> [extra]
  local out=$1 vcodec=$2 acodec=$3
  shift 3
  ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "testsrc2=duration=4:size=320x180:rate=25" \
    -f lavfi -i "sine=duration=4" -c:v "$vcodec" -g 25 -c:a "$acodec" "$@" -shortest "$out"
}
make_kind "$WORK/src/0.mkv" libx264 aac -preset ultrafast
make_kind "$WORK/src/1.mp4" libx264 aac -preset ultrafast
make_kind "$WORK/src/2.webm" libvpx libvorbis -deadline realtime -cpu-used 8
make_kind "$WORK/src/3.mov" libx264 aac -preset ultrafast
make_kind "$WORK/src/4.ts" libx264 aac -preset ultrafast
make_kind "$WORK/src/5.avi" mpeg4 libmp3lame
exts=(mkv mp4 webm mov ts avi)
for ((n = 0; n < FILES; n++)); do
  dir="$WORK/lib/Show $((n / 50))"
  [[ -d "$dir" ]] || mkdir -p "$dir"
  k=$((n % 6))
  cp "$WORK/src/$k.${exts[$k]}" "$dir/Show.S01E$(printf %04d "$n").${exts[$k]}"
done
cat "$WORK"/lib/*/* >/dev/null  # every run starts with the files in the page cache

# ---- miniDLNA ----------------------------------------------------------------------------------

dlna() {
  rm -rf "$WORK/dlna" && mkdir -p "$WORK/dlna"
  cat >"$WORK/dlna/minidlna.conf" <<EOF
media_dir=V,$WORK/lib
db_dir=$WORK/dlna
log_dir=$WORK/dlna
port=8200
inotify=no
friendly_name=bench
EOF
  local start
  start=$(now)
  taskset -c "$CPUS" unshare -n sh -c 'ip link set lo up; exec minidlnad -S -f "$1"' sh \
    "$WORK/dlna/minidlna.conf" >"$WORK/dlna/out.log" 2>&1 &
  dlna_pid=$!
  until grep -q "finished (" "$WORK/dlna/out.log" "$WORK/dlna/minidlna.log" 2>/dev/null; do
    kill -0 "$dlna_pid" 2>/dev/null || { echo "minidlna ended:"; cat "$WORK/dlna/out.log"; exit 1; }
    sleep 0.02
  done
  DLNA_S=$(elapsed "$start" "$(now)")
  DLNA_FILES=$(grep -ho 'finished ([0-9]* files)' "$WORK/dlna/out.log" "$WORK/dlna/minidlna.log" \
    2>/dev/null | head -1 | tr -dc 0-9)
  kill "$dlna_pid" && wait "$dlna_pid" 2>/dev/null || true
  dlna_pid=
}

# ---- our scans -------------------------------------------------------------------------------

# Polls the catalogue until every file has its row (the time goes to $1.rows) and keeps the
# peak RSS of the server (pid $4, to $1.server) and the largest of its helper processes (to
# $1.helper), in kB, until the scan ends.
sample() {
  local out=$1 db=$2 start=$3 server=$4 rows_done=0 peak=0 own=0 pid kb
  while kill -0 "$server" 2>/dev/null; do
    if ((rows_done == 0)) && [[ -f "$db" ]]; then
      if [[ $(sqlite3 "$db" 'PRAGMA busy_timeout=1000; SELECT COUNT(*) FROM videos' 2>/dev/null | tail -1) -ge $FILES ]]; then
        elapsed "$start" "$(now)" >"$out.rows"
        rows_done=1
      fi
    fi
    kb=$(awk '/^VmHWM/ { print $2 }' "/proc/$server/status" 2>/dev/null || echo 0)
    ((kb > own)) && own=$kb && echo "$own" >"$out.server"
    for pid in $(pgrep -P "$server" -x telvaro-media || true); do
      kb=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
      ((kb > peak)) && peak=$kb && echo "$peak" >"$out.helper"
    done
    sleep 0.05
  done
}

ours() {  # <media_tools> -> SCAN_S ROWS_S HELPER_KB SERVER_KB ROWS IMAGES
  local tools=$1 data="$WORK/$1"
  rm -rf "$data" && mkdir -p "$data"
  cat >"$data/config.toml" <<EOF
database_path = "$data/library.db"
libraries = ["$WORK/lib"]
thumbnail_dir = "$data/thumbnails"
thumbnail_width = 480
thumbnail_count = 3
scan_workers = $WORKERS
media_tools = "$tools"
EOF
  echo 0 >"$data/sample.helper"
  echo 0 >"$data/sample.server"
  local start server
  start=$(now)
  (cd "$data" && PATH="$HELPER_DIR:$PATH" exec taskset -c "$CPUS" "$BIN" -config config.toml \
    -scan 2>"$data/scan.log") &
  server=$!
  taskset -c "$SAMPLER_CPU" bash -c "$(declare -f sample now elapsed); FILES=$FILES; sample '$data/sample' '$data/library.db' '$start' '$server'" &
  sampler_pid=$!
  wait "$server"
  SCAN_S=$(elapsed "$start" "$(now)")
  wait "$sampler_pid" 2>/dev/null || true
  sampler_pid=
  ROWS_S=$(cat "$data/sample.rows" 2>/dev/null || echo "$SCAN_S")
  HELPER_KB=$(cat "$data/sample.helper")
  SERVER_KB=$(cat "$data/sample.server")
  ROWS=$(sqlite3 "$data/library.db" 'SELECT COUNT(*) FROM videos')
  IMAGES=$(find "$data/thumbnails" -name '*.jpg' | wc -l)
  if grep -q 'media helper unavailable' "$data/scan.log"; then
    echo "  (the helper was not used: $(grep -o 'media helper unavailable.*' "$data/scan.log" | head -1))"
  fi
}

echo "miniDLNA's first index ..."
dlna
echo "a first scan through the media helper ..."
ours helper
H_SCAN=$SCAN_S H_ROWS=$ROWS_S H_HELPER=$HELPER_KB H_SERVER=$SERVER_KB H_N=$ROWS H_IMG=$IMAGES
echo "a first scan through ffprobe and ffmpeg ..."
ours programs
P_SCAN=$SCAN_S P_ROWS=$ROWS_S P_SERVER=$SERVER_KB P_N=$ROWS P_IMG=$IMAGES

echo
echo "first scan of $FILES videos, $WORKERS workers, processors $CPUS:"
echo "every row (phase one):"
echo "  helper   : ${H_ROWS} s, $(rate "$FILES" "$H_ROWS") files/s ($H_N rows)"
echo "  programs : ${P_ROWS} s, $(rate "$FILES" "$P_ROWS") files/s ($P_N rows)"
echo "  miniDLNA : ${DLNA_S} s, $(rate "${DLNA_FILES:-$FILES}" "$DLNA_S") files/s (the ${DLNA_FILES:-?} files it indexes of the $FILES, no previews)"
echo "  helper/miniDLNA time: $(ratio "$H_ROWS" "$DLNA_S")x (target <= 2); helper files/s target >= 100"
echo "whole scan with 3 previews:"
echo "  helper   : ${H_SCAN} s, $(rate "$FILES" "$H_SCAN") files/s ($H_IMG images)"
echo "  programs : ${P_SCAN} s, $(rate "$FILES" "$P_SCAN") files/s ($P_IMG images)"
echo "  programs/helper time: $(ratio "$P_SCAN" "$H_SCAN")x (target >= 4)"
echo "peak RSS:"
echo "  helper process : $((H_HELPER / 1024)) MiB (target < 60)"
echo "  server, helper : $((H_SERVER / 1024)) MiB"
echo "  server, programs: $((P_SERVER / 1024)) MiB"
