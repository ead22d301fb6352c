#!/usr/bin/env python3
"""Polls one URL the way open browser pages do: CONNECTIONS kept-alive connections, each asking
RATE times a second on a fixed schedule (a late answer delays the next request, it never makes
a burst), until SIGTERM or SIGINT. Then prints one line:

    <requests> <seconds> <requests/s> <failures> <CPU seconds used by this poller>

usage: poll_status.py URL CONNECTIONS RATE
"""
import http.client
import os
import signal
import sys
import threading
import time
import urllib.parse


def main():
    url, connections, rate = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    parts = urllib.parse.urlsplit(url)
    target = parts.path + ("?" + parts.query if parts.query else "")
    period = 1.0 / rate
    stop = threading.Event()
    lock = threading.Lock()
    counts = {"requests": 0, "failures": 0}

    def poll(index):
        conn = None
        # The connections are spread over one period, as pages opened at different moments are.
        due = time.monotonic() + period * index / connections
        while not stop.is_set():
            wait = due - time.monotonic()
            if wait > 0 and stop.wait(wait):
                break
            ok = False
            try:
                if conn is None:
                    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
                conn.request("GET", target)
                response = conn.getresponse()
                body = response.read()
                ok = response.status == 200 and body.startswith(b"{")
            except (OSError, http.client.HTTPException):
                if conn is not None:
                    conn.close()
                conn = None
            with lock:
                counts["requests"] += 1
                counts["failures"] += 0 if ok else 1
            due = max(due + period, time.monotonic())
        if conn is not None:
            conn.close()

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    start = time.monotonic()
    threads = [threading.Thread(target=poll, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    while not stop.is_set():
        stop.wait(0.5)
    for t in threads:
        t.join()
    seconds = time.monotonic() - start
    cpu = sum(os.times()[:2])
    print("%d %.1f %.1f %d %.2f" % (counts["requests"], seconds, counts["requests"] / seconds,
                                    counts["failures"], cpu))


if __name__ == "__main__":
    main()
