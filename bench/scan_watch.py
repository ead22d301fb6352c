#!/usr/bin/env python3
"""Watches a first scan run by the server PID from outside: polls its catalogue (read-only) and
/proc ten times a second until every one of FILES videos has a row and a preview image (or
TIMEOUT seconds have passed, or the server has ended). Then prints one line:

    <s until every row> <s until every preview> <peak server RSS MiB> <peak tree RSS MiB>
    <peak tree PSS MiB> <most tool processes at once>

The times count from the start of this program ("-" for one not reached); the tree is the
server and every process below it, summed at one moment. With --rows N it returns as soon as N
rows exist and prints only that time.

usage: scan_watch.py DB FILES SERVER_PID TIMEOUT [--rows N]
"""
import os
import sqlite3
import sys
import time


def descendants(pid):
    out = []
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    kids = [int(k) for k in f.read().split()]
                out.extend(kids)
                todo.extend(kids)
        except OSError:
            pass
    return out


def status_kib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def counts(db):
    if not os.path.exists(db):
        return 0, 0
    try:
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=1)
        try:
            rows, previews = con.execute(
                "SELECT COUNT(*), COUNT(NULLIF(thumbnail, '')) FROM videos").fetchone()
        finally:
            con.close()
        return rows, previews
    except sqlite3.Error:
        return 0, 0


def main():
    db, files, server, timeout = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    rows_only = int(sys.argv[6]) if len(sys.argv) > 6 and sys.argv[5] == "--rows" else None
    start = time.monotonic()
    rows_at = previews_at = None
    peak_server = peak_tree = peak_pss = most_tools = 0
    while time.monotonic() - start < timeout and os.path.exists(f"/proc/{server}"):
        kids = descendants(server)
        server_rss = status_kib(server, "VmRSS")
        peak_server = max(peak_server, server_rss)
        peak_tree = max(peak_tree, server_rss + sum(status_kib(k, "VmRSS") for k in kids))
        peak_pss = max(peak_pss, pss_kib(server) + sum(pss_kib(k) for k in kids))
        most_tools = max(most_tools, len(kids))
        rows, previews = counts(db)
        now = time.monotonic() - start
        if rows_only is not None:
            if rows >= rows_only:
                print(f"{now:.1f}")
                return
        else:
            if rows_at is None and rows >= files:
                rows_at = now
            if previews_at is None and previews >= files:
                previews_at = now
            if rows_at is not None and previews_at is not None:
                break
        time.sleep(0.1)
    if rows_only is not None:
        print("-")
        return
    fmt = lambda t: "-" if t is None else f"{t:.1f}"
    print(f"{fmt(rows_at)} {fmt(previews_at)} {peak_server / 1024:.1f} {peak_tree / 1024:.1f} "
          f"{peak_pss / 1024:.1f} {most_tools}")


if __name__ == "__main__":
    main()
