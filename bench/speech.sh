#!/usr/bin/env bash
# Speech recognition: our speech library and the whole host path next to
# PocketSphinx decoding the same audio directly with the same settings
# (kestrin-speech-direct), in the same run.
#   - accuracy: exact answers and word error rate on synthetic maths answers
#     (espeak-ng, three voices, three speeds, 0.5 s of silence before and
#     2.5 s after; the maths grammar) and on recorded human speech
#     (goforward.raw and LibriVox clips from pocketsphinx-testdata; the
#     general language model), on a fresh process;
#   - the first session of a fresh login next to later sessions;
#   - real-time factor on one core, as a ratio to the direct decoder;
#   - delay from the end of speech to the final result for vad_eos 800 and
#     2000 ms, through the session at the capture's pace and through the
#     whole service with PulseAudio (null sink, real-time playback), there
#     from the end of speech in the audio the service received, with how late
#     that audio came after it was played.
#   - rooms and voices: exact answers per condition (noise, noise with the level changing between answers, pitch, a child in
#     a room, an answer 3 s late over a noise floor, clips that are no
#     answer, an answer with a 1.5 s pause inside) on a tuning set (espeak-ng voices) and a report set (flite
#     voices, other sentences), library and direct decoding side by side
#     (bench/speech/conditions.py, room.py); SPEECH_ROOM_ONLY=1 runs only this.
#   bash bench/speech.sh [build-dir] [answers] [answers-for-delays]
#   SPEECH_BENCH_CORE picks the one core of the real-time factor (default 0).
#   SPEECH_BENCH_LOGIN is added to the library's login text, e.g.
#   ",noise_suppression=off,carry_mean=off", or ",answer_threshold=-75" to
#   measure the refusal of what is no answer; ROOM_DIRECT_BEST adds a column
#   of direct decoding with other settings to the room tables (room.py).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
count="${2:-150}"
delay_count="${3:-30}"
core="${SPEECH_BENCH_CORE:-0}"
bench="$build/bin/kestrin-speech-bench"
direct="$build/bin/kestrin-speech-direct"
library="$build/bin/libkestrinmsc.so"
grammar="$build/bin/kestrin-maths.gram"
model=/usr/share/pocketsphinx/model/en-us
testdata=/usr/share/pocketsphinx/test/data
for f in "$bench" "$direct" "$library" "$grammar" "$testdata/goforward.raw"; do
    [ -e "$f" ] || { echo "missing $f (build the host and the benchmarks; pocketsphinx-testdata)"; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The audio set.
python3 "$root/bench/speech/answers.py" "$work/answers" "$count"
cut -f4 "$work/answers/answers.tsv" >"$work/answers.txt"
mapfile -t answers < <(cut -f1 "$work/answers/answers.tsv" | sed "s|^|$work/answers/|; s|\$|.raw|")
mkdir -p "$work/human"
: >"$work/human.txt"
humans=()
sox -t raw -r 16000 -e signed -b 16 -c 1 "$testdata/goforward.raw" -t raw "$work/human/goforward.raw" pad 0.3 1.5
echo "go forward ten meters" >>"$work/human.txt"
humans+=("$work/human/goforward.raw")
while read -r line; do
    id="$(sed -n 's/.*(\(.*\))$/\1/p' <<<"$line")"
    sed 's/^<s> //; s| </s>.*||' <<<"$line" >>"$work/human.txt"
    sox "$testdata/librivox/$id.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/human/$id.raw" pad 0.3 1.5
    humans+=("$work/human/$id.raw")
done <"$testdata/librivox/transcription"

echo "== rooms and voices (tuning set: espeak-ng, 40 answers; report set: flite, 34 answers) =="
python3 "$root/bench/speech/conditions.py" "$work/tune" tune 40
python3 "$root/bench/speech/conditions.py" "$work/report" report 34
python3 "$root/bench/speech/room.py" "$bench" "$library" "$direct" "$grammar" "$model/cmudict-en-us.dict" "$work/tune" tune
python3 "$root/bench/speech/room.py" "$bench" "$library" "$direct" "$grammar" "$model/cmudict-en-us.dict" "$work/report" report
[ "${SPEECH_ROOM_ONLY:-0}" = 1 ] && exit 0
echo

value() { sed -n "s/^$2=//p" "$1" | tail -1; }
side_by_side() { # title ours direct
    printf '%-44s ours exact=%-8s wer=%-6s | direct exact=%-8s wer=%s\n' "$1" "$(value "$2" exact)" "$(value "$2" wer)" \
        "$(value "$3" exact)" "$(value "$3" wer)"
}

echo "== accuracy, fresh process =="
taskset -c "$core" "$bench" rtf "$library" "$grammar" "$work/answers.txt" "${answers[@]}" >"$work/ours-answers.txt"
taskset -c "$core" "$direct" "$grammar" "$model/cmudict-en-us.dict" "$work/answers.txt" "${answers[@]}" >"$work/direct-answers.txt"
side_by_side "maths answers ($count, grammar)" "$work/ours-answers.txt" "$work/direct-answers.txt"
"$bench" rtf "$library" "$model/en-us.lm.bin" "$work/answers.txt" "${answers[@]}" >"$work/ours-answers-lm.txt"
"$direct" "$model/en-us.lm.bin" "$model/cmudict-en-us.dict" "$work/answers.txt" "${answers[@]}" >"$work/direct-answers-lm.txt"
side_by_side "maths answers ($count, language model)" "$work/ours-answers-lm.txt" "$work/direct-answers-lm.txt"
"$bench" rtf "$library" "$model/en-us.lm.bin" "$work/human.txt" "${humans[@]}" >"$work/ours-human.txt"
"$direct" "$model/en-us.lm.bin" "$model/cmudict-en-us.dict" "$work/human.txt" "${humans[@]}" >"$work/direct-human.txt"
side_by_side "recorded speech (${#humans[@]}, language model)" "$work/ours-human.txt" "$work/direct-human.txt"
echo "login_ms (grammar)=$(value "$work/ours-answers.txt" login_ms) (language model)=$(value "$work/ours-human.txt" login_ms)"
python3 - "$work/answers/answers.tsv" "$work/ours-answers.txt" <<'PY'
import re, sys
voices = [line.split("\t")[1] for line in open(sys.argv[1])]
hits = {}
for line in open(sys.argv[2]):
    m = re.match(r'utterance=(\d+) reference="(.*)" recognised="(.*)"$', line.rstrip("\n"))
    if m:
        voice = voices[int(m.group(1)) - 1]
        good, total = hits.get(voice, (0, 0))
        hits[voice] = (good + (m.group(2) == m.group(3)), total + 1)
print("ours by voice: " + ", ".join(f"{v} {g}/{t}" for v, (g, t) in hits.items()))
PY

echo
echo "== first session of a login next to later sessions (maths answers, grammar) =="
"$bench" first-sessions "$library" "$grammar" "$work/answers.txt" "${answers[@]}" >"$work/first.txt"
echo "first sessions: exact=$(value "$work/first.txt" exact) wer=$(value "$work/first.txt" wer)"
echo "later sessions: exact=$(value "$work/ours-answers.txt" exact) wer=$(value "$work/ours-answers.txt" wer)"
diff <(grep '^utterance=' "$work/first.txt") <(grep '^utterance=' "$work/ours-answers.txt") >/dev/null \
    && echo "every answer recognised the same" || echo "some answers differ"

echo
echo "== real-time factor, one core (taskset -c $core), maths answers =="
ours_rtf=$(value "$work/ours-answers.txt" rtf)
direct_rtf=$(value "$work/direct-answers.txt" rtf)
python3 -c "import sys; o, d = map(float, sys.argv[1:]); print(f'ours rtf={o:.4f} direct rtf={d:.4f} ratio ours/direct={o / d:.2f}')" \
    "$ours_rtf" "$direct_rtf"

echo
echo "== end of speech to final result ($delay_count answers) =="
delay_raws=("${answers[@]:0:$delay_count}")
head -n "$delay_count" "$work/answers.txt" >"$work/delay.txt"
"$direct" "$grammar" "$model/cmudict-en-us.dict" "$work/delay.txt" "${delay_raws[@]}" >"$work/direct-delay.txt"
echo "direct on the same answers: exact=$(value "$work/direct-delay.txt" exact) wer=$(value "$work/direct-delay.txt" wer)"
for vad_eos in 800 2000; do
    "$bench" session-delay "$library" "$grammar" "$vad_eos" "$work/delay.txt" "${delay_raws[@]}" >"$work/session-$vad_eos.txt" 2>>"$work/log.txt"
    "$bench" host-delay "$library" "$grammar" "$vad_eos" "$work/delay.txt" "${delay_raws[@]}" >"$work/host-$vad_eos.txt" 2>>"$work/log.txt"
    for side in session host; do
        f="$work/$side-$vad_eos.txt"
        echo "$side vad_eos=$vad_eos: median=$(value "$f" ${side}_delay_median_ms) p95=$(value "$f" ${side}_delay_p95_ms)" \
            "max=$(value "$f" ${side}_delay_max_ms) ms; after the vad_eos window: median=$(value "$f" ${side}_over_vad_eos_median_ms)" \
            "p95=$(value "$f" ${side}_over_vad_eos_p95_ms) ms, within 400 ms: $(value "$f" ${side}_within_400ms_after_vad_eos);" \
            "exact=$(value "$f" ${side}_exact) wer=$(value "$f" ${side}_wer)"
    done
    echo "host vad_eos=$vad_eos: audio heard after it was played by median=$(value "$work/host-$vad_eos.txt" host_arrival_lag_median_ms)" \
        "max=$(value "$work/host-$vad_eos.txt" host_arrival_lag_max_ms) ms (the host's delays count from the end of speech as heard)"
done
