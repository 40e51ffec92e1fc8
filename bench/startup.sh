#!/usr/bin/env bash
# Start-up time: process start to the UI's root object (and straight out
# again), for the host with our console ui.rcc and with a plain QML window,
# next to qmlscene loading that same plain window, in the same run.
#   bash bench/startup.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-15}"
host="$build/bin/kestrin-host"
source "$root/bench/lib/common.sh"

open_workspace
mkdir -p "$work/home" "$work/tmp"
pack_ui "$root/bench/startup/BenchMain.qml" "$work/plain.rcc"

export QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software TMPDIR="$work/tmp"
data="$work/home/.local/share/Kestrin/Rero"

# Median wall time in milliseconds of "$@" over $runs runs (after one warm-up).
median_ms() {
    "$@" >/dev/null 2>&1 || true
    for _ in $(seq "$runs"); do
        local start end
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1 || true
        end=$(date +%s%N)
        echo $(( (end - start) / 1000000 ))
    done | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}

console_ms=$(HOME="$work/home" median_ms "$host" --quit-after-load)
mkdir -p "$data" && cp "$work/plain.rcc" "$data/ui.rcc"
host_plain_ms=$(HOME="$work/home" median_ms "$host")
qmlscene_ms=$(HOME="$work/home" median_ms qmlscene "$root/bench/startup/BenchMain.qml")

echo "start-up, median of $runs runs (process start to root object and exit):"
echo "  kestrin-host, console ui.rcc : ${console_ms} ms"
echo "  kestrin-host, plain window   : ${host_plain_ms} ms"
echo "  qmlscene,     plain window   : ${qmlscene_ms} ms"
awk -v h="$host_plain_ms" -v q="$qmlscene_ms" 'BEGIN { printf "  ratio host/qmlscene (same QML): %.2f\n", h / q }'
