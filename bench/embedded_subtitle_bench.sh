#!/usr/bin/env bash
# A text subtitle track inside a 2-hour Matroska file (sparse cues): the first request, which
# extracts it with ffmpeg, beside the same ffmpeg command run from the shell; then the cached
# request's server time (from the access log; target under 2 ms) beside the sidecar route
# converting an SRT file of the same cues, and its time at the client beside nginx serving the
# same WebVTT as a static file. All in the same run, with the load average.
#   bench/embedded_subtitle_bench.sh [telvaro binary, default: the release build] [requests]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/lib.sh"
bin=${1:+$(realpath "$1")}
requests=${2:-500}
if [[ -z "$bin" ]]; then
  bench_build
  bin="$root/build/release/telvaro"
fi
bench_workspace
port=$ours_port

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/media" "$work/www"
# 400 cues of two seconds each, one every 18 seconds through two hours.
python3 - >"$work/cues.srt" <<'PY'
def t(s):
    return f"{s // 3600:02}:{s // 60 % 60:02}:{s % 60:02},000"
for i in range(400):
    start = 5 + i * 18
    print(f"{i + 1}\r\n{t(start)} --> {t(start + 2)}\r\nZeile {i + 1}: Schöne Grüße aus Köln\r\n\r", end="\n")
PY
# A tiny picture at one frame per second, encoded once and copy-muxed with the cues.
ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i color=c=gray:s=64x36:r=1:d=7200 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/picture.mkv"
ffmpeg -hide_banner -nostdin -loglevel error -i "$work/picture.mkv" -i "$work/cues.srt" \
  -map 0 -map 1 -c copy -metadata:s:s:0 language=ger -metadata:s:s:0 title=Deutsch \
  "$work/media/Film.mkv"
cp "$work/cues.srt" "$work/media/Film.de.srt"
cat >"$work/config.toml" <<CONF
listen_address = "127.0.0.1:$port"
database_path = "$work/library.db"
libraries = ["$work/media"]
thumbnail_dir = "$work/thumbnails"
scan_interval = "0s"
watch_libraries = false
CONF
(cd "$work" && "$bin" -config "$work/config.toml" -scan 2>/dev/null)
id=$(sqlite3 "$work/library.db" "SELECT id FROM videos")
stream=$(ffprobe -v error -select_streams s -show_entries stream=index -of csv=p=0 "$work/media/Film.mkv")
start_server || { echo "the server did not come up:"; cat "$work/server.log"; exit 1; }

# The reference: the same extraction from the shell (which also brings the file into the page
# cache for both).
shell_s=$( { /usr/bin/time -f %e ffmpeg -hide_banner -nostdin -loglevel error \
  -i "$work/media/Film.mkv" -map "0:$stream" -f webvtt -y "$work/shell.vtt"; } 2>&1)
first_s=$(curl -fs -o "$work/www/track.vtt" -w '%{time_total}' \
  "http://127.0.0.1:$port/subtitles/$id/embedded/$stream")
cmp -s "$work/www/track.vtt" "$work/shell.vtt" || echo "note: the served track differs from the shell's"

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  types { text/vtt vtt; }
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
wait_up "http://127.0.0.1:$nginx_port/track.vtt"

python3 - "$port" "$nginx_port" "$id" "$stream" "$requests" "$work/server.log" "$first_s" "$shell_s" \
  "$(stat -c %s "$work/media/Film.mkv")" "$(stat -c %s "$work/www/track.vtt")" <<'PY'
import http.client, re, statistics, sys, time
port, nginx_port, vid, stream, n = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
log, first_s, shell_s, file_size, vtt_size = sys.argv[6], float(sys.argv[7]), float(sys.argv[8]), int(sys.argv[9]), int(sys.argv[10])

def client_ms(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    times = []
    for _ in range(n):
        t = time.perf_counter()
        conn.request("GET", path)
        r = conn.getresponse()
        r.read()
        assert r.status == 200, (path, r.status)
        times.append((time.perf_counter() - t) * 1000)
    conn.close()
    return times

embedded = f"/subtitles/{vid}/embedded/{stream}"
sidecar = f"/subtitles/{vid}/0"
ours = client_ms(port, embedded)
client_ms(port, sidecar)
nginx = client_ms(nginx_port, "/track.vtt")

unit = {"ns": 1e-6, "µs": 1e-3, "us": 1e-3, "ms": 1.0, "s": 1000.0}
def server_ms(path):
    out = []
    for line in open(log, encoding="utf-8"):
        m = re.search(r'msg=http method=GET path=(\S+) status=200 duration=([0-9.]+)(ns|µs|us|ms|s)\b', line)
        if m and m.group(1) == path:
            out.append(float(m.group(2)) * unit[m.group(3)])
    return out

def p(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]

emb = server_ms(embedded)
first_server = emb[0]
cached = emb[1:]
side = server_ms(sidecar)
print(f"file: 2 h Matroska, 64x36 at 1 fps, 400 SubRip cues; {file_size / 1e6:.1f} MB; track {vtt_size} bytes of WebVTT")
print(f"first request (extraction): ours {first_s:.2f} s at the client, {first_server / 1000:.2f} s server time"
      f" | reference: the same ffmpeg command from the shell {shell_s:.2f} s")
print(f"cached request, server time over {len(cached)}: ours median {statistics.median(cached):.3f} ms,"
      f" p99 {p(cached, 0.99):.3f} ms (target under 2 ms)"
      f" | reference: sidecar route converting the same cues median {statistics.median(side):.3f} ms,"
      f" p99 {p(side, 0.99):.3f} ms")
print(f"cached request at the client (kept-alive): ours median {statistics.median(ours):.3f} ms,"
      f" p99 {p(ours, 0.99):.3f} ms | reference: nginx static file of the same WebVTT median"
      f" {statistics.median(nginx):.3f} ms, p99 {p(nginx, 0.99):.3f} ms")
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
