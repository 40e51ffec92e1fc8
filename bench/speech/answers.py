#!/usr/bin/env python3
"""Spoken maths answers for the speech benchmark.

   answers.py <folder> <count> [seed]

Writes <folder>/answers.tsv (one "name<TAB>voice<TAB>speed<TAB>text" line per
answer) and <folder>/<name>.raw (16 kHz mono 16-bit PCM: espeak-ng, sox, 0.5 s
of silence before and 2.5 s after; the same bytes on every run). Voices and
speeds rotate, so every voice speaks every kind of answer."""

import os
import random
import subprocess
import sys

DIGITS = "zero one two three four five six seven eight nine".split()
TEENS = "ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen".split()
TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()
VOICES = ["en-us", "en-gb+m3", "en-us+f3"]
SPEEDS = [140, 160, 175]


def below100(n):
    if n < 10:
        return DIGITS[n]
    if n < 20:
        return TEENS[n - 10]
    return TENS[n // 10] + ("" if n % 10 == 0 else " " + DIGITS[n % 10])


def spoken(n, rng):
    """A number from 0 to 1000 as a child might say it."""
    if n == 0:
        return "zero"
    if n == 1000:
        return rng.choice(["one thousand", "a thousand"])
    if n < 100:
        return below100(n)
    hundreds = n // 100
    rest = n % 100
    head = "a hundred" if hundreds == 1 and rng.random() < 0.3 else DIGITS[hundreds] + " hundred"
    if rest == 0:
        return head
    return head + (" and " if rng.random() < 0.7 else " ") + below100(rest)


def answer(i, rng):
    kind = i % 10
    if kind in (0, 1, 2):
        # Numbers alone, with teens and tens weighted in: they are the hard part.
        n = rng.choice([rng.randint(0, 1000), rng.randint(10, 99), rng.choice([13, 14, 15, 16, 17, 18, 19, 30, 40, 50, 60, 70, 80, 90])])
        return spoken(n, rng)
    if kind == 3:
        return rng.choice(["the answer is ", "it is ", "i think "]) + spoken(rng.randint(0, 1000), rng)
    if kind in (4, 5):
        a, b = rng.randint(0, 20), rng.randint(0, 20)
        op = rng.choice(["plus", "minus", "times"])
        value = {"plus": a + b, "minus": a - b, "times": a * b}[op]
        text = f"{spoken(a, rng)} {op} {spoken(b, rng)}"
        if 0 <= value <= 1000 and rng.random() < 0.7:
            text += " " + rng.choice(["equals", "is"]) + " " + spoken(value, rng)
        return text
    if kind == 6:
        return rng.choice(["yes", "no", "i don't know", "next", "again", "finished"])
    return spoken(rng.choice([rng.randint(11, 19), rng.randint(2, 9) * 10, rng.randint(100, 999)]), rng)


def main():
    folder, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 7)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "answers.tsv"), "w") as table:
        for i in range(count):
            text = answer(i, rng)
            voice = VOICES[i % len(VOICES)]
            speed = SPEEDS[(i // len(VOICES)) % len(SPEEDS)]
            name = f"a{i:03d}"
            wav = os.path.join(folder, name + ".wav")
            subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", wav, text], check=True)
            # -R: the dither that sox adds when it resamples is the same on
            # every run, so that two runs decode the same audio.
            subprocess.run(["sox", "-R", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
                            os.path.join(folder, name + ".raw"), "pad", "0.5", "2.5"], check=True)
            os.remove(wav)
            table.write(f"{name}\t{voice}\t{speed}\t{text}\n")


if __name__ == "__main__":
    main()
