#!/usr/bin/env python3
"""The room table of the speech benchmark: exact answers per condition of
conditions.py, for the library and for PocketSphinx decoding directly.

   room.py <bench> <library> <direct> <grammar> <dictionary> <set-folder> [label]

Every file is one session of one login, written as fast as it goes (the
bench's rtf mode); "late" runs at vad_eos 800 and 2000 and counts the
answers heard exactly, and so does "pause"; "refuse" counts the clips that
gave any text, and of them those that gave a number. ROOM_DIRECT_BEST ("DIRECT_CMN_CARRY=1 DIRECT_WARP=1.3") adds
a column of direct decoding with those settings (speech_direct.cpp's knobs),
for a comparison with the decoder at its best for a condition."""

import os
import re
import subprocess
import sys

NUMBER_WORDS = set("zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
                   "sixteen seventeen eighteen nineteen twenty thirty forty fifty sixty seventy eighty ninety "
                   "hundred thousand".split())


def texts(output):
    found = {}
    for line in output.splitlines():
        m = re.match(r'utterance=(\d+) reference=".*" recognised="(.*)"$', line)
        if m:
            found[int(m.group(1))] = m.group(2)
    return [found.get(i + 1, "") for i in range(len(found))]


def run(cmd, env=None):
    return subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, **(env or {}))).stdout


def main():
    bench, library, direct, grammar, dictionary, folder = sys.argv[1:7]
    label = sys.argv[7] if len(sys.argv) > 7 else ""
    rows = []
    best = dict(kv.split("=", 1) for kv in os.environ.get("ROOM_DIRECT_BEST", "").split())
    for condition in ["clean", "pink20", "levels", "white30", "pitch300", "child", "late", "refuse", "pause"]:
        refs = open(os.path.join(folder, condition, "answers.txt")).read().split("\n")[:-1]
        files = open(os.path.join(folder, condition, "list.txt")).read().split()
        ref_file = os.path.join(folder, condition, "answers.txt")
        runs = [("", {})] if condition not in ("late", "pause") else [(" vad_eos 800", {"SPEECH_BENCH_VAD_EOS": "800"}),
                                                       (" vad_eos 2000", {"SPEECH_BENCH_VAD_EOS": "2000"})]
        for suffix, env in runs:
            ours = texts(run([bench, "rtf", library, grammar, ref_file] + files, env))
            sides = [ours, texts(run([direct, grammar, dictionary, ref_file] + files))]
            if best:
                sides.append(texts(run([direct, grammar, dictionary, ref_file] + files, best)))
            if condition == "refuse":
                # Any text at all, and of it what holds a number (what would be
                # graded as an answer to a sum; "no", "repeat" are replies).
                spoke = lambda ts: sum(1 for t in ts if t.strip())
                numbered = lambda ts: sum(1 for t in ts if set(t.split()) & NUMBER_WORDS)
                rows.append((condition,) + tuple(f"{spoke(ts)}/{len(files)} gave text, {numbered(ts)} a number"
                                                 for ts in sides))
                continue
            exact = lambda ts: sum(1 for r, t in zip(refs, ts) if r.split() == t.split())
            rows.append((condition + suffix,)
                        + tuple(f"{exact(ts)}/{len(files)} ({100 * exact(ts) / len(files):.0f} %)" for ts in sides))
    extra = f" direct ({' '.join(f'{k}={v}' for k, v in best.items())}) |" if best else ""
    print(f"| condition ({label}) | library | direct |{extra}")
    print("|---|---|---|" + ("---|" if best else ""))
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
