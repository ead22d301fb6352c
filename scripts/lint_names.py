#!/usr/bin/env python3
"""Runs clang-tidy's checks (.clang-tidy: the names, the bug-prone and concurrency checks) over
every translation unit of src/, tests/ and bench/ in a compile database, and remembers the
translation units that passed.

A translation unit is checked again only when something that can change its result changed: its
compile command, the text of the file or of any project header it includes (directly or not),
.clang-tidy or the clang-tidy version. The first run checks everything (a few CPU minutes: Asio
and Beast are heavy to parse); a run after an edit checks only what the edit reaches.

    scripts/lint_names.py BUILD_DIR [JOBS]
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time

CLANG_TIDY = "clang-tidy-16"
INCLUDE = re.compile(rb'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)


def main() -> int:
    build = os.path.abspath(sys.argv[1])
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else (os.cpu_count() or 2)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ours = tuple(os.path.join(root, d) + os.sep for d in ("src", "tests", "bench"))
    # A unity build's generated sources (each includes a batch of ours) count as ours.
    def is_ours(path: str) -> bool:
        path = os.path.abspath(path)
        return path.startswith(ours) or (path.startswith(build + os.sep)
                                         and os.path.basename(path).startswith("unity_"))

    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        units = [u for u in json.load(f) if is_ours(u["file"])]

    version = subprocess.run([CLANG_TIDY, "--version"], capture_output=True, check=True).stdout
    with open(os.path.join(root, ".clang-tidy"), "rb") as f:
        config = f.read()
    stamps = os.path.join(build, "names-passed")
    os.makedirs(stamps, exist_ok=True)

    def key(unit: dict, texts: dict[str, bytes]) -> str:
        def text(path: str) -> bytes:
            if path not in texts:
                with open(path, "rb") as f:
                    texts[path] = f.read()
            return texts[path]

        command = unit.get("command") or shlex.join(unit["arguments"])
        args = shlex.split(command)
        dirs = [os.path.abspath(a[2:]) for a in args if a.startswith("-I")]
        dirs = [d for d in dirs if d.startswith(ours) or d + os.sep in ours]
        forced = [args[i + 1] for i, a in enumerate(args[:-1]) if a == "-include"]
        h = hashlib.sha256(version + config + command.encode())
        seen, todo = set(), [os.path.abspath(unit["file"])] + forced
        while todo:
            path = todo.pop()
            if path in seen:
                continue
            seen.add(path)
            body = text(path)
            h.update(path.encode() + b"\0" + body + b"\0")
            for name in INCLUDE.findall(body):
                name = name.decode()
                for d in [os.path.dirname(path)] + dirs:
                    candidate = os.path.normpath(os.path.join(d, name))
                    if candidate.startswith(ours) and os.path.isfile(candidate):
                        todo.append(candidate)
                        break
        return h.hexdigest()

    pending = []
    texts: dict[str, bytes] = {}
    for unit in units:
        k = key(unit, texts)
        if not os.path.exists(os.path.join(stamps, k)):
            pending.append((unit, k))

    def check(item):
        unit, k = item
        run = subprocess.run([CLANG_TIDY, "-p", build, "--quiet", unit["file"]],
                             capture_output=True, text=True)
        # Only what was checked is remembered: a file edited during the run counts as unchecked.
        if run.returncode == 0 and key(unit, {}) == k:
            open(os.path.join(stamps, k), "w").close()
        return run

    start = time.monotonic()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for run in pool.map(check, pending):
            if run.returncode != 0:
                failed.append(run)
    lines = sorted({line for run in failed for line in (run.stdout + run.stderr).splitlines()
                    if "error:" in line})
    for line in lines:
        print(line, file=sys.stderr)
    if failed and not lines:
        for run in failed:
            print(run.stdout + run.stderr, file=sys.stderr)
    print(f"names: {len(pending)} of {len(units)} translation units checked "
          f"({len(units) - len(pending)} unchanged since they passed) in "
          f"{time.monotonic() - start:.0f} s", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
