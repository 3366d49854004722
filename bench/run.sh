#!/usr/bin/env bash
# Builds the probe-run benchmark and the daemon in a release build whose fixed
# paths lie in build/bench/root, and runs it. Arguments go to rvx_probe_bench:
# [urls] [workers] [rounds].
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/bench"

bash "$here/scripts/install-deps.sh"
# The daemon's syncs are counted with perf (in the kernel) or else strace.
if ! command -v perf >/dev/null && ! command -v strace >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends strace >/dev/null
fi
cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DRVX_BUILD_TESTS=OFF \
  -DRVX_ROOT_PREFIX="$build/root" >/dev/null
cmake --build "$build" --target rvx_probe_bench
"$build/bench/rvx_probe_bench" "$@"
