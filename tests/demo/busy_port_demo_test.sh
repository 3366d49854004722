#!/usr/bin/env bash
# The demo on a server whose web ports are taken: in a private network
# namespace, a listener holds port 80 and 443 on every address, then
# scripts/demo.sh runs. It must record its sites (the HTTPS ones with their
# certificates among them), show them with `rvx sites`, and leave them
# running so that the `rvx check` it suggests works. It builds a release tree
# of its own (build/demo), so it runs by hand, not in the suite:
#   bash tests/demo/busy_port_demo_test.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${RVX_DEMO_TEST_NAMESPACE:-}" ]; then
  exec unshare -n env RVX_DEMO_TEST_NAMESPACE=1 bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
python3 - "$work/held" <<'PY' &
import socket, sys
held = []
for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
    for port in (80, 443):
        s = socket.socket(family, socket.SOCK_STREAM)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((address, port))
        s.listen()
        held.append(s)
open(sys.argv[1], "w").write("held\n")
__import__("time").sleep(3600)
PY
holder=$!
sites=
finish() {
  kill "$holder" 2>/dev/null || true
  if [ -n "$sites" ]; then kill "$sites" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT
for _ in $(seq 100); do [ -s "$work/held" ] && break; sleep 0.1; done
[ -s "$work/held" ] || { echo "FAIL: could not take port 80 and 443" >&2; exit 1; }

fail() { echo "FAIL: $*" >&2; exit 1; }
RVX_DEMO_MINUTES=5 bash "$here/scripts/demo.sh" >"$work/out" 2>&1 || { cat "$work/out"; fail "the demo failed"; }
cat "$work/out"
out=$(cat "$work/out")

sites=$(sed -n 's/.*(pid \([0-9]*\); kill.*/\1/p' "$work/out")
[ -n "$sites" ] && kill -0 "$sites" || fail "the demo's sites are not left running"
# Its build is shown, and `rvx sites` is the one view of the day.
grep -q "Linking CXX executable cmd/rvx/rvx" <<<"$out" || grep -q "ninja: no work to do" <<<"$out" ||
  fail "the build's output is not shown"
for site in healthy slow missing broken moved stuck refused secure expired wrongname; do
  grep -q "://$site.demo.test:" <<<"$out" || fail "$site.demo.test is not in the output"
done

# The suggested check works on the sites left running.
rvx="$here/build/demo/cmd/rvx/rvx"
url=$(sed -n 's|.*rvx check \(https://expired[^ ]*\) .*|\1|p' "$work/out")
[ -n "$url" ] || fail "no rvx check suggested"
set +e
check=$("$rvx" check "$url" "${url/expired/secure}")
status=$?
set -e
echo "$check"
[ "$status" -ne 0 ] || fail "rvx check passed an expired certificate"
grep -qi "expired" <<<"$check" || fail "rvx check does not name the expired certificate"
"$rvx" check "${url/expired/secure}" >/dev/null || fail "rvx check fails the valid https site"
echo "PASS: the demo ran beside a server holding port 80 and 443"
