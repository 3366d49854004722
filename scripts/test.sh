#!/usr/bin/env bash
# Builds everything with the fixed paths inside the build tree (<build>/root,
# the default of a build with tests) and runs the whole test suite.
#   scripts/test.sh                  plain build in build/test
#   scripts/test.sh address          AddressSanitizer+UBSan build in build/asan
#   scripts/test.sh thread           ThreadSanitizer build in build/tsan
# RVX_WERROR=ON turns warnings into errors (CI does).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
sanitize=${1:-}
case "$sanitize" in
  "") build="$here/build/test" ;;
  address) build="$here/build/asan" ;;
  thread) build="$here/build/tsan" ;;
  *) echo "usage: $0 [address|thread]" >&2; exit 2 ;;
esac

bash "$here/scripts/install-deps.sh"

cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRVX_SANITIZE="$sanitize" \
  -DRVX_WERROR="${RVX_WERROR:-OFF}" \
  -DRVX_SENTRY_DSN="http://0123456789abcdef0123456789abcdef@127.0.0.1:38111/42" \
  -DRVX_STATS_URL="http://127.0.0.1:38112/api/mirn-tavq" \
  -DRVX_STATS_TIMEOUT_SECONDS=3 >/dev/null
cmake --build "$build"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600
