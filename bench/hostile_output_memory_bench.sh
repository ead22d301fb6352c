#!/usr/bin/env bash
# Peak resident memory of the server fed hostile output by the tools it runs and the online
# answers it reads, one case per fresh server, beside that server's own peak while idle (measured
# in the same run, before the case). The tools are scripts named by the ffprobe_path and
# ffmpeg_path settings; the AniDB answer comes from a fake server on loopback.
#   bench/hostile_output_memory_bench.sh [telvaro binary, default: the release build] [case...]
# Cases: report (a 16 MiB ffprobe report of small objects), report-1mib (1 MiB of them), tracks
# (100k subtitle tracks), tracks-1mib (as many tracks as fit in 1 MiB), stderr (200 MB on
# ffprobe's standard error, then /api/logs and /api/problems), quiet-many and stderr-many (a
# line or 1 MB of it for each of 1,000 files), ffmpeg (200 MB of output from a failing ffmpeg),
# nfo (an NFO of 1.3M elements read through POST /api/plugins/nfo/{id}/read), anidb (a 15 MiB
# AniDB answer), apply (anidb/apply with a 15 MiB title). Default: all of them.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/lib.sh"
bin=${1:+$(realpath "$1")}
if [[ -z "$bin" ]]; then
  bench_build
  bin="$root/build/release/telvaro"
fi
shift || true
bench_workspace

python3 - "$bin" "$work" "$@" <<'PY'
import http.client, http.server, json, os, shutil, signal, socket, subprocess, sys, threading, time

binary, work = sys.argv[1], sys.argv[2]
wanted = sys.argv[3:]
MiB = 1 << 20


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


# A stand-in for ffmpeg that writes a small file where the image or subtitle file goes.
FFMPEG_OK = 'for last in "$@"; do :; done\nprintf x > "$last"'


def peak_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")


started = []  # every server this run started, stopped at the end whatever happens


class Server:
    def __init__(self, folder, ffprobe, ffmpeg):
        started.append(self)
        self.folder = folder
        self.port = free_port()
        with open(f"{folder}/config.toml", "w") as f:
            f.write(f'listen_address = "127.0.0.1:{self.port}"\n'
                    f'database_path = "{folder}/library.db"\n'
                    f'libraries = ["{folder}/media"]\n'
                    f'thumbnail_dir = "{folder}/thumbnails"\n'
                    f'thumbnail_count = 1\n'
                    f'ffprobe_path = "{ffprobe}"\n'
                    f'ffmpeg_path = "{ffmpeg}"\n'
                    'scan_interval = "0s"\n')
        self.log = open(f"{folder}/server.stderr", "wb")
        self.proc = subprocess.Popen([binary, "-config", f"{folder}/config.toml"], cwd=folder,
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        for _ in range(200):
            try:
                if self.request("GET", "/health")[0] == 200:
                    return
            except OSError:
                time.sleep(0.05)
        raise SystemExit(f"the server did not come up: see {folder}/server.stderr")

    def request(self, method, path, body=None, headers=None, timeout=600):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
        except (BrokenPipeError, ConnectionResetError):
            pass  # a body over the route's limit is answered (413) and cut off while it is sent
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def scan(self):
        status, _ = self.request("POST", "/api/scan")
        while True:
            s = json.loads(self.request("GET", "/api/scan/status")[1])
            if not s["running"]:
                return s
            time.sleep(0.05)

    def sql(self, statement):
        subprocess.run(["sqlite3", f"{self.folder}/library.db"],
                       input=f"PRAGMA busy_timeout = 5000;\n{statement}\n", text=True,
                       check=True, stdout=subprocess.DEVNULL)

    def peak(self):
        return peak_mb(self.proc.pid)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def scan_case(folder, ffprobe_body, ffmpeg_body=FFMPEG_OK, after=None, files=1):
    def run():
        os.makedirs(f"{folder}/media")
        for i in range(files):
            with open(f"{folder}/media/Film{i if files > 1 else ''}.mkv", "wb") as f:
                f.write(b"\0" * 4096)
        server = Server(folder, script(f"{folder}/ffprobe", ffprobe_body),
                        script(f"{folder}/ffmpeg", ffmpeg_body))
        idle = server.peak()
        status = server.scan()
        note = f"scan: {status['updated']} updated, {status['errors']} errors"
        if after:
            note += "; " + after(server)
        return server, idle, note
    return run


def sizes(server):
    scanned = server.peak()
    logs = len(server.request("GET", "/api/logs")[1])
    after_logs = server.peak()
    problems = server.request("GET", "/api/problems")[1]
    files = [f"{server.folder}/data/logs/telvaro.log" + s for s in ("", ".1", ".2", ".3")]
    on_disk = sum(os.path.getsize(f) for f in files if os.path.exists(f))
    return (f"/api/logs {logs / 1e3:.1f} kB, /api/problems {len(problems) / 1e3:.1f} kB, "
            f"log files {on_disk / 1e3:.1f} kB; peak {scanned:.1f} MB after the scan, "
            f"{after_logs:.1f} MB after /api/logs")


def stored_tracks(server):
    out = subprocess.run(["sqlite3", f"{server.folder}/library.db",
                          "SELECT length(subtitle_json), json_array_length(subtitle_json) "
                          "FROM videos"], capture_output=True, text=True).stdout.strip()
    return f"subtitle_json (bytes|tracks) {out or 'none'}" + "; " + problem_text(server)


def problem_text(server):
    problems = json.loads(server.request("GET", "/api/problems")[1] or b"[]")
    if not problems:
        return "no problem listed"
    text = problems[0].get("error", "")
    return f"problem: {text[:90]!r}{'…' if len(text) > 90 else ''} ({len(text)} bytes)"


# SIZE bytes of "{}," inside the stream list.
def small_objects(size):
    return ('printf \'{"format":{"format_name":"matroska","duration":"60"},"streams":[\'\n'
            f'yes \'{{}},\' | tr -d \'\\n\' | head -c {(size - 80) // 3 * 3}\n'
            'printf \'{}]}\'')


def tracks_report(count):
    return ('printf \'{"format":{"format_name":"matroska","duration":"60"},"streams":[\'\n'
            f'seq 1 {count} | awk \'{{printf "%s{{\\"index\\":%d,\\"codec_type\\":\\"subtitle\\",'
            f'\\"codec_name\\":\\"subrip\\",\\"tags\\":{{\\"language\\":\\"eng\\"}}}}", '
            f'(NR>1?",":""), $1}}\'\n'
            'printf \']}\'')


# 200 MB of complaint lines on standard error, then a failure.
STDERR = "yes 'Error while decoding stream #0:0: Invalid data found when processing input' | " \
         "head -c 200000000 >&2\nexit 1"
# 1 MB of them, as each of a thousand files may give.
STDERR_MB = "yes 'Error while decoding stream #0:0: Invalid data found when processing input' | " \
            "head -c 1000000 >&2\nexit 1"
FFMPEG_LOUD = "yes '[h264 @ 0x55] error while decoding MB 12 34' | head -c 200000000\nexit 1"


def catalogue_case(folder, action):
    def run():
        os.makedirs(f"{folder}/media")
        server = Server(folder, "ffprobe", "ffmpeg")
        server.sql(f"INSERT INTO videos(path, filename, title, size, modified_at, added_at) "
                   f"VALUES ('{folder}/media/Film.mkv', 'Film.mkv', 'Film', 1, 1, 1);")
        idle = server.peak()
        return server, idle, action(server)
    return run


def nfo(server):
    with open(f"{server.folder}/media/Film.nfo", "w") as f:
        f.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<movie><title>Film</title>")
        f.write("<tag>t</tag>" * 1_300_000)
        f.write("</movie>\n")
    status, body = server.request("POST", "/api/plugins/nfo/1/read")
    return f"NFO {os.path.getsize(server.folder + '/media/Film.nfo') / MiB:.1f} MiB: HTTP {status} {body[:80]!r}"


class AniDB(http.server.BaseHTTPRequestHandler):
    answer = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(self.answer)))
        self.end_headers()
        try:
            self.wfile.write(self.answer)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server stops reading an answer longer than it takes

    def log_message(self, *args):
        pass


def anidb(server):
    tag = b'<tag id="1" weight="0"><name>t</name></tag>'
    head = (b'<?xml version="1.0" encoding="UTF-8"?>\n<anime id="1" restricted="false">'
            b'<type>TV Series</type><episodecount>1</episodecount><titles>'
            b'<title xml:lang="x-jat" type="main">Film</title></titles><tags>')
    tail = b"</tags></anime>\n"
    AniDB.answer = head + tag * ((15 * MiB - len(head) - len(tail)) // len(tag)) + tail
    fake = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AniDB)
    threading.Thread(target=fake.serve_forever, daemon=True).start()
    server.sql("INSERT INTO plugin_settings(plugin, key, value) VALUES "
               "('online-metadata', 'anidb_client', 'bench'), "
               "('online-metadata', 'anidb_clientver', '1'), "
               f"('online-metadata', 'anidb_api_base', 'http://127.0.0.1:{fake.server_port}');")
    status, body = server.request("GET", "/api/plugins/anidb/1")
    fake.shutdown()
    return f"answer {len(AniDB.answer) / MiB:.1f} MiB: HTTP {status}, reply {len(body) / 1e6:.2f} MB"


def apply(server):
    body = json.dumps({"video_id": 1, "result": {"id": 1, "title": "T" * (15 * MiB)}}).encode()
    status, reply = server.request("POST", "/api/plugins/anidb/apply", body,
                                   {"Content-Type": "application/json"})
    stored = subprocess.run(["sqlite3", f"{server.folder}/library.db",
                             "SELECT length(title) FROM videos"],
                            capture_output=True, text=True).stdout.strip()
    return f"body {len(body) / MiB:.1f} MiB: HTTP {status} {reply[:60]!r}, stored title {stored} bytes"


cases = {
    "report": ("ffprobe report of 16 MiB of small objects", lambda d: scan_case(d, small_objects(16 * MiB), after=problem_text)),
    "report-1mib": ("ffprobe report of 1 MiB of small objects", lambda d: scan_case(d, small_objects(MiB), after=problem_text)),
    "tracks": ("ffprobe report of 100k subtitle tracks", lambda d: scan_case(d, tracks_report(100_000), after=stored_tracks)),
    "tracks-1mib": ("ffprobe report of 11k subtitle tracks (1 MiB)", lambda d: scan_case(d, tracks_report(11_000), after=stored_tracks)),
    "stderr": ("200 MB on ffprobe's standard error", lambda d: scan_case(d, STDERR, after=sizes)),
    "quiet-many": ("a short complaint, 1,000 files", lambda d: scan_case(d, "echo bad >&2; exit 1", after=sizes, files=1000)),
    "stderr-many": ("1 MB on ffprobe's standard error, 1,000 files", lambda d: scan_case(d, STDERR_MB, after=sizes, files=1000)),
    "ffmpeg": ("200 MB of output from a failing ffmpeg", lambda d: scan_case(d, 'printf \'{"format":{"duration":"60"}}\'', FFMPEG_LOUD, after=sizes)),
    "nfo": ("NFO of 1.3M elements, nfo/{id}/read", lambda d: catalogue_case(d, nfo)),
    "anidb": ("15 MiB AniDB answer", lambda d: catalogue_case(d, anidb)),
    "apply": ("anidb/apply with a 15 MiB title", lambda d: catalogue_case(d, apply)),
}
print(f"{'case':<48} {'idle peak':>10} {'peak':>10}  notes")
try:
    for name, (title, make) in cases.items():
        if wanted and name not in wanted:
            continue
        folder = f"{work}/{name}"
        os.makedirs(folder)
        server, idle, note = make(folder)()
        peak = server.peak()
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)
        print(f"{title:<48} {idle:7.1f} MB {peak:7.1f} MB  {note}", flush=True)
finally:
    for server in started:
        if server.proc.poll() is None:
            server.proc.kill()
            server.proc.wait()
print("target: every peak under 60 MB")
PY
