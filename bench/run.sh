#!/usr/bin/env bash
# Builds the probe-run benchmark and the daemon in a release build whose fixed
# paths lie in build/bench/root, and runs it. Arguments go to rvx_probe_bench:
# [urls] [workers] [rounds]. A second build of the daemon that commits each
# outcome in a transaction of its own runs beside it, for the bytes and syncs
# of the groups. Then the hanging mix's fairness and
# `rvx` on a store of 10,000 sites (rvx_scale_bench).
#   bash bench/run.sh --100k [runs]   only `rvx` at 100,000 sites and the
#                                     probe run's own memory over [runs] (48)
#                                     runs of 100,000 URLs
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
if [[ "${1:-}" == --100k ]]; then
  cmake --build "$build" --target rvx_scale_bench
  "$build/bench/rvx_scale_bench" rvx 100000
  "$build/bench/rvx_scale_bench" memory 100000 "${2:-48}"
  exit 0
fi
cmake --build "$build" --target rvx_probe_bench rvx_scale_bench
# The same daemon committing each outcome in a transaction of its own.
single="$here/build/bench-one-per-transaction"
cmake -S "$here" -B "$single" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DRVX_BUILD_TESTS=OFF \
  -DRVX_GROUP_COMMIT=OFF \
  -DRVX_ROOT_PREFIX="$build/root" >/dev/null
cmake --build "$single" --target rvx_scanner
RVX_BENCH_SCANNER_ONE_PER_TRANSACTION="$single/cmd/rvx_scanner/rvx_scanner" \
  "$build/bench/rvx_probe_bench" "$@"
"$build/bench/rvx_scale_bench" fairness
"$build/bench/rvx_scale_bench" rvx 10000
