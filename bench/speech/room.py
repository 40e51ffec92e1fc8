#!/usr/bin/env python3
"""The room table of the speech benchmark: exact answers per condition of
conditions.py, for the library and for PocketSphinx decoding directly.

   room.py <bench> <library> <direct> <grammar> <dictionary> <set-folder> [label]

Every file is one session of one login, written as fast as it goes (the
bench's rtf mode); "late" runs at vad_eos 800 and 2000 and counts the
answers heard exactly, and so does "pause"; "refuse" counts the clips that gave any number."""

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
    for condition in ["clean", "pink20", "white30", "pitch300", "child", "late", "refuse", "pause"]:
        refs = open(os.path.join(folder, condition, "answers.txt")).read().split("\n")[:-1]
        files = open(os.path.join(folder, condition, "list.txt")).read().split()
        ref_file = os.path.join(folder, condition, "answers.txt")
        runs = [("", {})] if condition not in ("late", "pause") else [(" vad_eos 800", {"SPEECH_BENCH_VAD_EOS": "800"}),
                                                       (" vad_eos 2000", {"SPEECH_BENCH_VAD_EOS": "2000"})]
        for suffix, env in runs:
            ours = texts(run([bench, "rtf", library, grammar, ref_file] + files, env))
            theirs = texts(run([direct, grammar, dictionary, ref_file] + files))
            if condition == "refuse":
                numbered = lambda ts: sum(1 for t in ts if set(t.split()) & NUMBER_WORDS or t.strip())
                rows.append((condition, f"{numbered(ours)}/{len(files)} gave text",
                             f"{numbered(theirs)}/{len(files)} gave text"))
                continue
            exact = lambda ts: sum(1 for r, t in zip(refs, ts) if r.split() == t.split())
            rows.append((condition + suffix, f"{exact(ours)}/{len(files)} ({100 * exact(ours) / len(files):.0f} %)",
                         f"{exact(theirs)}/{len(files)} ({100 * exact(theirs) / len(files):.0f} %)"))
    print(f"| condition ({label}) | library | direct |")
    print("|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
