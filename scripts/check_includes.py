#!/usr/bin/env python3
"""Holds the floors of ARCHITECTURE.md for every include of the product code.

  check_includes.py [tree]

A file in src/<package>/ or cmd/<program>/ may include a header of its own
package and of packages on a lower floor, never one on its own floor or
above; a package or program includes only the packages its row in the
Folders table says it may use. A header whose name ends in `internal.hpp` is its package's own: only
the package and the tests include it. Prints each offending include as
`file:line: reason` and exits 1 when there is one.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/([^"]+)"', re.M)
FLOOR = re.compile(r"^(\d+)\.\s+(.*)$")


def floors(architecture):
    """Package (or cmd/<program>) -> floor number, from the Floors list."""
    text = architecture.read_text()
    section = text.split("## Floors", 1)[1].split("\n## ", 1)[0]
    found = {}
    for line in section.splitlines():
        m = FLOOR.match(line.strip())
        if m:
            for name in re.findall(r"`([^`]+)`", m.group(2)):
                found[name] = int(m.group(1))
    return found


def may_use(architecture):
    """Package (or cmd/<program>) -> the packages its row of the Folders table names."""
    found = {}
    for line in architecture.read_text().splitlines():
        m = re.match(r"\|\s*`(src|cmd)/([a-z0-9_]+)/`\s*\|.*\|([^|]*)\|\s*$", line)
        if m:
            name = m.group(2) if m.group(1) == "src" else f"cmd/{m.group(2)}"
            found[name] = {w.strip() for w in m.group(3).split(",")}
    return found


def owner(rel):
    """The package or program a file belongs to, or None outside src/ and cmd/."""
    parts = rel.parts
    if len(parts) < 3 or parts[0] not in ("src", "cmd"):
        return None
    return parts[1] if parts[0] == "src" else f"cmd/{parts[1]}"


def main():
    tree = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    floor = floors(tree / "ARCHITECTURE.md")
    allowed = may_use(tree / "ARCHITECTURE.md")
    packages = {p.name for p in (tree / "src").iterdir() if p.is_dir()}
    problems = []
    for name in sorted(packages | {f"cmd/{p.name}" for p in (tree / "cmd").iterdir() if p.is_dir()}):
        if name not in floor:
            problems.append(f"ARCHITECTURE.md: {name} is on no floor")
        if name not in allowed:
            problems.append(f"ARCHITECTURE.md: {name} has no row of its own in the Folders table")
    sources = [p for top in ("src", "cmd", "tests", "bench") for p in (tree / top).rglob("*")
               if p.suffix in (".cpp", ".hpp", ".in") and p.is_file()]
    for path in sorted(sources):
        rel = path.relative_to(tree)
        own = owner(rel)
        text = path.read_text(errors="replace")
        for m in INCLUDE.finditer(text):
            package, header = m.group(1), m.group(2)
            if package not in packages:
                continue
            where = f"{rel}:{text.count(chr(10), 0, m.start()) + 1}"
            if header.endswith("internal.hpp") and rel.parts[0] != "tests" and own != package:
                problems.append(f"{where}: {package}/{header} is internal to {package}")
            if own is None or own == package or own not in floor or package not in floor:
                continue
            if floor[package] >= floor[own]:
                problems.append(f"{where}: {own} (floor {floor[own]}) includes {package}/{header} "
                                f"(floor {floor[package]})")
            elif package not in allowed.get(own, set()):
                problems.append(f"{where}: {own} includes {package}/{header}, "
                                f"but its row in ARCHITECTURE.md does not name {package}")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
