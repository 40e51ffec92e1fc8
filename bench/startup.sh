#!/usr/bin/env bash
# Start-up: process start to the UI's root object and straight out again, for
# the host next to qmlscene, run alternately (host, qmlscene, host, ...) so
# that both see the same machine load. For each case it prints the median of
# the per-pair ratios host/qmlscene and their range, wall time and peak memory
# (maximum resident set, from GNU time):
#   minimal  the host and qmlscene on the very same console-sized window
#   console  the host with our console ui.rcc (--quit-after-load), against
#            qmlscene on that minimal window (qmlscene cannot run the console,
#            which needs the host's bridge and packages)
#   lm       the minimal window with speech configured with the general
#            language model instead of the grammar
#   version  `kestrin-host --version` against `qmlscene --help` (offscreen):
#            qmlscene has no option that prints and exits before its
#            application object, and --help is the one that prints and exits
#            right after it (its exit status is 1; only the time counts)
# Then it checks that a startMsc made as soon as the UI has loaded still
# recognises PocketSphinx's goforward.raw ("go forward ten meters").
#   bash bench/startup.sh [build-dir] [pairs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
pairs="${2:-12}"
host="$build/bin/kestrin-host"
source "$root/bench/lib/common.sh"
[ -x "$host" ] || { echo "missing $host (build the host first)"; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is missing (apt-get install time)"; exit 1; }
(( pairs >= 10 )) || { echo "use at least 10 pairs"; exit 1; }

open_workspace
host_env "$work"
export QT_QUICK_BACKEND=software
data="$HOME/.local/share/Kestrin/Rero"
mkdir -p "$data"
minimal="$root/bench/startup/BenchMain.qml"
pack_ui "$minimal" "$work/minimal.rcc"

# run <out-file> <command...>: appends "<wall ms> <peak KiB>" of one run.
run() {
    local out="$1" start end
    shift
    start=$(date +%s%N)
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000000 )) $(tail -n 1 "$work/rss")" >>"$out"
}

# pair_case <name> <host-setup> <host args...>: $pairs alternating runs, the
# other of each pair qmlscene with the arguments in qml_args.
qml_args=("$minimal")
pair_case() {
    local name="$1" setup="$2"
    shift 2
    : >"$work/$name.host"
    : >"$work/$name.qml"
    "$setup"
    run /dev/null "$host" "$@"     # warm-up of both, not counted
    run /dev/null qmlscene "${qml_args[@]}"
    for _ in $(seq "$pairs"); do
        run "$work/$name.host" "$host" "$@"
        run "$work/$name.qml" qmlscene "${qml_args[@]}"
    done
}

use_minimal() { cp "$work/minimal.rcc" "$data/ui.rcc"; unset KESTRIN_SPEECH_LANGUAGESOURCE; }
use_console() { rm -f "$data/ui.rcc"; unset KESTRIN_SPEECH_LANGUAGESOURCE; }
use_lm() { cp "$work/minimal.rcc" "$data/ui.rcc"; export KESTRIN_SPEECH_LANGUAGESOURCE=lm; }

# report <name> <column> <label>: median host and qmlscene values and the
# median and range of the per-pair ratios.
report() {
    local mh mq mr lo hi
    read -r mh _ _ mq _ _ mr lo hi < <(paste -d' ' "$work/$1.host" "$work/$1.qml" |
        awk -v c="$2" '{ print $(c), $(c + 2) }' | pair_stats)
    printf "  %-34s host %8.1f  qmlscene %8.1f  ratio %.2f (range %.2f-%.2f)\n" "$3" "$mh" "$mq" "$mr" "$lo" "$hi"
}

pair_case minimal use_minimal
pair_case console use_console --quit-after-load
pair_case lm use_lm
qml_args=(--help)
pair_case version use_minimal --version
qml_args=("$minimal")

echo "start-up, $pairs pairs run alternately (process start to root object and exit):"
report minimal 1 "minimal window, wall ms"
report minimal 2 "minimal window, peak KiB"
report console 1 "console ui.rcc, wall ms"
report console 2 "console ui.rcc, peak KiB"
report lm 1 "speech with language model, wall ms"
report lm 2 "speech with language model, peak KiB"
report version 1 "--version (qmlscene --help), wall ms"
report version 2 "--version (qmlscene --help), peak KiB"

# A start right after load: the login is still running then, and the start
# waits for it on the speech worker.
raw=/usr/share/pocketsphinx/test/data/goforward.raw
if [ -r "$raw" ]; then
    # The file plugin hands the file out at once, so the silence that ends
    # the utterance must be in it.
    sox -t raw -r 16000 -e signed-integer -b 16 -c 1 "$raw" -t raw "$work/goforward.raw" pad 0.3 3
    cat >"$work/alsa.conf" <<CONF
</usr/share/alsa/alsa.conf>
pcm.!default {
    type file
    slave.pcm "null"
    file "/dev/null"
    infile "$work/goforward.raw"
    format "raw"
}
CONF
    cat >"$work/Speech.qml" <<'QML'
import QtQuick 2.15
Item {
    Connections {
        target: ztutil
        function onSendMscResult(result, is_last) { if (is_last === 1) { console.log("recognised: " + result); Qt.quit() } }
        function onSendMscError(error) { console.log("speech error: " + error) }
        function onSendMscInitFailed() { console.log("speech init failed"); Qt.quit() }
    }
    Timer { interval: 30000; running: true; onTriggered: Qt.quit() }
    Component.onCompleted: ztutil.startMsc(800)
}
QML
    pack_ui "$work/Speech.qml" "$data/ui.rcc"
    heard=$(ALSA_CONFIG_PATH="$work/alsa.conf" KESTRIN_SPEECH_LANGUAGESOURCE=lm "$host" 2>&1 \
        | sed -n 's/.*recognised: \(.*\)"$/\1/p' | head -n 1)
    echo "startMsc right after load, goforward.raw, language model: \"$heard\" (expected \"go forward ten meters\")"
else
    echo "goforward.raw not found (apt-get install pocketsphinx-testdata): recognition check skipped"
fi
