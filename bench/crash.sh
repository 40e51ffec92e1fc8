#!/usr/bin/env bash
# Crash capture: time from the fault to the end of the process, and the dump's
# size, for the host with 40 threads; next to gdb's gcore writing a core file
# of the same host, in the same run.
#   bash bench/crash.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-7}"
host="$build/bin/kestrin-host"
threads_lib="$build/lib/libkestrin-bench-threads.so"
target_threads=40
source "$root/bench/lib/common.sh"

open_workspace
host_env "$work"
pack_ui "$root/bench/crash/CrashMain.qml" "$work/ui.rcc"
data="$HOME/.local/share/Kestrin/Rero"
crashes="$data/crashs"
mkdir -p "$data"
cp "$work/ui.rcc" "$data/ui.rcc"

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
threads_in() { grep -a -o -m1 $'Threads:\t[0-9]*' "$1" | cut -f2; }

# One crash of the host with $1 extra threads: prints "<ms> <dump bytes>
# <threads>", the time from the crash test's log line to the end of the
# host's standard error (the process is gone).
crash_once() {
    rm -f "$crashes"/*.dmp "$data/ready"
    echo yes > "$data/crash-now"
    local start="" end line
    while IFS= read -r line; do
        case "$line" in *触发崩溃测试*) start=$EPOCHREALTIME ;; esac
    done < <(LD_PRELOAD="$threads_lib" KESTRIN_BENCH_THREADS="$1" "$host" 2>&1 >/dev/null)
    end=$EPOCHREALTIME
    local dump
    dump="$(ls "$crashes"/*.dmp)"
    awk -v s="$start" -v e="$end" -v b="$(stat -c %s "$dump")" -v t="$(threads_in "$dump")" \
        'BEGIN { printf "%.0f %.0f %d\n", (e - s) * 1000, b, t }'
}

# The host's own threads, then enough extra ones for $target_threads in all.
own=$(crash_once 0 | cut -d' ' -f3)
extra=$(( target_threads > own ? target_threads - own : 0 ))
crash_once "$extra" >/dev/null # warm-up
for _ in $(seq "$runs"); do crash_once "$extra"; done > "$work/crashes.txt"
capture_ms=$(cut -d' ' -f1 "$work/crashes.txt" | median)
dump_bytes=$(cut -d' ' -f2 "$work/crashes.txt" | median)
dump_threads=$(cut -d' ' -f3 "$work/crashes.txt" | median)

# gcore of the same host, idle with the same threads.
rm -f "$data/crash-now" "$data/ready"
gcore_ms() {
    rm -f "$data/ready" "$work"/core.*
    LD_PRELOAD="$threads_lib" KESTRIN_BENCH_THREADS="$extra" "$host" >/dev/null 2>&1 &
    HOST_PID=$!
    for _ in $(seq 400); do [ -e "$data/ready" ] && break; sleep 0.05; done
    local start end
    start=$EPOCHREALTIME
    gcore -o "$work/core" "$HOST_PID" >/dev/null 2>&1
    end=$EPOCHREALTIME
    kill "$HOST_PID" 2>/dev/null || true
    wait "$HOST_PID" 2>/dev/null || true
    HOST_PID=""
    awk -v s="$start" -v e="$end" -v b="$(stat -c %s "$work"/core.*)" 'BEGIN { printf "%.0f %.0f\n", (e - s) * 1000, b }'
}
for _ in $(seq "$runs"); do gcore_ms; done > "$work/gcore.txt"
core_ms=$(cut -d' ' -f1 "$work/gcore.txt" | median)
core_bytes=$(cut -d' ' -f2 "$work/gcore.txt" | median)

echo "crash capture, median of $runs runs, host with $dump_threads threads:"
echo "  fault to process end (dump, no webhook set)     : ${capture_ms} ms, dump $(( dump_bytes / 1024 )) KiB"
echo "  gcore of the same host                          : ${core_ms} ms, core $(( core_bytes / 1024 )) KiB"
awk -v c="$capture_ms" -v g="$core_ms" 'BEGIN { printf "  ratio capture/gcore (time): %.3f\n", c / g }'
awk -v c="$dump_bytes" -v g="$core_bytes" 'BEGIN { printf "  ratio dump/core (size)    : %.4f\n", c / g }'
