#!/usr/bin/env bash
# Builds the programs as the packages are built (release, no tests, the real
# paths, hardened) in build/package, makes the .deb and .rpm from it and
# checks them: contents, declared dependencies, lintian, hardening-check.
# Nothing is installed; CI runs it beside the test suite.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/package"

bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRVX_BUILD_TESTS=OFF \
  -DRVX_WERROR="${RVX_WERROR:-OFF}" >/dev/null
cmake --build "$build"
python3 "$here/tests/packaging/release_package_test.py" "$here" "$build"
