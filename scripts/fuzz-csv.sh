#!/usr/bin/env bash
# Fuzzes the URL list reader with libFuzzer (clang) for a bounded time.
#   scripts/fuzz-csv.sh [seconds]        default 60
# The corpus starts from the reader's test table; inputs that crash, leak or
# hang are written to build/fuzz/artifacts/ and the script fails: add each one
# to the reader's tests before fixing it.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out="$here/build/fuzz"
mkdir -p "$out/corpus" "$out/artifacts"

# clang 14 cannot compile libstdc++'s <expected>; the fuzz build takes a
# small stand-in from tests/rvx/fuzz/compat.
clang++ -std=c++2b -DBOOST_STACKTRACE_USE_NOOP -g -O1 -fsanitize=fuzzer,address,undefined \
  -I "$here/tests/rvx/fuzz/compat" -I "$here/src" \
  "$here/tests/rvx/fuzz/csvreader_fuzz.cpp" "$here/src/rvx/csvreader.cpp" "$here/src/util/error.cpp" \
  -lfmt -o "$out/csvreader_fuzz"

testdata="$here/tests/testdata/urllist_cases.json"
if [[ -f "$testdata" ]]; then
  python3 - "$testdata" "$out/corpus" <<'PY'
import json, sys, pathlib
cases = json.load(open(sys.argv[1]))["cases"]
for c in cases:
    pathlib.Path(sys.argv[2], "seed-" + c["name"]).write_bytes(bytes.fromhex(c["input_hex"]))
PY
fi

"$out/csvreader_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$out/artifacts/" "$out/corpus"
