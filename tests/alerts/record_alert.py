#!/usr/bin/python3
"""Stands in for an administrator's alert command in the tests: writes what
it was given (its arguments, the RVX_* environment, its standard input) to
the file named by its first argument as one JSON object, prints "paged",
and exits with the status its second argument names (0 when absent)."""

import json
import os
import sys

record = {
    "argv": sys.argv[1:],
    "env": {k: v for k, v in os.environ.items() if k.startswith("RVX_")},
    "stdin": sys.stdin.read(),
}
with open(sys.argv[1], "a", encoding="utf-8") as out:
    out.write(json.dumps(record) + "\n")
print("paged")
sys.exit(int(sys.argv[2]) if len(sys.argv) > 2 else 0)
