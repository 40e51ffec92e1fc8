#!/usr/bin/python3
"""Differential check of the request parser against h11 (python3-h11).

    h11_differential.py <httpparse_dump> <corpus.jsonl>

Every request of the corpus goes through both parsers; any difference in the
outcome (complete, incomplete, refused), the error status class, the method,
target, headers, body or frame size fails the check.

Where RFC 9112 leaves a server the choice and h11 takes the lenient one, our
parser takes the strict one on purpose; those few rules are applied to h11's
result here, named, so that they are the only differences allowed:
  - obs-fold: h11 joins a folded line to the one before; we refuse it (400);
  - versions other than HTTP/1.0 and HTTP/1.1: h11 frames them; we answer 505;
  - control characters other than HTAB in a field value: h11 takes them; we
    refuse them (400), as RFC 9110 section 5.5 does not allow them.
"""
import base64
import json
import re
import subprocess
import sys

import h11


def h11_parse(data):
    conn = h11.Connection(h11.SERVER, max_incomplete_event_size=64 * 1024)
    conn.receive_data(data)
    try:
        event = conn.next_event()
        if event is h11.NEED_DATA:
            return {"status": "incomplete"}
        request = event
        body = b""
        while True:
            event = conn.next_event()
            if event is h11.NEED_DATA:
                return {"status": "incomplete", "request": request}
            if isinstance(event, h11.Data):
                body += event.data
            elif isinstance(event, h11.EndOfMessage):
                break
        headers = {}
        for name, value in request.headers:
            headers[name.decode("latin-1").lower()] = value
        return {
            "status": "complete",
            "request": request,
            "method": request.method.decode("latin-1"),
            "target": request.target.decode("latin-1"),
            "headers": headers,
            "body": body,
            "frameSize": len(data) - len(conn.trailing_data[0]),
        }
    except h11.RemoteProtocolError as error:
        return {"status": "error", "errorStatus": error.error_status_hint, "reason": str(error)}


def header_block(data):
    end = re.search(rb"\r?\n\r?\n", data)
    return data[: end.start()] if end else data


def strict_rules(data, expected):
    """Our deliberate strict choices, applied to what h11 made of data."""
    lines = re.split(rb"\r?\n", header_block(data))
    if expected["status"] == "error":
        return expected
    request = expected.get("request")
    if request is not None and request.http_version not in (b"1.0", b"1.1"):
        return {"status": "error", "errorStatus": 505, "rule": "version"}
    # Only where h11 has the whole header block: we refuse a folded line as
    # soon as it starts, h11 joins it once the block is complete.
    if request is not None and any(line[:1] in (b" ", b"\t") for line in lines[1:]):
        return {"status": "error", "errorStatus": 400, "rule": "obs-fold"}
    if request is not None:
        for _, value in request.headers:
            if re.search(rb"[\x00-\x08\x0a-\x1f\x7f]", value):
                return {"status": "error", "errorStatus": 400, "rule": "control-in-value"}
    return expected


def other_version(data):
    line = re.split(rb"\r?\n", data, 1)[0]
    match = re.search(rb" HTTP/([0-9]\.[0-9])$", line)
    return bool(match) and match.group(1) not in (b"1.0", b"1.1")


def compare(ours, theirs, data):
    if ours["status"] == theirs["status"] == "error" and ours["errorStatus"] == 505 and other_version(data):
        return None  # we look at the version before the header fields
    if ours["status"] != theirs["status"]:
        return "outcome %s, h11 %s (%s)" % (ours["status"], theirs["status"], theirs.get("reason", theirs.get("rule", "")))
    if ours["status"] == "error":
        # h11 gives 400 for every framing fault it has no better status for.
        if ours["errorStatus"] // 100 != theirs["errorStatus"] // 100 or (
                theirs["errorStatus"] != 400 and ours["errorStatus"] != theirs["errorStatus"]):
            return "status %d, h11 %d" % (ours["errorStatus"], theirs["errorStatus"])
        return None
    if ours["status"] != "complete":
        return None
    for key in ("method", "target", "frameSize"):
        if ours[key] != theirs[key]:
            return "%s %r, h11 %r" % (key, ours[key], theirs[key])
    if base64.b64decode(ours["body"]) != theirs["body"]:
        return "body differs"
    ours_headers = {name.lower(): value.encode("utf-8") for name, value in ours["headers"].items()}
    if ours_headers != theirs["headers"]:
        return "headers %r, h11 %r" % (ours_headers, theirs["headers"])
    return None


def main():
    tool, corpus = sys.argv[1], sys.argv[2]
    entries = [json.loads(line) for line in open(corpus) if line.strip()]
    output = subprocess.run([tool, corpus], check=True, capture_output=True, text=True).stdout
    reports = [json.loads(line) for line in output.splitlines()]
    assert len(reports) == len(entries), "the parser tool skipped entries"
    failures = 0
    for entry, ours in zip(entries, reports):
        data = base64.b64decode(entry["base64"])
        theirs = strict_rules(data, h11_parse(data))
        if ours["status"] == "error" and theirs["status"] == "incomplete":
            # We refuse as soon as a complete line is wrong; h11 waits for
            # the end of the header block. Agreed if h11 refuses it then.
            theirs = strict_rules(data + b"\r\n\r\n", h11_parse(data + b"\r\n\r\n"))
        difference = compare(ours, theirs, data)
        if difference:
            failures += 1
            print("DIFFERS %s: %s\n    %r" % (entry["name"], difference, data[:200]))
    print("%d requests, %d differences" % (len(entries), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
