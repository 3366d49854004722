#!/usr/bin/env bash
# Fuzzes the readers of outside input with libFuzzer (clang 16), each for a
# bounded time: the URL list, the configuration, the report file, the system
# identifier file, rvx_api's options and the DSN.
#   scripts/fuzz.sh [seconds [harness...]]     default 25 s each, all harnesses
# The corpora start from the test tables and tests/fuzz/seeds. Inputs that
# crash, overflow the stack, leak or hang are written to build/fuzz/artifacts/
# and the script fails: add each one to the reader's tests before fixing it.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-25}
shift || true
harnesses=("$@")
if ((${#harnesses[@]} == 0)); then
  harnesses=(csvreader_fuzz config_fuzz report_fuzz systemid_fuzz options_fuzz dsn_fuzz)
fi
build="$here/build/fuzz"
corpora="$build/corpus"
artifacts="$build/artifacts"

bash "$here/scripts/install-deps.sh"

cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DRVX_SANITIZE=fuzzer -DRVX_BUILD_TESTS=OFF \
  -DRVX_WERROR="${RVX_WERROR:-OFF}" \
  -DRVX_ROOT_PREFIX="$build/root" >/dev/null
cmake --build "$build" --target "${harnesses[@]}"

# Seeds: every input of the test tables, and the hand-made ones.
mkdir -p "$artifacts"
python3 - "$here/tests" "$corpora" <<'PY'
import json, pathlib, shutil, sys
tests, corpora = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
def cases(name):
    return json.loads((tests / "testdata" / name).read_text())["cases"]
def put(harness, name, data):
    d = corpora / harness
    d.mkdir(parents=True, exist_ok=True)
    (d / ("seed-" + name)).write_bytes(data)
for c in cases("urllist_cases.json"):
    put("csvreader_fuzz", c["name"], bytes.fromhex(c["input_hex"]))
for c in cases("config_cases.json"):
    put("config_fuzz", c["name"], bytes.fromhex(c["input_hex"]))
for c in cases("cli_args_cases.json"):
    put("options_fuzz", c["name"], b"\0".join(a.encode() for a in c["args"]))
for d in (tests / "fuzz" / "seeds").iterdir():
    for f in d.iterdir():
        put(d.name + "_fuzz", f.name, f.read_bytes())
PY

failed=()
for harness in "${harnesses[@]}"; do
  mkdir -p "$corpora/$harness"
  echo "== $harness: $seconds s" >&2
  if ! "$build/tests/fuzz/$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$harness-" "$corpora/$harness" 2>"$build/$harness.log"; then
    failed+=("$harness")
    tail -n 60 "$build/$harness.log" >&2
  else
    grep -E '^(stat::number_of_executed_units|Done)' "$build/$harness.log" >&2 || true
  fi
done
if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
