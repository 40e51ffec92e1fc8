#!/usr/bin/env python3
"""Writes the UI's click sound: 60 ms of a fading 880 Hz tone, 16 kHz mono."""
import math
import struct
import sys
import wave

rate = 16000
samples = rate * 60 // 1000
with wave.open(sys.argv[1], "wb") as out:
    out.setnchannels(1)
    out.setsampwidth(2)
    out.setframerate(rate)
    frames = b"".join(
        struct.pack("<h", int(9000 * (1 - i / samples) * math.sin(2 * math.pi * 880 * i / rate)))
        for i in range(samples))
    out.writeframes(frames)
