#!/usr/bin/env bash
# The demo: builds both programs with a private root prefix (nothing in the
# real /etc, /var or /run is touched), starts a handful of local sites on
# loopback, runs the real rvx_scanner until its first probe run is recorded,
# stops it with SIGTERM and shows what the control panel would show, then
# what the administrator's `rvx` shows: the sites table and the day's HTML
# report. RVX_DEMO_SCREENSHOT=FILE also renders the report to a PNG with
# headless chromium.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build/demo"
root="$build/root"

bash "$here/scripts/install-deps.sh"

echo "== building (root prefix $root)"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRVX_BUILD_TESTS=OFF \
  -DRVX_ROOT_PREFIX="$root" \
  -DRVX_SENTRY_DSN="http://0123456789abcdef0123456789abcdef@127.0.0.1:38131/42" \
  -DRVX_STATS_URL="http://127.0.0.1:38132/api/mirn-tavq" >/dev/null
cmake --build "$build" --target rvx_scanner rvx_api rvx >/dev/null
scanner="$build/cmd/rvx_scanner/rvx_scanner"
api="$build/cmd/rvx_api/rvx_api"
rvx="$build/cmd/rvx/rvx"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# A fresh private root: configuration, data, lock and log start empty; the
# companion scripts come back from the build.
rm -rf "$root"
cmake -S "$here" -B "$build" >/dev/null
mkdir -p "$root/etc/rvx" "$root/var/hvq/rvx" "$root/var/run" "$root/var/log" "$root/etc/nginx/conf.d"

# The server's web sites, as the URL-list script finds them: nginx virtual hosts.
cat >"$root/etc/nginx/conf.d/demo.conf" <<'CONF'
server { listen 80; server_name healthy.localhost; }
server { listen 80; server_name slow.localhost; }
server { listen 80; server_name missing.localhost; }
server { listen 80; server_name broken.localhost; }
server { listen 80; server_name moved.localhost; }
server { listen 80; server_name stuck.localhost; }
# Served with TLS on 443, where nothing listens: the connection is refused.
server { listen 443 ssl; server_name refused.localhost; }
CONF

echo "== starting the local sites on 127.0.0.1:80"
coproc SITES { exec python3 "$here/scripts/demo_sites.py"; }
pids+=("$SITES_PID")
read -r -t 10 line <&"${SITES[0]}" || { echo "the demo sites did not start" >&2; exit 1; }

echo "== configuring: probe every minute, 4 probes at once, 3 s time-out"
"$api" --config-change '{"ping_interval":1,"ping_connections":4,"ping_timeout":3,"report_email":"ops@example.com"}'
echo

echo "== running rvx_scanner until its first probe run is recorded"
started=$SECONDS
"$scanner" >"$build/scanner.out" 2>&1 &
scanner_pid=$!
pids+=("$scanner_pid")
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
echo "   scanner stopped with SIGTERM; its output:"
if [ -s "$build/scanner.out" ]; then sed 's/^/     /' "$build/scanner.out"; else echo "     (nothing)"; fi

# The report commands work on the previous day. To show today's run, the CLI
# is run one day ahead with libfaketime, so that its "yesterday" is today.
echo "== rvx_api --report-get, run one day ahead (faketime) so that today is its report day"
report=$(faketime -f "+1d" "$api" --report-get)
echo "$report"
echo

echo "== the sites"
python3 - "$db" <<'PY'
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
rows = con.execute("""
  SELECT s.url, s.count_successful, s.count_failed, s.count_undone, s.average_time,
         COALESCE((SELECT GROUP_CONCAT(e.description, ', ')
                   FROM stats_error se JOIN error e ON e.id = se.error_id
                   WHERE se.stats_id = s.id), '')
  FROM stats s ORDER BY s.id""").fetchall()
print("%-32s %-9s %12s  %s" % ("site", "outcome", "average", "errors"))
for url, ok, failed, undone, avg, errors in rows:
    outcome = "ok" if ok else ("failed" if failed else ("undone" if undone else "-"))
    average = "%.1f ms" % (avg / 1000.0) if ok else "-"
    print("%-32s %-9s %12s  %s" % (url, outcome, average, errors))
PY

echo
echo "== rvx sites: the administrator's view of the same day, worst first"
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
