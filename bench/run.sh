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
#   bash bench/run.sh --before REV [urls] [workers] [rounds]
#                                     also the daemon of git revision REV,
#                                     built alike from a worktree in a
#                                     temporary directory, in the same rounds,
#                                     and both counted under callgrind
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/bench"
before=""
if [[ "${1:-}" == --before ]]; then
  [[ $# -ge 2 ]] || { echo "usage: bench/run.sh --before REV [urls] [workers] [rounds]" >&2; exit 2; }
  before=$(git -C "$here" rev-parse --verify "$2^{commit}")
  shift 2
fi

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
if [[ -n "$before" ]]; then
  # Kept by commit: a second run beside the same revision builds nothing.
  beforeScanner="$here/build/bench-before/$before/rvx_scanner"
  if [[ ! -x "$beforeScanner" ]]; then
    tree=$(mktemp -d)
    trap 'git -C "$here" worktree remove --force "$tree/src" >/dev/null 2>&1 || true; rm -rf "$tree"' EXIT
    git -C "$here" worktree add --detach "$tree/src" "$before" >/dev/null
    cmake -S "$tree/src" -B "$tree/build" -G Ninja \
      -DCMAKE_BUILD_TYPE=Release \
      -DRVX_BUILD_TESTS=OFF \
      -DRVX_ROOT_PREFIX="$build/root" >/dev/null
    cmake --build "$tree/build" --target rvx_scanner
    mkdir -p "$(dirname "$beforeScanner")"
    cp "$tree/build/cmd/rvx_scanner/rvx_scanner" "$beforeScanner"
  fi
  export RVX_BENCH_SCANNER_BEFORE="$beforeScanner"
  export RVX_BENCH_BEFORE_NAME="$(git -C "$here" log -1 --format='%h (%s)' "$before" | cut -c1-72)"
fi
RVX_BENCH_SCANNER_ONE_PER_TRANSACTION="$single/cmd/rvx_scanner/rvx_scanner" \
  "$build/bench/rvx_probe_bench" "$@"
# Instructions barely move with the machine's load: the steadiest comparison.
[[ -n "$before" ]] && "$build/bench/rvx_probe_bench" instructions 2000 "${2:-10}"
"$build/bench/rvx_scale_bench" fairness
"$build/bench/rvx_scale_bench" rvx 10000
