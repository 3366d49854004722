#!/usr/bin/env bash
# Builds the probe-run benchmark in a release build whose fixed paths lie in
# build/bench/root, and runs it. Arguments go to rvx_probe_bench: [urls] [workers].
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/bench"

bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DRVX_BUILD_TESTS=OFF \
  -DRVX_ROOT_PREFIX="$build/root" >/dev/null
cmake --build "$build" --target rvx_probe_bench
"$build/bench/rvx_probe_bench" "$@"
