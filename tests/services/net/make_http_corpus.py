#!/usr/bin/python3
"""Writes the request corpus of the differential parser check.

Table cases of the parser's tests, shapes the fuzzer found interesting, and
seeded random variants of them; the same seed always gives the same corpus.
    tests/services/net/make_http_corpus.py > tests/services/net/http_corpus.jsonl
    make_http_corpus.py <variants> <seed>   a longer run (bench/net_parser_differential.sh)
"""
import base64
import json
import random
import sys

variants = int(sys.argv[1]) if len(sys.argv) > 1 else 260
seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20261221

cases = []


def add(name, data):
    cases.append({"name": name, "base64": base64.b64encode(data).decode()})


# Hand-written cases: the framing rules one by one.
H = b"Host: h\r\n"
add("simple-get", b"GET /live HTTP/1.1\r\n" + H + b"\r\n")
add("query", b"GET /live?a=1&b=%20 HTTP/1.1\r\n" + H + b"\r\n")
add("post-length", b"POST /live HTTP/1.1\r\n" + H + b"Content-Length: 5\r\n\r\nhello")
add("post-incomplete", b"POST /live HTTP/1.1\r\n" + H + b"Content-Length: 6\r\n\r\nhello")
add("length-lower", b"POST /live HTTP/1.1\r\n" + H + b"content-length: 2\r\n\r\nhiGET")
add("length-zero", b"POST /live HTTP/1.1\r\n" + H + b"Content-Length: 0\r\n\r\nxyz")
add("no-length", b"POST /live HTTP/1.1\r\n" + H + b"\r\n{\"a\":1}")
add("pipelined", b"GET /a HTTP/1.1\r\n" + H + b"\r\nGET /b HTTP/1.1\r\n" + H + b"\r\n")
add("bare-lf", b"GET / HTTP/1.1\nHost: x\n\n")
add("bare-lf-body", b"POST /m HTTP/1.1\nHost: x\nContent-Length: 2\n\nok")
add("mixed-ends", b"POST /m HTTP/1.1\r\nHost: x\nContent-Length: 2\r\n\nok")
add("http10", b"GET /old HTTP/1.0\r\n\r\n")
add("http10-keepalive", b"GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
add("connection-close", b"GET / HTTP/1.1\r\n" + H + b"Connection: close\r\n\r\n")
add("obs-fold", b"POST /live HTTP/1.1\r\n" + H + b" Content-Length: 10\r\n\r\n0123456789")
add("blank-before-colon", b"POST /live HTTP/1.1\r\n" + H + b"Content-Length : 10\r\n\r\n0123456789")
add("no-colon", b"GET / HTTP/1.1\r\n" + H + b"no colon here\r\n\r\n")
add("empty-name", b"GET / HTTP/1.1\r\n" + H + b": v\r\n\r\n")
add("nul-target", b"GET /live\0/x HTTP/1.1\r\n" + H + b"\r\n")
add("nul-value", b"GET / HTTP/1.1\r\n" + H + b"X: a\0b\r\n\r\n")
add("cr-value", b"GET / HTTP/1.1\r\n" + H + b"X: a\rb\r\n\r\n")
add("cr-target", b"GET /a\rb HTTP/1.1\r\n" + H + b"\r\n")
add("double-blank", b"GET  / HTTP/1.1\r\n" + H + b"\r\n")
add("two-parts", b"GET /live\r\n" + H + b"\r\n")
add("garbage", b"hello\r\n\r\n")
add("version-foo", b"GET / FOO/9\r\n" + H + b"\r\n")
add("version-lower", b"GET / http/1.1\r\n" + H + b"\r\n")
add("length-abc", b"POST / HTTP/1.1\r\n" + H + b"Content-Length: abc\r\n\r\n")
add("length-negative", b"POST / HTTP/1.1\r\n" + H + b"Content-Length: -1\r\n\r\n")
add("length-plus", b"POST / HTTP/1.1\r\n" + H + b"Content-Length: +1\r\n\r\na")
add("lengths-differ", b"POST / HTTP/1.1\r\n" + H + b"Content-Length: 1\r\ncontent-length: 2\r\n\r\nab")
add("lengths-agree", b"POST / HTTP/1.1\r\n" + H + b"Content-Length: 1\r\nContent-Length: 1\r\n\r\na")
add("value-tabs", b"GET / HTTP/1.1\r\n" + H + b"X-T:\t\tin\tside \t\r\n\r\n")
add("value-empty", b"GET / HTTP/1.1\r\n" + H + b"X-E:\r\n\r\n")
add("value-obs-text", b"GET / HTTP/1.1\r\n" + H + b"X-U: caf\xc3\xa9\r\n\r\n")
add("method-token", b"M-SEARCH * HTTP/1.1\r\n" + H + b"\r\n")
add("bad-method", b"G(T / HTTP/1.1\r\n" + H + b"\r\n")
add("target-absolute", b"GET http://h/x?y HTTP/1.1\r\n" + H + b"\r\n")
add("partial-line", b"GET /li")
add("partial-headers", b"GET / HTTP/1.1\r\nHost: h\r\n")
add("partial-cr", b"GET / HTTP/1.1\r\nHost: h\r")

# Random variants: requests put together from well-formed and broken pieces.
rng = random.Random(seed)
methods = [b"GET", b"POST", b"PUT", b"OPTIONS", b"DELETE", b"G@T", b""]
targets = [b"/", b"/live", b"/live?x=1", b"/a/b%20c", b"*", b"/\x7f", b"/a b", b""]
versions = [b"HTTP/1.1", b"HTTP/1.0", b"HTTP/1.1", b"HTTP/1.1", b"HTTP/1.2", b"HTTP/1", b"HTTX/1.1"]
names = [b"Accept", b"X-Key", b"User-Agent", b"Origin", b"Content-Type", b"X Y", b"X:Y", b"", b"\tX"]
values = [b"text/plain", b"a b c", b"", b"  padded  ", b"x\x01y", b"caf\xc3\xa9", b"a,b", b"\"q\""]
ends = [b"\r\n", b"\r\n", b"\r\n", b"\n"]
for i in range(variants):
    end = rng.choice(ends)
    line = rng.choice(methods) + b" " + rng.choice(targets) + b" " + rng.choice(versions)
    if rng.random() < 0.05:
        line = line.replace(b" ", b"  ", 1)
    data = line + end + b"Host: h" + end
    used = set()
    for _ in range(rng.randrange(0, 4)):
        name = rng.choice(names)
        if name.lower() in used:
            continue
        used.add(name.lower())
        sep = rng.choice([b": ", b":", b": ", b" : "]) if rng.random() < 0.3 else b": "
        data += name + sep + rng.choice(values) + rng.choice(ends)
    body = b""
    if rng.random() < 0.5:
        body = bytes(rng.choice(b"abcxyz{}\":, ") for _ in range(rng.randrange(0, 40)))
        length = len(body) + rng.choice([0, 0, 0, 1, -1]) if body else 0
        data += b"Content-Length: " + str(max(length, 0)).encode() + rng.choice(ends)
    data += rng.choice(ends) + body
    if rng.random() < 0.15:
        data = data[: rng.randrange(1, len(data))]
    add("random-%03d-%d" % (i, seed) if seed != 20261221 else "random-%03d" % i, data)

for case in cases:
    print(json.dumps(case))
