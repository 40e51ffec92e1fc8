#!/usr/bin/env bash
# Analytics batches: 10,000 tracked events flushed by our client to the local
# analytics server (time, bytes on the wire, compression ratio), next to
# `gzip -9 | base64` of the very same batch texts in the same run.
#   bash bench/analytics.sh [build-dir] [events]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
events="${2:-10000}"
bench="$build/bin/kestrin-analytics-bench"
[ -x "$bench" ] || { echo "missing $bench (build the benchmarks)"; exit 1; }

work="$(mktemp -d)"
server_pid=""
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

mkfifo "$work/server.out"
python3 "$root/tests/tools/analytics_server.py" >"$work/server.out" &
server_pid=$!
read -r _ port <"$work/server.out"
url="http://127.0.0.1:$port/sa?project=default"

"$bench" "$url" "$work" "$events" >"$work/ours.txt"
value() { sed -n "s/^$1=//p" "$work/ours.txt"; }
stats="$(curl -s "http://127.0.0.1:$port/__control/stats")"
stat() { python3 -c "import json,sys; print(json.loads(sys.argv[1])['$1'])" "$stats"; }

# The standard tools on the same batch texts: one gzip member per batch
# (-n: no name or time stamp in the header, as our client writes none).
ms_of() {
    local start end
    start=$(date +%s%N)
    "$@"
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}
tool_ms=$(ms_of sh -c "gzip -9 -n -c '$work'/batches/*.json | base64 -w0 > '$work/tool.b64'")
tool_gzip_bytes=$(gzip -9 -n -c "$work"/batches/*.json | wc -c)
tool_b64_bytes=$(wc -c <"$work/tool.b64")

text=$(value text_bytes)
ours_gzip=$(value gzip_bytes)
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }

echo "events tracked:                 $(value events) (staged $(value staged), left unsent $(value left))"
echo "requests (parts of 30):         $(stat batches) ($(value parts) expected), records delivered $(stat delivered)"
echo "batch texts:                    $text bytes"
echo "ours, gzip level 9:             $ours_gzip bytes (compression ratio $(ratio "$text" "$ours_gzip"):1)"
echo "gzip -9, same texts:            $tool_gzip_bytes bytes (compression ratio $(ratio "$text" "$tool_gzip_bytes"):1)"
echo "ours, request bodies:           $(value body_bytes) bytes (Base64 + percent-encoding)"
echo "gzip -9 | base64:               $tool_b64_bytes bytes"
echo "bytes on the wire (requests):   $(stat requestBytes) (bodies $(stat bodyBytes))"
echo "track $(value events) events:           $(value track_ms) ms"
echo "flush to the local server:      $(value flush_ms) ms"
echo "ours, encode only:              $(value encode_ms) ms"
echo "gzip -9 | base64:               $tool_ms ms"
echo "encode time ours / tools:       $(ratio "$(value encode_ms)" "$tool_ms")"
