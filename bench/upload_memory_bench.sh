#!/usr/bin/env bash
# Peak memory of the server under hostile load: 40 poster uploads of 12 MiB at once, then a
# 400 MB WebVTT sidecar fetched whole. The reference is the same process's peak when idle and
# the volume the load moves, measured in the same run.
#   bench/upload_memory_bench.sh [telvaro binary, default: the release build]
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
python3 - "$work/media/Film.de.vtt" <<'PY'
import sys
cue = "".join(f"{i}\n00:00:{i % 60:02}.000 --> 00:00:{i % 60:02}.500\nEine Zeile Untertitel {i}\n\n" for i in range(10000))
with open(sys.argv[1], "w") as f:
    f.write("WEBVTT\n\n")
    while f.tell() < 400_000_000:
        f.write(cue)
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

python3 - "$port" "$server_pid" <<'PY'
import socket, sys, threading, time
port, pid = int(sys.argv[1]), sys.argv[2]
def peak_mb():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
idle = peak_mb()

body_size = 12 * 1024 * 1024
head = (b"--b\r\nContent-Disposition: form-data; name=\"poster\"; filename=\"p.jpg\"\r\n"
        b"Content-Type: image/jpeg\r\n\r\n\xff\xd8\xff\xe0")
tail = b"\r\n--b--\r\n"
filler = b"\0" * (body_size - len(head) - len(tail))
chunk = 256 * 1024
statuses = []
def upload():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"POST /api/videos/1/poster HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
              f"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: {body_size}\r\n\r\n".encode())
    s.sendall(head)
    view = memoryview(filler)
    for i in range(0, len(filler), chunk):
        s.sendall(view[i:i + chunk])
    s.sendall(tail)
    reply = s.recv(4096)
    statuses.append(reply.split(b" ")[1].decode() if reply else "closed")
    s.close()
start = time.time()
threads = [threading.Thread(target=upload) for _ in range(40)]
for t in threads: t.start()
for t in threads: t.join()
uploads = peak_mb()
took = time.time() - start

s = socket.create_connection(("127.0.0.1", port))
s.sendall(f"GET /subtitles/1/0 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
got = 0
while True:
    b = s.recv(1 << 20)
    if not b: break
    got += len(b)
vtt = peak_mb()
codes = {c: statuses.count(c) for c in set(statuses)}
print(f"reference: idle server peak RSS {idle:.1f} MB; the uploads move {40 * body_size / 2**20:.0f} MiB, the subtitle {got / 1e6:.0f} MB")
print(f"ours: peak RSS after 40 concurrent 12 MiB poster uploads {uploads:.1f} MB (replies {codes}, {took:.1f} s)")
print(f"ours: peak RSS after the 400 MB .vtt as well {vtt:.1f} MB (target: under 60 MB)")
PY
