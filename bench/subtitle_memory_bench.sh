#!/usr/bin/env bash
# Peak memory and time of the server converting a 200 MB Windows-1252 SRT sidecar to WebVTT for
# one request. The references, measured in the same run: the idle server's peak, and iconv
# converting the same file from Windows-1252 to UTF-8.
#   bench/subtitle_memory_bench.sh [telvaro binary, default: the release build]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/lib.sh"
bin=${1:+$(realpath "$1")}
if [[ -z "$bin" ]]; then
  bench_build
  bin="$root/build/release/telvaro"
fi
bench_workspace
port=$ours_port

mkdir -p "$work/media"
head -c 100000 /dev/zero >"$work/media/Film.mp4"
python3 - "$work/media/Film.de.srt" <<'PY'
import sys
cues = "".join(f"{i}\r\n00:{i // 60 % 60:02}:{i % 60:02},000 --> 00:{i // 60 % 60:02}:{i % 60:02},500\r\n"
               f"Schöne Grüße, Zeile {i}\r\n\r\n" for i in range(10000)).encode("cp1252")
with open(sys.argv[1], "wb") as f:
    while f.tell() < 200_000_000:
        f.write(cues)
PY
cat >"$work/config.toml" <<CONF
listen_address = "127.0.0.1:$port"
database_path = "$work/library.db"
libraries = []
thumbnail_dir = "$work/thumbnails"
scan_interval = "0s"
CONF

start_server || { echo "the server did not come up:"; cat "$work/server.log"; exit 1; }
sqlite3 "$work/library.db" "PRAGMA busy_timeout = 5000; INSERT INTO videos(path, filename, title, size, modified_at, added_at, duration, container) VALUES ('$work/media/Film.mp4', 'Film.mp4', 'Film', 100000, 1, 1, 60, 'mov');" >/dev/null
curl -fs "http://127.0.0.1:$port/" >/dev/null

python3 - "$port" "$server_pid" "$work/media/Film.de.srt" <<'PY'
import socket, subprocess, sys, time
port, pid, srt = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def peak_mb():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
idle = peak_mb()

start = time.time()
with open("/dev/null", "wb") as sink:
    subprocess.run(["iconv", "-f", "CP1252", "-t", "UTF-8", srt], stdout=sink, check=True)
iconv = time.time() - start

start = time.time()
s = socket.create_connection(("127.0.0.1", port))
s.sendall(f"GET /subtitles/1/0 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
got = 0
head = b""
while True:
    b = s.recv(1 << 20)
    if not b: break
    if got == 0: head = b[:12]
    got += len(b)
took = time.time() - start
print(f"reference: idle server peak RSS {idle:.1f} MB; iconv CP1252 -> UTF-8 of the same file {iconv:.2f} s")
print(f"ours: {head.decode(errors='replace').strip()} reply of {got / 1e6:.0f} MB in {took:.2f} s (two passes over the file);"
      f" peak RSS {peak_mb():.1f} MB (target: under 40 MB)")
PY
