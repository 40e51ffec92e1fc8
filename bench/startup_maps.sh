#!/usr/bin/env bash
# What a bare window costs once it is up, for the host next to qmlscene on
# the same file (bench/startup/BenchMain.qml without its quit), run
# alternately: the shared libraries mapped (distinct files named *.so* in
# /proc/<pid>/maps) and the resident memory (VmRSS) at the first frame, then
# both again 10 s later with the peak (VmHWM), when the host's deferred work
# (the speech login, the microphone check) is done; and for the host the
# time from main() to "speech logged in" (KESTRIN_TRACE_STARTUP's clock, which
# starts at main, so it leaves out the dynamic loading before it).
# The process is stopped (SIGSTOP) as soon as its first-frame line arrives,
# so that work started after the frame is not counted in the first figure.
#   bash bench/startup_maps.sh [build-dir] [runs] [settle-seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"
settle="${3:-10}"
host="$build/bin/kestrin-host"
source "$root/bench/lib/common.sh"
[ -x "$host" ] || { echo "missing $host (build the host first)"; exit 1; }

open_workspace
host_env "$work"
export QT_QUICK_BACKEND=software
data="$HOME/.local/share/Kestrin/Rero"
mkdir -p "$data"
# The bench window, staying up, with one line at its first frame.
sed -e 's/Component.onCompleted: Qt.callLater(Qt.quit)/property bool shown: false\n    onFrameSwapped: if (!shown) { shown = true; console.log("bench: first frame") }/' \
    "$root/bench/startup/BenchMain.qml" > "$work/Up.qml"
grep -q 'bench: first frame' "$work/Up.qml" || { echo "BenchMain.qml changed: no first-frame line"; exit 1; }
pack_ui "$work/Up.qml" "$data/ui.rcc"

libraries() { grep -o '/[^ ]*\.so[^ /]*$' "/proc/$1/maps" | sort -u | wc -l; }

# measure <out-file> <command...>: appends "<libs at frame> <rss at frame>
# <libs later> <rss later> <peak later> <speech ready ms or ->".
measure() {
    local out="$1" log="$work/log" pid start frame libs1 rss1 ready
    shift
    : >"$log"
    start=$(date +%s%N)
    KESTRIN_TRACE_STARTUP=1 "$@" >/dev/null 2>"$log" &
    pid=$!
    for _ in $(seq 2000); do
        grep -q 'bench: first frame' "$log" && break
        sleep 0.005
    done
    kill -STOP "$pid"
    frame=$(date +%s%N)
    libs1=$(libraries "$pid")
    rss1=$(kib_of "$pid" VmRSS)
    kill -CONT "$pid"
    sleep "$settle"
    echo "$libs1 $rss1 $(libraries "$pid") $(kib_of "$pid" VmRSS) $(kib_of "$pid" VmHWM)" \
        "$(sed -n 's/^startup: *\([0-9.]*\) ms .*speech logged in.*/\1/p' "$log" | head -n 1 | grep . || echo -)" \
        "$(( (frame - start) / 1000000 ))" >>"$out"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

: >"$work/host"
: >"$work/qml"
for _ in $(seq "$runs"); do
    measure "$work/host" "$host"
    measure "$work/qml" qmlscene "$work/Up.qml"
done

median_of() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
range_of() { sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "-" hi }'; }
row() {
    local label="$1" column="$2" h q
    h=$(awk -v c="$column" '{ print $c }' "$work/host" | median_of)
    q=$(awk -v c="$column" '{ print $c }' "$work/qml" | median_of)
    printf '  %-34s host %9s (%s)  qmlscene %9s (%s)  ratio %.2f\n' "$label" "$h" \
        "$(awk -v c="$column" '{ print $c }' "$work/host" | range_of)" "$q" \
        "$(awk -v c="$column" '{ print $c }' "$work/qml" | range_of)" "$(echo "$h $q" | awk '{ print $1 / $2 }')"
}
echo "bare window up, $runs runs each alternately, medians (ranges):"
row "libraries at the first frame" 1
row "VmRSS KiB at the first frame" 2
row "libraries ${settle} s later" 3
row "VmRSS KiB ${settle} s later" 4
row "VmHWM KiB ${settle} s later" 5
row "ms from launch to the first-frame line" 7
if grep -qv ' - ' "$work/host"; then
    printf '  %-34s host %9s (%s)\n' "ms from main to speech logged in" \
        "$(awk '$6 != "-" { print $6 }' "$work/host" | median_of)" "$(awk '$6 != "-" { print $6 }' "$work/host" | range_of)"
else
    echo "  speech did not log in within ${settle} s"
fi
