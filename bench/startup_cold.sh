#!/usr/bin/env bash
# Start-up with a cold page cache: before each run every clean cached page of
# the machine is dropped (sync; echo 3 > /proc/sys/vm/drop_caches, as root),
# so the libraries, plugins, fonts and packages are read from disk again.
# Alternately the host with our bundled console (--quit-after-load: process
# start to the UI's root object and out) and qmlscene on the minimal window
# (bench/startup/BenchMain.qml, which quits once loaded). Prints the median
# wall time of each and the median of the per-pair ratios with their range.
# Other processes on the machine lose their cache too, and their reads compete
# with these: run it on a quiet machine and say how busy it was.
#   bash bench/startup_cold.sh [build-dir] [pairs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
pairs="${2:-5}"
host="$build/bin/kestrin-host"
source "$root/bench/lib/common.sh"
[ -x "$host" ] || { echo "missing $host (build the host first)"; exit 1; }
[ -w /proc/sys/vm/drop_caches ] || { echo "cannot drop the page cache (needs root and a writable /proc/sys)"; exit 1; }

open_workspace
host_env "$work"
export QT_QUICK_BACKEND=software
minimal="$root/bench/startup/BenchMain.qml"
rm -f "$HOME/.local/share/Kestrin/Rero/ui.rcc"

cold() {
    local start end
    sync
    echo 3 > /proc/sys/vm/drop_caches
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    echo $(( (end - start) / 1000000 ))
}

: >"$work/pairs"
for _ in $(seq "$pairs"); do
    h=$(cold "$host" --quit-after-load)
    q=$(cold qmlscene "$minimal")
    echo "$h $q" >>"$work/pairs"
done
read -r mh lo_h hi_h mq lo_q hi_q mr lo hi < <(pair_stats <"$work/pairs")
printf "cold page cache, %d pairs: console host %.0f ms (%.0f-%.0f), qmlscene minimal %.0f ms (%.0f-%.0f), ratio %.2f (range %.2f-%.2f)\n" \
    "$(wc -l <"$work/pairs")" "$mh" "$lo_h" "$hi_h" "$mq" "$lo_q" "$hi_q" "$mr" "$lo" "$hi"
