#!/usr/bin/env bash
# Download queue throughput and memory: one large file from a local nginx,
# fetched by the host (with a UI that receives every progress notice) and by
# curl -o, in the same run.
#   bash bench/net_download.sh [build-dir] [size-MiB]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
size_mib="${2:-1024}"
host="$build/bin/kestrin-host"
source "$root/bench/lib/common.sh"

open_workspace

mkdir -p "$work/www" "$work/out" "$work/control"
echo "making a ${size_mib} MiB file of random bytes..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/www/big.bin"
bytes=$(stat -c %s "$work/www/big.bin")
port=$(free_port)
start_nginx "$work/nginx" "$port" "$work/www"
url="http://127.0.0.1:$port/big.bin"
# Warm the page cache so both clients read the same way.
cat "$work/www/big.bin" > /dev/null

curl_best=""
for run in 1 2 3; do
    t=$(curl -s -o "$work/out/curl.bin" -w '%{time_total}' "$url")
    cmp -s "$work/www/big.bin" "$work/out/curl.bin" || { echo "curl got a different file" >&2; exit 1; }
    rm -f "$work/out/curl.bin"
    curl_best=$(awk -v a="$t" -v b="$curl_best" 'BEGIN { print (b == "" || a < b) ? a : b }')
done

host_env "$work/hostrun"
data="$HOME/.local/share/Kestrin/Rero"
mkdir -p "$data"
pack_ui "$root/bench/net/DownloadMain.qml" "$data/ui.rcc"

host_best_ms=""
idle_kib=0
growth_kib=0
progress=0
for run in 1 2 3; do
    rm -f "$work/control/"*
    "$host" --bench-url="$url" --bench-dir="$work/out" --bench-control="$work/control" \
        > "$work/host.out" 2> "$work/host.err" &
    HOST_PID=$!
    for _ in $(seq 600); do [ -f "$work/control/ready" ] && break; sleep 0.05; done
    [ -f "$work/control/ready" ] || { echo "host did not start; see its output:" >&2; tail "$work/host.err" >&2; exit 1; }
    sleep 1
    idle=$(kib_of "$HOST_PID" VmRSS)
    touch "$work/control/go"
    peak=$idle
    while kill -0 "$HOST_PID" 2>/dev/null; do
        rss=$(kib_of "$HOST_PID" VmRSS || true)
        [ -n "$rss" ] && [ "$rss" -gt "$peak" ] && peak=$rss
        sleep 0.02
    done
    wait "$HOST_PID" || true
    HOST_PID=""
    [ -f "$work/control/result.json" ] || { echo "host run failed:" >&2; tail "$work/host.err" >&2; exit 1; }
    cmp -s "$work/www/big.bin" "$work/out/host.bin" || { echo "host got a different file" >&2; exit 1; }
    rm -f "$work/out/host.bin"
    ms=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ms"])' "$work/control/result.json")
    run_progress=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(r["progress"])' "$work/control/result.json")
    if [ -z "$host_best_ms" ] || [ "$ms" -lt "$host_best_ms" ]; then host_best_ms=$ms; progress=$run_progress; fi
    if [ $((peak - idle)) -gt "$growth_kib" ]; then growth_kib=$((peak - idle)); fi
    idle_kib=$idle
    echo "  host run $run: ${ms} ms, RSS idle ${idle} KiB, peak ${peak} KiB, ${run_progress} progress notices"
done

awk -v bytes="$bytes" -v c="$curl_best" -v h="$host_best_ms" -v g="$growth_kib" -v i="$idle_kib" -v p="$progress" 'BEGIN {
    mib = bytes / 1048576
    cs = mib / c; hs = mib / (h / 1000)
    printf "download of %d MiB from local nginx, best of 3 runs each:\n", mib
    printf "  curl -o       : %8.3f s  %8.1f MiB/s\n", c, cs
    printf "  kestrin-host  : %8.3f s  %8.1f MiB/s  (UI received %d progress notices)\n", h / 1000, hs, p
    printf "  throughput ratio host/curl: %.2f\n", hs / cs
    printf "  host memory: idle RSS %.1f MiB, largest growth during a download %.1f MiB (limit 32 MiB)\n", i / 1024, g / 1024
}'
