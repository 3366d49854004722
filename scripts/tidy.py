#!/usr/bin/env python3
"""Runs clang-tidy over the product's translation units, each once, in parallel.

  tidy.py <build> <tree> [extra clang-tidy args...]

A unit whose input has not changed since it last passed is not analysed
again: its key is clang-tidy's version, every .clang-tidy of the tree, the
unit's compile command and its preprocessed text with the comments kept
(so a changed header or NOLINT counts). Only passing units are remembered, in
<build>/tidy-passed; a finding is reported on every run until it is fixed.
Prints the findings and exits 1 when there are any.
"""

import concurrent.futures
import hashlib
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

TIDY = "clang-tidy-16"
CLANG = "clang++-16"


def units(build, tree):
    rooted = re.compile(re.escape(str(tree)) + r"/(src|cmd)/")
    seen = {}
    for entry in json.loads((build / "compile_commands.json").read_text()):
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if rooted.match(path) and path not in seen:
            seen[path] = entry
    return seen


def preprocessed(entry, extra):
    """The unit's text after the preprocessor, comments kept, or None when that fails."""
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out = []
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a.startswith("-Winvalid-pch"):
            continue
        out.append(a)
    # The compile arguments as clang-tidy reads them, then the extra ones.
    cmd = [CLANG, *out, *[e.removeprefix("-extra-arg=") for e in extra if e.startswith("-extra-arg=")],
           "-E", "-C", "-w", "-o", "-"]
    r = subprocess.run(cmd, cwd=entry["directory"], capture_output=True)
    return r.stdout if r.returncode == 0 else None


def main():
    build, tree = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    extra = sys.argv[3:]
    passed = build / "tidy-passed"
    passed.mkdir(exist_ok=True)
    version = subprocess.run([TIDY, "--version"], capture_output=True, text=True).stdout
    listed = subprocess.run(["git", "-C", str(tree), "ls-files", "*.clang-tidy", ".clang-tidy"],
                            capture_output=True, text=True).stdout.split()
    configs = b"".join(p.encode() + (tree / p).read_bytes() for p in sorted(set(listed)))
    common = hashlib.sha256(version.encode() + configs + "\0".join(extra).encode()).digest()
    todo = units(build, tree)

    def key(item):
        path, entry = item
        text = preprocessed(entry, extra)
        if text is None:
            return path, None
        h = hashlib.sha256(common)
        h.update(json.dumps(entry, sort_keys=True).encode())
        h.update(text)
        return path, h.hexdigest()

    def tidy(path, digest):
        r = subprocess.run([TIDY, "-p", str(build), "-quiet", *extra, path], capture_output=True, text=True)
        if r.returncode == 0 and digest:
            (passed / digest).touch()
        return r.returncode, r.stdout + r.stderr

    jobs = os.cpu_count() or 2
    if hasattr(os, "sched_getaffinity"):
        jobs = len(os.sched_getaffinity(0))
    jobs = int(os.environ.get("OMP_NUM_THREADS", jobs))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        keys = dict(pool.map(key, todo.items()))
        stale = [p for p in todo if not (keys[p] and (passed / keys[p]).exists())]
        results = list(pool.map(lambda p: tidy(p, keys[p]), stale))
    # What passed before and is no longer any unit's input is forgotten.
    current = {k for k in keys.values() if k}
    for old in passed.iterdir():
        if old.name not in current:
            old.unlink()
    print(f"clang-tidy: {len(stale)} of {len(todo)} units analysed, the others unchanged since they passed")
    failed = [out for rc, out in results if rc != 0]
    for out in failed:
        print(out)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
