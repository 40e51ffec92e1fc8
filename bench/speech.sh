#!/usr/bin/env bash
# Speech recognition: the real-time factor of our speech library on one core
# (CPU time spent decoding over the length of the audio) next to PocketSphinx's
# own pocketsphinx_continuous on the same audio, model and grammar in the same
# run; and the delay from the end of speech to the final result, through the
# session at the capture's pace and through the whole service with PulseAudio.
#   bash bench/speech.sh [build-dir] [vad_eos-ms]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
vad_eos="${2:-800}"
bench="$build/bin/kestrin-speech-bench"
library="$build/bin/libkestrinmsc.so"
grammar="$build/bin/kestrin-maths.gram"
model=/usr/share/pocketsphinx/model/en-us
for f in "$bench" "$library" "$grammar"; do
    [ -e "$f" ] || { echo "missing $f (build the host and the benchmarks)"; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Spoken answers a child might give, synthesised: 0.5 s of silence before,
# 2 s after each.
sentences=(
    "seven plus five equals twelve"
    "the answer is forty two"
    "three hundred and sixty five"
    "nine times eight equals seventy two"
    "one thousand"
    "yes"
    "no"
    "i don't know"
    "twenty minus six is fourteen"
    "the answer is five hundred and one"
)
: >"$work/reference.txt"
raws=()
wavs=()
i=0
for s in "${sentences[@]}"; do
    i=$((i + 1))
    espeak-ng -v en-us+klatt -s 150 -w "$work/s$i.wav" "$s"
    sox "$work/s$i.wav" -r 16000 -c 1 -b 16 -e signed-integer "$work/u$i.wav" pad 0.5 2
    sox "$work/u$i.wav" -t raw "$work/u$i.raw"
    echo "$s" >>"$work/reference.txt"
    raws+=("$work/u$i.raw")
    wavs+=("$work/u$i.wav")
done
sox "${wavs[@]}" "$work/all.wav"
audio_s=$(soxi -D "$work/all.wav")

echo "== real-time factor, one core (taskset -c 0) =="
taskset -c 0 "$bench" rtf "$library" "$grammar" "$work/reference.txt" "${raws[@]}" | tee "$work/ours.txt"
value() { sed -n "s/^$1=//p" "$work/ours.txt"; }

# The standard tool: the same audio as one file, decoded once with the same
# model, dictionary and grammar; its CPU time includes loading the model, so
# a run on 0.1 s of silence gives the loading part to take off.
sox -n -r 16000 -c 1 -b 16 "$work/blank.wav" trim 0 0.1
cpu_ms() {
    python3 -c '
import resource, subprocess, sys
with open(sys.argv[1], "w") as out:
    subprocess.run(["taskset", "-c", "0"] + sys.argv[2:], stdout=out, stderr=subprocess.DEVNULL, check=True)
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(round((usage.ru_utime + usage.ru_stime) * 1000))
' "$@"
}
tool=(pocketsphinx_continuous -hmm "$model/en-us" -dict "$model/cmudict-en-us.dict" -jsgf "$grammar" -logfn /dev/null)
tool_total_ms=$(cpu_ms "$work/tool.txt" "${tool[@]}" -infile "$work/all.wav")
tool_load_ms=$(cpu_ms "$work/blank.txt" "${tool[@]}" -infile "$work/blank.wav")
tool_decode_ms=$((tool_total_ms - tool_load_ms))
echo "pocketsphinx_continuous: total_cpu_ms=$tool_total_ms load_cpu_ms=$tool_load_ms decode_cpu_ms=$tool_decode_ms"
echo "pocketsphinx_continuous output:"
sed 's/^/    /' "$work/tool.txt"
python3 - "$(value decode_cpu_ms)" "$tool_decode_ms" "$audio_s" "$(value audio_s)" <<'PY'
import sys
ours, tool, tool_audio, our_audio = (float(x) for x in sys.argv[1:5])
print(f"ours: rtf={ours / 1000 / our_audio:.4f} (decode {ours:.0f} ms CPU for {our_audio:.2f} s)")
print(f"pocketsphinx_continuous: rtf={tool / 1000 / tool_audio:.4f} (decode {tool:.0f} ms CPU for {tool_audio:.2f} s)")
if tool > 0:
    print(f"ratio ours/tool = {(ours / our_audio) / (tool / tool_audio):.2f}")
PY

echo
echo "== end of speech to final result, vad_eos=$vad_eos ms =="
"$bench" session-delay "$library" "$grammar" "$vad_eos" "${raws[@]}"
echo
"$bench" host-delay "$library" "$grammar" "$vad_eos" "${raws[@]}"
