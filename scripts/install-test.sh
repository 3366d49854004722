#!/usr/bin/env bash
# Installs the .deb on this machine, asks the installed rvx_api for its status
# and configuration, and removes the package again. It changes the machine
# (files in /usr, /etc and /var), so it runs only when asked, never in CI.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/package"

bash "$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRVX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"
rm -rf "$build/out"
(cd "$build" && cpack -G DEB -B "$build/out" >/dev/null)
deb=$(ls "$build"/out/*.deb)

fail() { echo "install test: $*" >&2; exit 1; }

dpkg -i "$deb" >/dev/null
trap 'dpkg -r rvxkit >/dev/null 2>&1 || true' EXIT

status=$(/usr/bin/rvx_api --status) || fail "--status exited $?"
echo "$status" | grep -q '"status":"stopped"' || fail "unexpected status: $status"
config=$(/usr/bin/rvx_api --config-get) || fail "--config-get exited $?"
echo "$config" | grep -q '"config":{"ping_interval":30,"ping_connections":10,"ping_timeout":10,"report_top":4,"report_email":""}' \
  || [ -f /etc/rvx/config.json ] || fail "unexpected configuration: $config"
[ -x /usr/share/rvxkit/version.py ] || fail "version.py is not installed with its run bit"

dpkg -r rvxkit >/dev/null
trap - EXIT
[ ! -e /usr/bin/rvx_api ] || fail "rvx_api is still there after removal"
echo "install test: passed"
