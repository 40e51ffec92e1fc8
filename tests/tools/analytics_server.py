#!/usr/bin/env python3
"""A local analytics server for the tests and benchmarks.

Takes the batch requests of the host's analytics client: a POST to any path
whose body is "data_list=" + percent-encoded Base64 of a gzip-compressed
JSON array of records + "&gzip=1". It decodes every batch (percent-decoding,
Base64, gunzip, JSON), keeps it, and answers as it is told: 200, 500, or not
at all (it holds the request open without a word until the client gives up),
or redirect it elsewhere (302); "cycle" answers 200, 500 and nothing in turn.

    analytics_server.py [--port N] [--mode 200|500|302|hang|cycle]
        [--tls-cert PEM --tls-key PEM] [--save-dir DIR] [--exit-on-stdin-eof]

With --tls-cert and --tls-key it speaks HTTPS with that certificate. With
--save-dir it also writes the decompressed text of every batch that decoded
to DIR/batch-NNNNN.json (for the benchmarks' standard-tool runs).

Once listening the server prints "PORT <n>" on standard output.

Control requests for tests:
    POST /__control/mode    body "200", "500", "302", "hang" or "cycle"
    POST /__control/delay   body: milliseconds to wait before every answer
    GET  /__control/batches every batch received, oldest first:
         {"status": answered status or null, "records": [...] or null,
          "error": why the body did not decode or null, "userAgent": ...,
          "contentType": ..., "cookie": ..., "strictEncoding": bool,
          "bodyBytes": n, "requestBytes": n (request line, headers and body)}
    GET  /__control/stats   {"batches": n, "records": n, "bodyBytes": n,
                             "requestBytes": n, "delivered": n,
                             "lastDeliveredMs": wall-clock ms of the last
                             200 answer, or null}
    POST /__control/reset   forget every batch

With --exit-on-stdin-eof it stops when its standard input closes, so that a
test that dies does not leave it running.
"""

import argparse
import base64
import binascii
import gzip
import json
import os
import re
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREFIX = b"data_list="
SUFFIX = b"&gzip=1"
# Percent-encoding as the client writes it: unreserved bytes as they are,
# everything else as %XX with upper-case digits.
STRICT = re.compile(rb"^(?:[A-Za-z0-9\-_.~]|%[0-9A-F]{2})*$")
HANG_SECONDS = 10
MODES = ("200", "500", "302", "hang", "cycle")
CYCLE = ("200", "500", "hang")


class State:
    def __init__(self, mode):
        self.lock = threading.Lock()
        self.mode = mode
        self.delay = 0.0
        self.batches = []
        self.turn = 0
        self.saved = 0


def decode_body(body):
    """Returns (records, strict, error, text)."""
    if not body.startswith(PREFIX) or not body.endswith(SUFFIX):
        return None, False, "body is not data_list=...&gzip=1", None
    encoded = body[len(PREFIX):len(body) - len(SUFFIX)]
    strict = STRICT.match(encoded) is not None
    try:
        raw = base64.b64decode(urllib.parse.unquote_to_bytes(encoded), validate=True)
    except (binascii.Error, ValueError) as error:
        return None, strict, "base64: %s" % error, None
    try:
        text = gzip.decompress(raw)
    except (OSError, EOFError) as error:
        return None, strict, "gzip: %s" % error, None
    try:
        records = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        return None, strict, "json: %s" % error, text
    if not isinstance(records, list):
        return None, strict, "json: not an array", text
    return records, strict, None, text


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "AnalyticsTestServer"

    def setup(self):
        super().setup()
        # Headers and body go out in two writes; without this, delayed
        # acknowledgements hold every answer on a kept-alive connection.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, format, *args):
        pass

    def answer(self, status, body, content_type="text/plain"):
        payload = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def do_GET(self):
        state = self.server.state
        if self.path == "/__control/batches":
            with state.lock:
                data = json.dumps(state.batches)
            self.answer(200, data, "application/json")
        elif self.path == "/__control/stats":
            with state.lock:
                stats = {
                    "batches": len(state.batches),
                    "records": sum(len(b["records"] or []) for b in state.batches),
                    "delivered": sum(len(b["records"] or []) for b in state.batches if b["status"] == 200),
                    "bodyBytes": sum(b["bodyBytes"] for b in state.batches),
                    "requestBytes": sum(b["requestBytes"] for b in state.batches),
                    "lastDeliveredMs": max((b["answeredMs"] for b in state.batches
                                            if b["status"] == 200 and b["answeredMs"]), default=None),
                }
            self.answer(200, json.dumps(stats), "application/json")
        else:
            self.answer(404, "not found")

    def do_POST(self):
        state = self.server.state
        body = self.read_body()
        if self.path == "/__control/mode":
            mode = body.decode("ascii", "replace").strip()
            if mode not in MODES:
                self.answer(400, "mode is one of " + ", ".join(MODES))
                return
            with state.lock:
                state.mode = mode
            self.answer(200, "ok")
            return
        if self.path == "/__control/delay":
            with state.lock:
                state.delay = int(body or b"0") / 1000.0
            self.answer(200, "ok")
            return
        if self.path == "/__control/reset":
            with state.lock:
                state.batches = []
                state.delay = 0.0
            self.answer(200, "ok")
            return

        records, strict, error, text = decode_body(body)
        head = len(self.raw_requestline) + len(str(self.headers).encode("latin-1")) + 2
        batch = {
            "path": self.path,
            "status": None,
            "records": records,
            "error": error,
            "userAgent": self.headers.get("User-Agent"),
            "contentType": self.headers.get("Content-Type"),
            "cookie": self.headers.get("Cookie"),
            "strictEncoding": strict,
            "bodyBytes": len(body),
            "requestBytes": head + len(body),
            "answeredMs": None,
        }
        save_dir = self.server.save_dir
        if save_dir and text is not None:
            with state.lock:
                state.saved += 1
                name = os.path.join(save_dir, "batch-%05d.json" % state.saved)
            with open(name, "wb") as saved:
                saved.write(text)
        with state.lock:
            mode = state.mode
            if mode == "cycle":
                mode = CYCLE[state.turn % len(CYCLE)]
                state.turn += 1
            delay = state.delay
            state.batches.append(batch)
        if delay > 0:
            time.sleep(delay)
        if error is not None:
            with state.lock:
                batch["status"] = 400
            self.answer(400, error)
            return
        if mode == "hang":
            self.hold()
            return
        status = int(mode)
        with state.lock:
            batch["status"] = status
        if status == 302:
            payload = b"moved"
            self.send_response(302)
            self.send_header("Location", "/redirected" + self.path)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
            return
        self.answer(status, "ok" if status == 200 else "server error %d" % status)
        with state.lock:
            batch["answeredMs"] = int(time.time() * 1000)

    def hold(self):
        # No answer: wait until the client gives up and closes, then drop the
        # connection without a word.
        deadline = time.monotonic() + HANG_SECONDS
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.1)
            if readable:
                try:
                    if not self.connection.recv(1, 0x2):  # MSG_PEEK: EOF?
                        break
                except OSError:
                    break
        self.close_connection = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mode", default="200", choices=MODES)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--save-dir")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.state = State(args.mode)
    server.save_dir = args.save_dir
    print("PORT %d" % server.server_address[1], flush=True)

    if args.exit_on_stdin_eof:
        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
