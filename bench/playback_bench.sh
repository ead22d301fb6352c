#!/usr/bin/env bash
# Playback of files a browser cannot play as they are, through HLS made by the server's ffmpeg,
# beside direct play of a file, all in the same run, with the load average:
# - the time from the first request of a player (playlist, init segment, first segment) to the
#   first segment's last byte, for a remux and an audio conversion, beside the time to the first
#   bytes of the file itself (/stream); the same for a seek to 80 % of the video (the segment
#   there, with ffmpeg started anew), beside a range at 80 % of the file (medians of `rounds`);
# - the CPU seconds per minute of video of a whole remux and a whole audio conversion (the
#   server's ffmpeg and the server's own cutting and sending), beside the same ffmpeg command
#   run from the shell;
# - the peak resident memory of the server with two conversions and 16 direct streams running,
#   and that of the ffmpeg children apart.
#   bench/playback_bench.sh [telvaro binary, default: the release build] [minutes] [rounds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/lib.sh"
bin=${1:+$(realpath "$1")}
minutes=${2:-10}
rounds=${3:-5}
if [[ -z "$bin" ]]; then
  bench_build
  bin="$root/build/release/telvaro"
fi
bench_workspace
port=$ours_port

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/media"
seconds=$((minutes * 60))
# 720p H.264 with B-frames and a key frame every two seconds, as a web release has it: once with
# AC-3 5.1 (an audio conversion for a browser) and once with AAC (a remux out of Matroska).
ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i "testsrc2=size=1280x720:rate=25" \
  -f lavfi -i "sine=f=440:sample_rate=48000" -t "$seconds" -map 0:v -map 1:a \
  -c:v libx264 -preset veryfast -g 50 -b:v 3M -c:a ac3 -ac 6 -b:a 448k "$work/media/ac3.mkv"
ffmpeg -hide_banner -nostdin -loglevel error -i "$work/media/ac3.mkv" -map 0 -c:v copy \
  -c:a aac -ac 2 "$work/media/aac.mkv"
cat >"$work/config.toml" <<CONF
listen_address = "127.0.0.1:$port"
database_path = "$work/library.db"
libraries = ["$work/media"]
thumbnail_dir = "$work/thumbnails"
conversion_dir = "$work/conversions"
conversion_idle = "2s"
scan_interval = "0s"
watch_libraries = false
CONF
(cd "$work" && "$bin" -config "$work/config.toml" -scan 2>/dev/null)
start_server || { echo "the server did not come up:"; cat "$work/server.log"; exit 1; }
cat "$work/media/"*.mkv >/dev/null  # both in the page cache, for every party alike

python3 - "$port" "$work" "$server_pid" "$rounds" "$seconds" <<'PY'
import http.client, json, os, re, sqlite3, statistics, subprocess, sys, threading, time

port, work, pid, rounds, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
db = sqlite3.connect(f"{work}/library.db")
ids = {name: i for i, name in db.execute("SELECT id, filename FROM videos")}
ac3, aac = ids["ac3.mkv"], ids["aac.mkv"]
size = os.path.getsize(f"{work}/media/ac3.mkv")

def get(conn, path, headers=None, first_bytes=False):
    conn.request("GET", path, headers=headers or {})
    r = conn.getresponse()
    if first_bytes:
        r.read(65536)
        conn.close()
        return r.status, b""
    body = r.read()
    return r.status, body

def conn():
    return http.client.HTTPConnection("127.0.0.1", port, timeout=120)

def wait_idle():
    # The previous conversion ends after conversion_idle; a round starts on a fresh one.
    deadline = time.time() + 60
    while time.time() < deadline:
        if not os.path.isdir(f"{work}/conversions"):
            return
        if not [d for d in os.listdir(f"{work}/conversions") if os.path.isdir(f"{work}/conversions/{d}")]:
            return
        time.sleep(0.1)

def playlist_starts(c, base):
    status, body = get(c, base + "index.m3u8")
    assert status == 200, body
    lengths = [float(x) for x in re.findall(rb"#EXTINF:([0-9.]+),", body)]
    return lengths

def start_and_seek(base):
    wait_idle()
    c = conn()
    t0 = time.perf_counter()
    lengths = playlist_starts(c, base)
    assert get(c, base + "init.mp4")[0] == 200
    assert get(c, base + "0.m4s")[0] == 200
    first = time.perf_counter() - t0
    far = int(len(lengths) * 0.8)
    t0 = time.perf_counter()
    assert get(c, base + f"{far}.m4s")[0] == 200
    seek = time.perf_counter() - t0
    return first, seek

def direct(range_at):
    c = conn()
    t0 = time.perf_counter()
    headers = {"Range": f"bytes={range_at}-"} if range_at else {}
    status, _ = get(c, f"/stream/{ac3}", headers, first_bytes=True)
    assert status in (200, 206)
    return time.perf_counter() - t0

results = {}
for mode, vid, audio in (("remux", aac, 1), ("audio", ac3, 1)):
    firsts, seeks = [], []
    for _ in range(rounds):
        f, s = start_and_seek(f"/hls/{vid}/{mode}/{audio}/")
        firsts.append(f)
        seeks.append(s)
    results[mode] = (statistics.median(firsts), statistics.median(seeks))
d_first = statistics.median(direct(0) for _ in range(rounds))
d_seek = statistics.median(direct(int(size * 0.8)) for _ in range(rounds))

print(f"{'measure':52} {'telvaro':>10} {'reference':>10} {'ratio':>7}")
# The key frames, read once per file on its first playlist: the packets' flags (what the server
# runs, from its log) beside asking ffprobe for the key frames themselves.
logged = re.findall(r'msg="key frames read" video_id=(\d+) key_frames=\d+ duration=([0-9.]+)(ms|s|µs)',
                    open(f"{work}/server.log", encoding="utf-8").read())
unit = {"ms": 1, "s": 1000, "µs": 0.001}
read_ms = [float(v) * unit[u] for i, v, u in logged if int(i) == ac3][0]
t0 = time.perf_counter()
subprocess.run(["ffprobe", "-v", "error", "-skip_frame", "nokey", "-select_streams", "v:0",
                "-show_entries", "frame=pts_time", "-of", "csv=p=0", f"{work}/media/ac3.mkv"],
               capture_output=True, check=True)
frames_ms = (time.perf_counter() - t0) * 1000
print(f"{'ms to read the key frames (ref: decoding key frames)':52} {read_ms:10.1f} {frames_ms:10.1f} {read_ms/frames_ms:7.2f}")
for mode in ("remux", "audio"):
    f, s = results[mode]
    print(f"{'ms to init + first segment, ' + mode + ' (ref: direct)':52} {f*1000:10.1f} {d_first*1000:10.1f} {f/d_first:7.1f}")
    print(f"{'ms to the segment at 80 %, ' + mode + ' (ref: direct)':52} {s*1000:10.1f} {d_seek*1000:10.1f} {s/d_seek:7.1f}")

# CPU per minute of video: the whole conversion through the server (its reaped ffmpeg children
# and its own threads), beside the same ffmpeg command from the shell.
def cpu_of(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    tck = os.sysconf("SC_CLK_TCK")
    own = (int(fields[11]) + int(fields[12])) / tck
    children = (int(fields[13]) + int(fields[14])) / tck
    return own, children

def whole(base):
    wait_idle()
    c = conn()
    lengths = playlist_starts(c, base)
    assert get(c, base + "init.mp4")[0] == 200
    for n in range(len(lengths)):
        assert get(c, base + f"{n}.m4s")[0] == 200
    wait_idle()  # the run is reaped once its conversion ends

def shell(args):
    t = subprocess.run(["/usr/bin/time", "-f", "%U %S", "ffmpeg"] + args, capture_output=True, text=True)
    u, s = t.stderr.strip().splitlines()[-1].split()
    return float(u) + float(s)

mp4 = ["-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof+frag_discont",
       "-use_editlist", "0", "-avoid_negative_ts", "make_non_negative", "-y", f"{work}/shell.mp4"]
common = ["-nostdin", "-hide_banner", "-v", "error", "-nostats", "-copyts", "-start_at_zero"]
maps = ["-map", "0:v:0", "-map", "0:1", "-sn", "-dn", "-map_metadata", "-1", "-map_chapters", "-1"]
shell_cmds = {
    "remux": common + ["-i", f"{work}/media/aac.mkv"] + maps + ["-c:v", "copy", "-c:a", "copy",
             "-bsf:a", "aac_adtstoasc"] + [a.replace("+frag_discont", "+delay_moov+frag_discont") for a in mp4],
    "audio": common + ["-i", f"{work}/media/ac3.mkv"] + maps + ["-c:v", "copy", "-c:a", "aac", "-ac", "2",
             "-b:a", "160k"] + mp4,
}
minutes = seconds / 60
for mode, vid in (("remux", aac), ("audio", ac3)):
    wait_idle()  # what ran before is reaped (and counted) before the count starts
    own0, kids0 = cpu_of(pid)
    whole(f"/hls/{vid}/{mode}/1/")
    own1, kids1 = cpu_of(pid)
    ours = (own1 - own0 + kids1 - kids0) / minutes
    ref = shell(shell_cmds[mode]) / minutes
    print(f"{'CPU s per minute of video, ' + mode + ' (ref: shell)':52} {ours:10.3f} {ref:10.3f} {ours/ref if ref else 0:7.2f}")
    print(f"{'  of which the server itself':52} {(own1-own0)/minutes:10.3f}")

# Two conversions being watched and 16 direct streams at once: the server's peak memory.
stop = threading.Event()
def watch(base):
    c = conn()
    lengths = playlist_starts(c, base)
    get(c, base + "init.mp4")
    n = 0
    while not stop.is_set() and n < len(lengths):
        get(c, base + f"{n}.m4s")
        n += 1
def stream():
    c = conn()
    c.request("GET", f"/stream/{ac3}")
    r = c.getresponse()
    while not stop.is_set() and r.read(65536):
        time.sleep(0.01)
wait_idle()
threads = [threading.Thread(target=watch, args=(f"/hls/{aac}/remux/1/",)),
           threading.Thread(target=watch, args=(f"/hls/{ac3}/audio/1/",))]
threads += [threading.Thread(target=stream) for _ in range(16)]
for t in threads:
    t.start()
ffmpeg_peak = 0
for _ in range(50):
    time.sleep(0.1)
    kids = subprocess.run(["pgrep", "-P", str(pid), "ffmpeg"], capture_output=True, text=True).stdout.split()
    rss = 0
    for k in kids:
        try:
            rss += int(re.search(r"VmRSS:\s+(\d+)", open(f"/proc/{k}/status").read()).group(1))
        except (OSError, AttributeError):
            pass
    ffmpeg_peak = max(ffmpeg_peak, rss)
hwm = int(re.search(r"VmHWM:\s+(\d+)", open(f"/proc/{pid}/status").read()).group(1))
stop.set()
for t in threads:
    t.join()
print(f"{'peak RSS of the server, 2 conversions + 16 streams (MiB)':52} {hwm/1024:10.1f}")
print(f"{'  its ffmpeg children together (MiB)':52} {ffmpeg_peak/1024:10.1f}")
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
# The server's log, for a closer look: KEEP_LOG=path.
if [[ -n "${KEEP_LOG:-}" ]]; then cp "$work/server.log" "$KEEP_LOG"; fi
