#!/usr/bin/env bash
# Parses bench/url/urls.txt with url_bench and with Node's built-in URL, and prints
# URLs per second for each and their ratio. Usage: compare.sh [path/to/url_bench]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bench="${1:-$here/../../build/bench/url/url_bench}"
inputs="$here/urls.txt"

ours=$(VELMORA_URL_BENCH_INPUTS="$inputs" "$bench" --benchmark_filter=BM_ParseMix \
    --benchmark_min_time=2 --benchmark_format=json |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["items_per_second"])')
theirs=$(node "$here/node_bench.js" "$inputs" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["urls_per_second"])')

python3 - "$ours" "$theirs" <<'PY'
import sys
ours, theirs = float(sys.argv[1]), float(sys.argv[2])
print(f"velmora::url::parse   {ours:14,.0f} URLs/s")
print(f"Node URL (Ada)        {theirs:14,.0f} URLs/s")
print(f"ratio                 {ours / theirs:14.2f}x")
PY
