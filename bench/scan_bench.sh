#!/bin/sh
# Scan benchmarks of the real program (a release build), each beside a reference measured in the
# same run:
#   initial  - a first scan of FILES small videos with 3 preview images each, against a shell
#              pipeline running the same ffprobe and ffmpeg commands with the same parallelism;
#   rescan   - a scan of UNCHANGED catalogued files that did not change (no tool may start),
#              against a bare `find -printf` walk of the same tree; wall time and peak memory;
#   moved    - a scan after every folder of those files was moved into a new folder (each row
#              follows its file by size and quick hash, no tool may start), beside the rescan.
#
# usage: bench/scan_bench.sh <telvaro binary> [FILES=500] [UNCHANGED=10000] [WORKERS=2]
# (FILES=0 runs only the rescan)
set -eu

BIN=$(readlink -f "$1")
FILES=${2:-500}
UNCHANGED=${3:-10000}
WORKERS=${4:-2}
WORK=$(mktemp -d /tmp/telvaro-scan-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
rate() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }

# A program that counts its runs in $WORK/<name>.runs and then runs the real one.
counting() {
  cat > "$WORK/$1" <<EOF
#!/bin/sh
echo >> '$WORK/$1.runs'
exec $1 "\$@"
EOF
  chmod +x "$WORK/$1"
  : > "$WORK/$1.runs"
}

config() {  # <file> <library folder or empty> <data folder>
  libs="[]"
  [ -n "$2" ] && libs="[\"$2\"]"
  cat > "$1" <<EOF
database_path = "$3/library.db"
libraries = $libs
thumbnail_dir = "$3/thumbnails"
thumbnail_width = 480
thumbnail_count = 3
scan_workers = $WORKERS
ffmpeg_path = "$WORK/ffmpeg"
ffprobe_path = "$WORK/ffprobe"
EOF
}

counting ffprobe
counting ffmpeg

# ---- initial scan ----------------------------------------------------------------------------

initial_scan() {
echo "making $FILES distinct 4-second videos ..."
mkdir -p "$WORK/src" "$WORK/a/lib"
i=0
for pattern in testsrc testsrc2 smptebars; do
  i=$((i + 1))
  ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "$pattern=duration=4:size=320x180:rate=25" \
    -f lavfi -i sine=duration=4 -c:v libx264 -preset ultrafast -c:a aac -shortest "$WORK/src/$i.mkv"
done
n=0
while [ $n -lt "$FILES" ]; do
  dir="$WORK/a/lib/Show $((n / 50))"
  mkdir -p "$dir"
  file="$dir/Show.S01E$(printf %03d $n).720p.mkv"
  cp "$WORK/src/$((n % 3 + 1)).mkv" "$file"
  printf '%016d' $n >> "$file"  # distinct bytes after the last cluster; the tools ignore them
  n=$((n + 1))
done

# The pipeline: the same commands per file (ffprobe, then one ffmpeg run for the stills at 1, 2
# and 3 seconds of a 4-second video), WORKERS files at a time.
pipeline() {
  rm -rf "$WORK/a/pipe" && mkdir -p "$WORK/a/pipe"
  start=$(now)
  find "$WORK/a/lib" -type f -name '*.mkv' -print0 | OUT="$WORK/a/pipe" xargs -0 -n 1 -P "$WORKERS" sh -c '
    ffprobe -v error -show_format -show_streams -show_chapters -of json "$1" > /dev/null
    b=$OUT/$(basename "$1" .mkv)
    ffmpeg -hide_banner -loglevel error -threads 1 -ss 1.00 -i "$1" -threads 1 -ss 2.00 -i "$1" \
      -threads 1 -ss 3.00 -i "$1" -y -map 0:V:0 -frames:v 1 -vf scale=480:-2 -q:v 3 "$b-1.jpg" \
      -map 1:V:0 -frames:v 1 -vf scale=480:-2 -q:v 3 "$b-2.jpg" \
      -map 2:V:0 -frames:v 1 -vf scale=480:-2 -q:v 3 "$b-3.jpg"' sh
  PIPE_S=$(elapsed "$start" "$(now)")
  PIPE_IMAGES=$(find "$WORK/a/pipe" -name '*.jpg' | wc -l)
}

ours() {
  rm -rf "$WORK/a/data" && mkdir -p "$WORK/a/data"
  config "$WORK/a/config.toml" "$WORK/a/lib" "$WORK/a/data"
  : > "$WORK/ffprobe.runs"
  : > "$WORK/ffmpeg.runs"
  start=$(now)
  (cd "$WORK/a" && "$BIN" -config config.toml -scan 2> "$WORK/a/scan.log")
  OURS_S=$(elapsed "$start" "$(now)")
  OURS_IMAGES=$(find "$WORK/a/data/thumbnails" -name '*.jpg' | wc -l)
  OURS_ROWS=$(sqlite3 "$WORK/a/data/library.db" 'SELECT COUNT(*) FROM videos')
  OURS_PROBES=$(wc -l < "$WORK/ffprobe.runs")
}

echo "initial scan, $WORKERS at a time ..."
pipeline
ours
echo "initial scan of $FILES files ($WORKERS workers):"
echo "  telvaro -scan : ${OURS_S} s, $(rate "$FILES" "$OURS_S") files/s" \
  "($OURS_ROWS rows, $OURS_PROBES probes, $OURS_IMAGES images)"
echo "  xargs pipeline: ${PIPE_S} s, $(rate "$FILES" "$PIPE_S") files/s ($PIPE_IMAGES images)"
echo "  ratio ours/pipeline (files/s): $(awk -v a="$OURS_S" -v b="$PIPE_S" 'BEGIN { printf "%.2f", b / a }')"
grep -o 'msg="scan complete".*' "$WORK/a/scan.log" | sed 's/^/  /'
rm -rf "$WORK/a"
}

[ "$FILES" -gt 0 ] && initial_scan

# ---- rescan of unchanged files ---------------------------------------------------------------

echo "making $UNCHANGED catalogued files ..."
mkdir -p "$WORK/b/data"
LIB="$WORK/b/lib"
awk -v lib="$LIB" -v n="$UNCHANGED" 'BEGIN {
  for (d = 0; d * 100 < n; d++) system("mkdir -p \"" lib "/Series " d "\"");
  for (i = 0; i < n; i++) {
    f = sprintf("%s/Series %d/Series.S%02dE%02d.1080p.[grp].mkv", lib, int(i / 100), int(i / 100) % 100, i % 100);
    printf "%d", i > f; close(f);
  }
}'
# The schema comes from the program itself (a scan of no library), the rows from the files' facts.
config "$WORK/b/config.toml" "" "$WORK/b/data"
(cd "$WORK/b" && "$BIN" -config config.toml -scan 2> /dev/null)
{
  echo "BEGIN;"
  find "$LIB" -type f -printf '%p\t%f\t%s\t%T@\n' | awk -F'\t' '{
    gsub(/'\''/, "'\'''\''", $1); gsub(/'\''/, "'\'''\''", $2);
    printf "INSERT INTO videos(path,filename,title,size,modified_at,added_at,thumbnail) VALUES('\''%s'\'','\''%s'\'','\''%s'\'',%d,%d,0,'\''%d.jpg'\'');\n", $1, $2, $2, $3, int($4), NR
  }'
  # The quick hash a scan stores: for files under 1 MiB the SHA-256 of the whole file.
  find "$LIB" -type f -exec sha256sum {} + | awk '{
    h = $1; p = substr($0, 67); gsub(/'\''/, "'\'''\''", p);
    printf "UPDATE videos SET hash='\''%s'\'' WHERE path='\''%s'\'';\n", h, p
  }'
  echo "COMMIT;"
} | sqlite3 "$WORK/b/data/library.db"
config "$WORK/b/config.toml" "$LIB" "$WORK/b/data"
: > "$WORK/ffprobe.runs"
: > "$WORK/ffmpeg.runs"

find "$LIB" -type f -printf '%p %s %T@\n' > /dev/null  # both measurements start warm
start=$(now)
find "$LIB" -type f -printf '%p %s %T@\n' > /dev/null
FIND_S=$(elapsed "$start" "$(now)")

# The rows were written without their parsed names: the first scan writes them (every row
# changes), the second finds nothing changed.
start=$(now)
(cd "$WORK/b" && /usr/bin/time -v "$BIN" -config config.toml -scan 2> "$WORK/b/scan.log")
FIRST_S=$(elapsed "$start" "$(now)")
FIRST_RSS_KB=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/b/scan.log")

start=$(now)
(cd "$WORK/b" && /usr/bin/time -v "$BIN" -config config.toml -scan 2> "$WORK/b/scan.log")
OURS_S=$(elapsed "$start" "$(now)")
RSS_KB=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/b/scan.log")
TOOLS=$(($(wc -l < "$WORK/ffprobe.runs") + $(wc -l < "$WORK/ffmpeg.runs")))

echo "rescan of $UNCHANGED files whose parsed names are all rewritten ($WORKERS workers):"
echo "  telvaro -scan : ${FIRST_S} s, peak RSS $((FIRST_RSS_KB / 1024)) MiB"
echo "rescan of $UNCHANGED unchanged files ($WORKERS workers):"
echo "  telvaro -scan : ${OURS_S} s, $(rate "$UNCHANGED" "$OURS_S") files/s," \
  "peak RSS $((RSS_KB / 1024)) MiB, tools started: $TOOLS"
echo "  find -printf  : ${FIND_S} s, $(rate "$UNCHANGED" "$FIND_S") files/s"
grep -o 'msg="scan complete".*' "$WORK/b/scan.log" | sed 's/^/  /'

# ---- rescan after every folder was moved -----------------------------------------------------

# The whole library sorted into a new folder: every file is at a new path, and each keeps its
# row (same size and quick hash), without a tool.
mkdir "$LIB/Moved"
for d in "$LIB"/Series*; do mv "$d" "$LIB/Moved/"; done
: > "$WORK/ffprobe.runs"
: > "$WORK/ffmpeg.runs"
start=$(now)
(cd "$WORK/b" && /usr/bin/time -v "$BIN" -config config.toml -scan 2> "$WORK/b/scan.log")
MOVED_S=$(elapsed "$start" "$(now)")
MOVED_RSS_KB=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/b/scan.log")
TOOLS=$(($(wc -l < "$WORK/ffprobe.runs") + $(wc -l < "$WORK/ffmpeg.runs")))
MOVES=$(grep -c 'msg="video moved"' "$WORK/b/scan.log" || true)
echo "rescan after all $UNCHANGED files moved to another folder ($WORKERS workers):"
echo "  telvaro -scan : ${MOVED_S} s, peak RSS $((MOVED_RSS_KB / 1024)) MiB, $MOVES rows moved," \
  "tools started: $TOOLS (beside the unchanged rescan above: ${OURS_S} s)"
grep -o 'msg="scan complete".*' "$WORK/b/scan.log" | sed 's/^/  /'
