#!/usr/bin/env bash
# The demo: builds the three programs with a private root prefix (nothing in
# the real /etc, /var or /run is touched), starts local sites on a loopback
# address and ports of their own (a web server may hold port 80 and 443),
# runs the real rvx_scanner until its first probe run is recorded, stops it
# with SIGTERM and shows what the control panel would show, then what the
# administrator's `rvx` shows: `rvx sites` and the day's HTML report. The
# sites keep running afterwards for RVX_DEMO_MINUTES (30) so that `rvx
# check` can be tried on them; the demo prints how.
# RVX_DEMO_SCREENSHOT=FILE also renders the report to a PNG with headless
# chromium.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/demo"
root="$build/root"
address=${RVX_DEMO_ADDRESS:-127.77.0.1}
minutes=${RVX_DEMO_MINUTES:-30}

bash "$here/scripts/install-deps.sh"

echo "== building in $build (root prefix $root)"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRVX_BUILD_TESTS=OFF \
  -DRVX_ROOT_PREFIX="$root" \
  -DRVX_SENTRY_DSN="http://0123456789abcdef0123456789abcdef@127.0.0.1:38131/42" \
  -DRVX_STATS_URL="http://127.0.0.1:38132/api/mirn-tavq"
cmake --build "$build" --target rvx_scanner rvx_api rvx
scanner="$build/cmd/rvx_scanner/rvx_scanner"
api="$build/cmd/rvx_api/rvx_api"
rvx="$build/cmd/rvx/rvx"

# The sites start in a directory of their own, so that a failure here leaves
# the last demo's root as it was.
sites_dir="$build/sites"
rm -rf "$sites_dir"
mkdir -p "$sites_dir"
echo "== starting the local sites on $address (ports of their own)"
python3 "$here/scripts/demo_sites.py" "$address" "$sites_dir" $((minutes * 60)) >"$sites_dir/ready" 2>"$sites_dir/log" &
sites_pid=$!
scanner_pid=
cleanup() {
  # On failure nothing of the demo keeps running.
  if [ -n "$scanner_pid" ]; then kill "$scanner_pid" 2>/dev/null || true; fi
  kill "$sites_pid" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do
  if [ -s "$sites_dir/ready" ] || ! kill -0 "$sites_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
read -r word http_port https_port refused_port <"$sites_dir/ready" || true
if [ "${word:-}" != ready ]; then
  echo "the demo sites did not start:" >&2
  cat "$sites_dir/log" >&2
  exit 1
fi
echo "   http on $address:$http_port, https on $address:$https_port, a refusing port $refused_port"

# A fresh private root: configuration, data, lock and log start empty; the
# companion scripts come back from the build.
rm -rf "$root"
cmake -S "$here" -B "$build" >/dev/null
mkdir -p "$root/etc/rvx" "$root/var/hvq/rvx" "$root/var/run" "$root/var/log" "$root/etc/nginx/conf.d"
# The demo's names point at the demo's address; the probes read the root's
# hosts file, and trust the demo's test authority (a build with a root
# prefix reads it from there).
for site in healthy slow missing broken moved stuck refused secure expired wrongname; do
  echo "$address $site.demo.test"
done >"$root/etc/hosts"
cp "$sites_dir/ca.pem" "$root/etc/rvx-test-ca.pem"

# The server's web sites, as the URL-list script discovers them: nginx
# virtual hosts (https for those served with TLS).
cat >"$root/etc/nginx/conf.d/demo.conf" <<'CONF'
server { listen 80; server_name healthy.demo.test slow.demo.test; }
server { listen 80; server_name missing.demo.test broken.demo.test; }
server { listen 80; server_name moved.demo.test stuck.demo.test; }
server { listen 443 ssl; server_name secure.demo.test expired.demo.test wrongname.demo.test; }
# Served with TLS where nothing listens: the connection is refused.
server { listen 443 ssl; server_name refused.demo.test; }
CONF
# Discovery names no port (a site is probed at / of its host on 80 or 443).
# The demo's sites listen elsewhere, so the demo's URL-list script runs the
# real one and then puts the demo's ports into the list it wrote.
share="$root/usr/share/rvxkit"
mv "$share/get_domains.py" "$share/get_domains_discovery.py"
cat >"$share/get_domains.py" <<SCRIPT
#!/usr/bin/python3
import os, subprocess, sys
found = subprocess.run(["$share/get_domains_discovery.py"])
if found.returncode:
    sys.exit(found.returncode)
path = "$root/var/hvq/rvx/domains.csv"
ports = {"http": $http_port, "https": $https_port}
lines = []
for url in open(path).read().split():
    scheme, host = url.split("://", 1)
    port = $refused_port if host.startswith("refused.") else ports[scheme]
    lines.append("%s://%s:%d/\n" % (scheme, host, port))
with open(path + ".demo", "w") as out:
    out.writelines(lines)
os.replace(path + ".demo", path)
SCRIPT
chmod 755 "$share/get_domains.py"

echo "== configuring: probe every minute, 4 probes at once, 3 s time-out"
"$api" --config-change '{"ping_interval":1,"ping_connections":4,"ping_timeout":3,"report_email":"ops@example.com"}'
echo

echo "== running rvx_scanner until its first probe run is recorded"
started=$SECONDS
"$scanner" >"$build/scanner.out" 2>&1 &
scanner_pid=$!
db="$root/var/hvq/rvx/rvx-db-$(date +%F).sqlite"
python3 - "$db" <<'PY'
import sqlite3, sys, time
deadline = time.time() + 60
while time.time() < deadline:
    try:
        con = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, timeout=5)
        urls, done = con.execute(
            "SELECT COUNT(*), COALESCE(SUM(count_successful + count_failed + count_undone), 0) FROM stats").fetchone()
        con.close()
        if urls and done >= urls:
            sys.exit(0)
    except sqlite3.Error:
        pass
    time.sleep(0.5)
sys.exit("the first probe run was not recorded within a minute")
PY
echo "   recorded after $((SECONDS - started)) s; rvx_api --status: $("$api" --status)"
kill -TERM "$scanner_pid"
wait "$scanner_pid" || true
scanner_pid=
echo "   scanner stopped with SIGTERM; its output:"
if [ -s "$build/scanner.out" ]; then sed 's/^/     /' "$build/scanner.out"; else echo "     (nothing)"; fi

# The report commands work on the previous day. To show today's run, the CLI
# is run one day ahead with libfaketime, so that its "yesterday" is today.
echo "== rvx_api --report-get, run one day ahead (faketime) so that today is its report day"
faketime -f "+1d" "$api" --report-get
echo

echo "== rvx sites: the administrator's view of the day, worst first"
"$rvx" sites
html="$build/report.html"
echo
echo "== rvx report --html: the day as one self-contained page"
"$rvx" report --html "$html"
if [ -n "${RVX_DEMO_SCREENSHOT:-}" ]; then
  chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1200,1500 \
    --screenshot="$RVX_DEMO_SCREENSHOT" "file://$html" >/dev/null 2>&1
  echo "   rendered to $RVX_DEMO_SCREENSHOT"
fi

trap - EXIT
echo
echo "== the sites keep running for $minutes minutes (pid $sites_pid; kill $sites_pid stops them). Try:"
echo "   $rvx check https://expired.demo.test:$https_port/ http://moved.demo.test:$http_port/"
echo "   $rvx check --json https://wrongname.demo.test:$https_port/"
echo "   $rvx sites --json"
echo "   $rvx --help"
echo "   The programs: $scanner, $api and $rvx (root prefix $root)."
