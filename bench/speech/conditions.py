#!/usr/bin/env python3
"""Spoken maths answers in rooms and voices, for the speech benchmark.

   conditions.py <folder> <tune|report> <count>

tune:   espeak-ng voices (the benchmark's own, answers.py seed 7).
report: flite voices (kal16, slt, rms, awb) and other sentences (seed 11),
        kept for checking only: nothing is tuned on them.
Writes, for each condition, <folder>/<condition>/answers.txt (references, one
a line) and list.txt (raw files, 16 kHz mono 16-bit), the same bytes on every
run (fixed seeds; sox -R):
  clean      the answer, 0.5 s before and 2.5 s after
  pink20     pink noise mixed 20 dB under the speech
  levels     the same, but each answer louder or quieter than the last (-14
             to +4 dB: children near and far from the microphone), so the
             room's level changes from one session to the next
  white30    white noise 30 dB under the speech
  pitch300   pitch +300 cents (a higher voice)
  child      +400 cents, 0.9x tempo, small-room reverb, pink noise at 20 dB
  late       the answer 3 s after the start over pink noise at -60 dBFS
  refuse     out-of-grammar speech and noise alone (reference: empty)
  pause      an answer with 1.5 s of silence inside it ("twenty ... four"),
             0.5 s before and 2.5 s after"""

import array
import math
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import answers  # noqa: E402

RAW = ["-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer"]
REFUSE = ["um", "hmm", "banana", "hmm let me think", "i like dogs", "what is that", "my cat is called tom",
          "can i go outside", "uh huh", "oh dear", "hello there", "i want a biscuit"]
# Answers said in two parts with a pause between: a child thinking.
PAUSED = [("twenty", "four"), ("the answer is", "forty two"), ("seven plus", "five equals twelve"),
          ("three hundred and", "sixty")]


def synth(voice, text, wav, speed):
    if voice.startswith("flite:"):
        subprocess.run(["flite", "-voice", voice[6:], "--setf", f"duration_stretch={160 / speed:.2f}", "-t", text,
                        "-o", wav], check=True)
    else:
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", wav, text], check=True)


def read(path):
    data = array.array("h")
    with open(path, "rb") as f:
        data.frombytes(f.read())
    return data


def write(path, data):
    with open(path, "wb") as f:
        f.write(data.tobytes())


def rms(data):
    loud = [s for s in data if abs(s) > 300] or [1]
    return math.sqrt(sum(s * s for s in loud) / len(loud))


def noise(kind, samples, seed, path):
    subprocess.run(["sox", "-R", "-n"] + RAW + [path, "synth", f"{samples / 16000:.4f}", kind + "noise"], check=True,
                   env=dict(os.environ, SOX_OPTS=""))
    # sox's noise has its own fixed seed with -R; shift it by the seed so
    # that every clip gets other noise.
    data = read(path)
    shift = (seed * 7919) % max(1, len(data))
    return data[shift:] + data[:shift]


def mix(speech, noise_data, level):
    out = array.array("h", speech)
    for i in range(len(out)):
        out[i] = max(-32768, min(32767, int(out[i] + noise_data[i % len(noise_data)] * level)))
    return out


def with_noise(speech, kind, snr_db, seed, tmp):
    n = noise(kind, len(speech), seed, tmp)
    level = rms(speech) / (math.sqrt(sum(s * s for s in n) / len(n)) * 10 ** (snr_db / 20))
    return mix(speech, n, level)


def main():
    folder, which, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if which == "tune":
        voices, seed = answers.VOICES, 7
    else:
        voices, seed = ["flite:kal16", "flite:slt", "flite:rms", "flite:awb"], 11
    rng = random.Random(seed)
    conditions = ["clean", "pink20", "levels", "white30", "pitch300", "child", "late", "refuse", "pause"]
    # Its own draws, so that the other conditions stay as they were.
    gains = random.Random(seed + 1000)
    for c in conditions:
        os.makedirs(os.path.join(folder, c), exist_ok=True)
    refs = {c: [] for c in conditions}
    lists = {c: [] for c in conditions}
    tmp = os.path.join(folder, "tmp.raw")
    wav = os.path.join(folder, "tmp.wav")
    items = [(answers.answer(i, rng), False) for i in range(count)] + [(t, True) for t in REFUSE]
    for i, (text, refuse) in enumerate(items):
        voice = voices[i % len(voices)]
        speed = answers.SPEEDS[(i // len(voices)) % len(answers.SPEEDS)]
        synth(voice, text, wav, speed)
        base = os.path.join(folder, f"s{i:03d}.raw")
        subprocess.run(["sox", "-R", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
                        base, "pad", "0.5", "2.5"], check=True)
        speech = read(base)

        def put(condition, data, reference):
            path = os.path.join(folder, condition, f"s{i:03d}.raw")
            write(path, data)
            refs[condition].append(reference)
            lists[condition].append(path)

        if refuse:
            put("refuse", speech, "")
            continue
        put("clean", speech, text)
        put("pink20", with_noise(speech, "pink", 20, seed + i, tmp), text)
        gain = 10 ** (gains.uniform(-14, 4) / 20)
        scaled = array.array("h", (max(-32768, min(32767, int(s * gain))) for s in speech))
        put("levels", with_noise(scaled, "pink", 20, seed + i, tmp), text)
        put("white30", with_noise(speech, "white", 30, seed + i, tmp), text)
        pitched = os.path.join(folder, "pitch.raw")
        subprocess.run(["sox", "-R"] + RAW + [base] + RAW + [pitched, "pitch", "300"], check=True)
        put("pitch300", read(pitched), text)
        subprocess.run(["sox", "-R"] + RAW + [base] + RAW + [pitched, "pitch", "400", "tempo", "0.9", "reverb", "30",
                                                               "50", "20", "pad", "0", "0.3"], check=True)
        put("child", with_noise(read(pitched), "pink", 20, seed + i, tmp), text)
        lead = array.array("h", [0] * (3 * 16000 - 8000)) + speech
        n = noise("pink", len(lead), seed + i, tmp)
        level = 10 ** (-60 / 20) * 32768 / math.sqrt(sum(s * s for s in n) / len(n))
        put("late", mix(lead, n, level), text)
    # Noise alone: a room, a fan, a hiss.
    for j, (kind, db) in enumerate([("pink", -60), ("pink", -45), ("brown", -40), ("white", -50)]):
        n = noise(kind, 4 * 16000, seed + 100 + j, tmp)
        level = 10 ** (db / 20) * 32768 / math.sqrt(sum(s * s for s in n) / len(n))
        path = os.path.join(folder, "refuse", f"noise{j}.raw")
        write(path, mix(array.array("h", [0] * len(n)), n, level))
        refs["refuse"].append("")
        lists["refuse"].append(path)
    # Every voice says every paused answer (no draw from rng, so the other
    # conditions stay as they were).
    for j, (pair, voice) in enumerate((p, v) for p in PAUSED for v in voices):
        parts = []
        for k, text in enumerate(pair):
            synth(voice, text, wav, answers.SPEEDS[1])
            part = os.path.join(folder, f"pause{k}.raw")
            subprocess.run(["sox", "-R", wav] + RAW + [part], check=True)
            parts.append(read(part))
            os.remove(part)
        gap = array.array("h", [0] * 8000)
        data = gap + parts[0] + array.array("h", [0] * 24000) + parts[1] + gap * 5
        path = os.path.join(folder, "pause", f"p{j:03d}.raw")
        write(path, data)
        refs["pause"].append(" ".join(pair))
        lists["pause"].append(path)
    for c in conditions:
        with open(os.path.join(folder, c, "answers.txt"), "w") as f:
            f.write("".join(r + "\n" for r in refs[c]))
        with open(os.path.join(folder, c, "list.txt"), "w") as f:
            f.write("".join(p + "\n" for p in lists[c]))
    for p in (tmp, wav):
        if os.path.exists(p):
            os.remove(p)


if __name__ == "__main__":
    main()
