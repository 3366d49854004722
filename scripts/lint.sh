#!/usr/bin/env bash
# Holds the house style with the tools: clang-format 16 over every C++ file
# of the tree, the floors of ARCHITECTURE.md over every include
# (check_includes.py), clang-tidy 16 (bugs, performance slips and names, see
# .clang-tidy) over the product code in src/ and cmd/. Fails on the first
# difference or finding; `scripts/lint.sh fix` rewrites the layout in place
# instead.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/lint"

bash "$here/scripts/install-deps.sh"

mapfile -t files < <(git -C "$here" ls-files '*.cpp' '*.hpp')
if [[ "${1:-}" == fix ]]; then
  (cd "$here" && clang-format-16 -i "${files[@]}")
  exit 0
fi
(cd "$here" && clang-format-16 --dry-run -Werror "${files[@]}")
python3 "$here/scripts/check_includes.py" "$here"

# Configuring writes the compile commands and the generated headers; nothing
# is built. clang 16 reads libstdc++ 12's <expected> once told the concepts
# level it supports (as the fuzz build does), and passes over the warnings
# only GCC has. A unit that passed is analysed again only once its input
# changes (tidy.py).
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
python3 "$here/scripts/tidy.py" "$build" "$here" \
  -extra-arg=-std=c++2b -extra-arg=-Wno-builtin-macro-redefined -extra-arg=-Wno-unknown-warning-option \
  -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L \
  -extra-arg=-UBOOST_STACKTRACE_USE_BACKTRACE -extra-arg=-DBOOST_STACKTRACE_USE_NOOP \
  >"$build/tidy.log" 2>&1 || {
  grep -E "(error|warning):" "$build/tidy.log" | sort -u >&2
  echo "clang-tidy found the above (full output: $build/tidy.log)" >&2
  exit 1
}
tail -n 1 "$build/tidy.log"
