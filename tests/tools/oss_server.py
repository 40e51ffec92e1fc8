#!/usr/bin/env python3
"""A local object store for the tests and benchmarks.

Speaks the part of the object store's REST interface the host uses: PUT and
GET of objects, path style (http://127.0.0.1:<port>/<bucket>/<key>), signed
with signature version 1, either in the Authorization header or as a
presigned address (OSSAccessKeyId, Expires, Signature). It checks the
signature and the Date (at most 15 minutes off its clock) and answers with
the store's XML errors and status codes.

    OSS_TEST_SECRET=<secret> oss_server.py --key-id ID --bucket NAME
        [--bucket NAME ...] [--readonly-bucket NAME] [--root DIR] [--port N]

The secret comes from the environment so that it shows in no process list
and is never printed. Once listening the server prints "PORT <n>" on
standard output. Objects are stored as files under --root (a temporary
folder by default).

Control requests for tests (no signature):
    POST /__control/clock?offset=<seconds>  shift the server's clock
    GET  /__control/stats                   {"requests": n, "puts": n, "gets": n,
                                             "lastPutContentType": text or null}

With --exit-on-stdin-eof it stops when its standard input closes, so that a
test that dies does not leave it running.
"""

import argparse
import base64
import email.utils
import hashlib
import hmac
import json
import os
import secrets
import shutil
import signal
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_SKEW_SECONDS = 15 * 60
CHUNK = 1 << 20


class StoreError(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


class Store:
    def __init__(self, key_id, secret, buckets, readonly, root):
        self.key_id = key_id
        self.secret = secret.encode()
        self.buckets = set(buckets) | set(readonly)
        self.readonly = set(readonly)
        self.root = root
        self.clock_offset = 0.0
        self.lock = threading.Lock()
        self.stats = {"requests": 0, "puts": 0, "gets": 0, "lastPutContentType": None}

    def now(self):
        return time.time() + self.clock_offset

    def count(self, name):
        with self.lock:
            self.stats["requests"] += 1
            if name:
                self.stats[name] += 1

    def object_path(self, bucket, key):
        digest = hashlib.sha256(key.encode()).hexdigest()
        return os.path.join(self.root, bucket, digest)

    def signature(self, string_to_sign):
        mac = hmac.new(self.secret, string_to_sign.encode(), hashlib.sha1)
        return base64.b64encode(mac.digest()).decode()


def canonical_oss_headers(headers):
    items = []
    for name, value in headers.items():
        lower = name.strip().lower()
        if lower.startswith("x-oss-"):
            items.append((lower, value.strip()))
    items.sort(key=lambda item: item[0])
    return "".join("%s:%s\n" % item for item in items)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LocalObjectStore/1.0"

    @property
    def store(self):
        return self.server.store

    def log_message(self, format, *args):
        pass

    # --- request parsing and checks ---

    def target(self):
        parsed = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(parsed.path)
        query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        bucket, _, key = path.lstrip("/").partition("/")
        return bucket, key, query

    def check_request(self, verb):
        """Raises StoreError unless the request is correctly signed."""
        bucket, key, query = self.target()
        store = self.store
        resource = "/%s/%s" % (bucket, key)
        md5 = self.headers.get("Content-MD5", "")
        content_type = self.headers.get("Content-Type", "")
        oss_headers = canonical_oss_headers(self.headers)
        if "Signature" in query:
            key_id = query.get("OSSAccessKeyId", [""])[0]
            expires = query.get("Expires", [""])[0]
            given = query["Signature"][0]
            if not expires.isdigit():
                raise StoreError(400, "InvalidArgument", "Expires is not a number.")
            if key_id != store.key_id:
                raise StoreError(403, "InvalidAccessKeyId", "The OSS Access Key Id you provided does not exist in our records.")
            string_to_sign = "%s\n%s\n%s\n%s\n%s%s" % (verb, md5, content_type, expires, oss_headers, resource)
            if not hmac.compare_digest(store.signature(string_to_sign), given):
                raise StoreError(403, "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.")
            if int(expires) < store.now():
                raise StoreError(403, "AccessDenied", "Request has expired.")
        else:
            authorization = self.headers.get("Authorization", "")
            if not authorization.startswith("OSS ") or ":" not in authorization:
                raise StoreError(403, "AccessDenied", "You have no right to access this object.")
            key_id, _, given = authorization[4:].rpartition(":")
            date = self.headers.get("Date", "")
            try:
                sent = email.utils.parsedate_to_datetime(date).timestamp()
            except (TypeError, ValueError):
                raise StoreError(403, "AccessDenied", "OSS authentication requires a valid Date.")
            if key_id != store.key_id:
                raise StoreError(403, "InvalidAccessKeyId", "The OSS Access Key Id you provided does not exist in our records.")
            string_to_sign = "%s\n%s\n%s\n%s\n%s%s" % (verb, md5, content_type, date, oss_headers, resource)
            if not hmac.compare_digest(store.signature(string_to_sign), given):
                raise StoreError(403, "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.")
            if abs(store.now() - sent) > MAX_SKEW_SECONDS:
                raise StoreError(403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.")
        if bucket not in store.buckets:
            raise StoreError(404, "NoSuchBucket", "The specified bucket does not exist.")
        if not key:
            raise StoreError(400, "InvalidObjectName", "The object name is empty.")
        if verb == "PUT" and bucket in store.readonly:
            raise StoreError(403, "AccessDenied", "You have no right to access this object because of bucket acl.")
        return bucket, key

    # --- answers ---

    def send_error_xml(self, error, close):
        request_id = secrets.token_hex(12).upper()
        body = (
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            "<Error>\n"
            "  <Code>%s</Code>\n"
            "  <Message>%s</Message>\n"
            "  <RequestId>%s</RequestId>\n"
            "  <HostId>127.0.0.1</HostId>\n"
            "</Error>\n" % (error.code, error.message, request_id)
        ).encode()
        self.send_response(error.status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("x-oss-request-id", request_id)
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    def send_plain(self, status, body, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("x-oss-request-id", secrets.token_hex(12).upper())
        self.end_headers()
        self.wfile.write(body)

    def discard_body(self):
        remaining = int(self.headers.get("Content-Length", "0") or 0)
        while remaining > 0:
            chunk = self.rfile.read(min(CHUNK, remaining))
            if not chunk:
                break
            remaining -= len(chunk)

    # A client that waits for "100 Continue" learns of a refusal before it
    # sends the body, as with the real store.
    def handle_expect_100(self):
        if self.command == "PUT" and not self.path.startswith("/__control/"):
            try:
                self.check_request("PUT")
            except StoreError as error:
                self.store.count("puts")
                self.send_error_xml(error, close=True)
                return False
        return super().handle_expect_100()

    def do_PUT(self):
        self.store.count("puts")
        with self.store.lock:
            self.store.stats["lastPutContentType"] = self.headers.get("Content-Type")
        try:
            bucket, key = self.check_request("PUT")
        except StoreError as error:
            self.discard_body()
            self.send_error_xml(error, close=False)
            return
        length = self.headers.get("Content-Length")
        if length is None:
            self.send_error_xml(StoreError(411, "MissingContentLength", "You must provide the Content-Length HTTP header."), close=True)
            return
        remaining = int(length)
        target = self.store.object_path(bucket, key)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        digest = hashlib.md5()
        fd, partial = tempfile.mkstemp(dir=os.path.dirname(target))
        with os.fdopen(fd, "wb") as out:
            while remaining > 0:
                chunk = self.rfile.read(min(CHUNK, remaining))
                if not chunk:
                    break
                digest.update(chunk)
                out.write(chunk)
                remaining -= len(chunk)
        if remaining > 0:
            os.unlink(partial)
            self.close_connection = True
            return
        given_md5 = self.headers.get("Content-MD5")
        if given_md5 and given_md5 != base64.b64encode(digest.digest()).decode():
            os.unlink(partial)
            self.send_error_xml(StoreError(400, "InvalidDigest", "The Content-MD5 you specified is not valid."), close=False)
            return
        os.replace(partial, target)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.send_header("ETag", '"%s"' % digest.hexdigest().upper())
        self.send_header("x-oss-request-id", secrets.token_hex(12).upper())
        self.end_headers()

    def do_GET(self):
        if self.path.startswith("/__control/stats"):
            with self.store.lock:
                body = json.dumps(self.store.stats).encode()
            self.send_plain(200, body, "application/json")
            return
        self.store.count("gets")
        try:
            bucket, key = self.check_request("GET")
        except StoreError as error:
            self.send_error_xml(error, close=False)
            return
        path = self.store.object_path(bucket, key)
        if not os.path.exists(path):
            self.send_error_xml(StoreError(404, "NoSuchKey", "The specified key does not exist."), close=False)
            return
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.send_header("x-oss-request-id", secrets.token_hex(12).upper())
        self.end_headers()
        with open(path, "rb") as source:
            shutil.copyfileobj(source, self.wfile, CHUNK)

    def do_POST(self):
        parsed = urllib.parse.urlsplit(self.path)
        if parsed.path == "/__control/clock":
            self.discard_body()
            offset = urllib.parse.parse_qs(parsed.query).get("offset", ["0"])[0]
            self.store.clock_offset = float(offset)
            self.send_plain(200, b"{}", "application/json")
            return
        self.discard_body()
        self.send_error_xml(StoreError(405, "MethodNotAllowed", "The specified method is not allowed against this resource."), close=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--key-id", required=True)
    parser.add_argument("--bucket", action="append", default=[])
    parser.add_argument("--readonly-bucket", action="append", default=[])
    parser.add_argument("--root")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when standard input closes (when the test that started it is gone)")
    args = parser.parse_args()

    secret = os.environ.get("OSS_TEST_SECRET")
    if not secret:
        sys.exit("OSS_TEST_SECRET is not set")

    root = args.root or tempfile.mkdtemp(prefix="oss-server-")
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.store = Store(args.key_id, secret, args.bucket, args.readonly_bucket, root)
    signal.signal(signal.SIGTERM, lambda *unused: sys.exit(0))
    if args.exit_on_stdin_eof:
        def watch_stdin():
            while sys.stdin.buffer.read(4096):
                pass
            server.shutdown()
        threading.Thread(target=watch_stdin, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        if not args.root:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
