# What the shell benchmarks share. Each sets `root` (the repository) and sources this file.

# Installs what the benchmarks need and builds TARGET (default telvaro) in the release preset.
bench_build() {
  "$root/scripts/setup.sh" --bench >/dev/null
  cmake -S "$root" --preset release >/dev/null
  cmake --build "$root/build/release" --target "${1:-telvaro}" >/dev/null
}

# Sets `work`, a fresh folder nginx's workers (another user) can read, and `ours_port` and
# `nginx_port`, two free loopback ports, so that another server running on this machine is never
# measured instead. On exit the server in `server_pid` and nginx are stopped and `work` removed.
bench_workspace() {
  work=$(mktemp -d)
  chmod 755 "$work"
  ours_port=$(free_port)
  nginx_port=$(free_port)
  trap bench_cleanup EXIT
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

bench_cleanup() {
  if [[ -n "${server_pid:-}" ]]; then kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true; fi
  if [[ -f "$work/nginx.pid" ]]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}

# Waits up to ten seconds for URL to answer with success.
wait_up() {
  for _ in $(seq 100); do curl -fs "$1" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# Starts the program (`bin`) on "$work/config.toml", which listens on `ours_port`, as
# `server_pid`, and waits for its answer.
start_server() {
  (cd "$work" && exec "$bin" -config "$work/config.toml" 2>"$work/server.log") &
  server_pid=$!
  wait_up "http://127.0.0.1:$ours_port/health"
  kill -0 "$server_pid"  # the answer came from our server, not from one that held the port
}

# Adds 100,000 videos to the catalogue DB, as a library of 500 series would hold, then runs the
# further SQL given as the second argument, if any.
fill_catalogue() {
  { cat <<'SQL'
PRAGMA busy_timeout = 5000;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO videos(path, filename, title, size, modified_at, added_at, duration, video_codec,
                   width, height, container, thumbnail)
SELECT '/media/series/Show ' || (i % 500) || '/Episode ' || i || '.mkv',
       'Episode ' || i || '.mkv', 'Show ' || (i % 500) || ' – Episode ' || i,
       700000000 + i, 1700000000 + i, 1700000000 + i, 1300 + (i % 2000), 'h264',
       CASE WHEN i % 3 = 0 THEN 3840 ELSE 1920 END, 1080, 'matroska',
       CASE WHEN i % 2 = 0 THEN '/thumbs/' || i || '.jpg' ELSE '' END
FROM n;
SQL
    printf '%s\n' "${2:-}"
  } | sqlite3 "$1" >/dev/null
}

# "<requests/s> <p50 ms> <p99 ms>" of one wrk run of SECONDS on URL with CONNECTIONS (two wrk
# threads from 16 connections on); further arguments go to wrk.
wrk_figures() {
  local url=$1 conns=$2 seconds=$3 threads=1
  shift 3
  ((conns >= 16)) && threads=2
  wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency "$@" "$url" 2>/dev/null | awk '
    function ms(v) {
      if (v ~ /us$/) { sub(/us/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms/, "", v); return v + 0 }
      if (v ~ /s$/) { sub(/s/, "", v); return v * 1000 }
      return v + 0
    }
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    END { printf "%.0f %.2f %.2f", rps, p50, p99 }'
}

# A wrk script at FILE asking for 1 MiB ranges at random MiB offsets of a 1 GiB file.
write_ranges_lua() {
  cat >"$1" <<'LUA'
math.randomseed(os.time())
request = function()
  local from = math.random(0, 1023) * 1048576
  return wrk.format("GET", nil, { ["Range"] = "bytes=" .. from .. "-" .. (from + 1048575) })
end
LUA
}
