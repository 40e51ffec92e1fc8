#!/usr/bin/python3
"""Hostile clients for bench/net_attacks.sh, each a bounded loop.

    attack.py flood <port> <connections> <seconds>    idle connections, reopened when closed
    attack.py bodies <port> <connections> <seconds>   each announces 16 MiB and keeps sending
    attack.py slowheaders <port> <connections> <seconds>  one header byte per connection every 5 s
    attack.py idlekeepalive <port> <connections> <seconds>  one answered request each, then silence
    attack.py slowbodies <port> <connections> <seconds>  a 60 kB body each, one byte every 10 s
    attack.py budget <port> <connections> <seconds>   a 64 KiB body (the largest allowed) each at 0.4 bytes/s
    attack.py tinyheaders <port> <connections> <seconds>  53 kB of tiny header lines, then one body byte every 10 ms
    attack.py bigjson <port> <connections> <seconds>  /live POSTs of the largest body allowed, tiny JSON keys, back to back
    attack.py unanswered <port> <connections> <seconds>  /live POSTs the UI holds, the next one once answered
Prints how many connections the server closed or refused; unanswered also
prints how many requests were sent, answered once, answered more than once
and still unanswered after waiting for them (20 s past the end).
"""
import os
import selectors
import socket
import sys
import time

mode, port, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
deadline = time.monotonic() + seconds
selector = selectors.DefaultSelector()
lost = []
closed = 0
chunk = b"b" * 65536
sent_requests = answered = extra = 0
hold = b'{"hold":true}'
hold_request = (b"POST /live HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: "
                + str(len(hold)).encode() + b"\r\n\r\n" + hold)
tiny = b"".join(b"a%d:b\r\n" % (i % 10) for i in range(10600))


def big_json():
    # As large as the server takes by default (server/maxBodyKiB), or ATTACK_JSON_BYTES.
    target = int(os.environ.get("ATTACK_JSON_BYTES", 65536))
    parts, size, i = [], 2, 0
    while size < target - 16:
        item = b'"k%d":1' % i
        parts.append(item)
        size += len(item) + 1
        i += 1
    return b"{" + b",".join(parts) + b"}"


if mode == "bigjson":
    body = big_json()
    big_request = (b"POST /live HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: "
                   + str(len(body)).encode() + b"\r\n\r\n" + body)


def responses_in(buffer):
    """Complete responses at the start of buffer (framed by Content-Length), and the rest."""
    count = 0
    while True:
        end = buffer.find(b"\r\n\r\n")
        if end < 0:
            return count, buffer
        length = 0
        for line in buffer[:end].split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        if len(buffer) < end + 4 + length:
            return count, buffer
        buffer = buffer[end + 4 + length:]
        count += 1


def open_one():
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect_ex(("127.0.0.1", port))
    except OSError:
        s.close()
        return None
    state = {"sent": 0, "next": time.monotonic(), "buffer": b"", "outstanding": 0}
    if mode == "idlekeepalive":
        state["pending"] = b"GET /keepalive HTTP/1.1\r\nHost: h\r\n\r\n"
    elif mode in ("slowbodies", "budget"):
        length = 60000 if mode == "slowbodies" else 65536
        state["pending"] = b"POST /live HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % length
        state["every"] = 10.0 if mode == "slowbodies" else 2.5
        state["next"] = time.monotonic() + state["every"]
    elif mode == "tinyheaders":
        state["pending"] = b"POST /live HTTP/1.1\r\nHost: h\r\n" + tiny + b"Content-Length: 60000\r\n\r\n"
        state["every"] = 0.01
    elif mode in ("unanswered", "bigjson"):
        state["pending"] = b""
        state["next"] = time.monotonic()
    elif mode == "bodies":
        state["pending"] = b"POST /live HTTP/1.1\r\nHost: h\r\nContent-Length: 16777216\r\n\r\n"
    elif mode == "slowheaders":
        state["pending"] = b""
        state["header"] = b"GET /slow HTTP/1.1\r\nX-Slow: " + b"s" * 4096
    else:
        state["pending"] = b""
    selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, state)
    return s


for _ in range(count):
    open_one()

while time.monotonic() < deadline:
    for key, events in selector.select(timeout=0.05):
        s, state = key.fileobj, key.data
        if events & selectors.EVENT_READ:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data and mode in ("unanswered", "bigjson"):
                got, state["buffer"] = responses_in(state["buffer"] + data)
                for _ in range(got):
                    if state["outstanding"]:
                        state["outstanding"] -= 1
                        answered += 1
                    else:
                        extra += 1
                if got:
                    selector.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE, state)
            if not data:
                closed += 1
                selector.unregister(s)
                s.close()
                if state["outstanding"] and mode == "unanswered":
                    lost.append(1)
                open_one()
                continue
        if events & selectors.EVENT_WRITE:
            now = time.monotonic()
            if mode == "bodies":
                if not state["pending"] and state["sent"] < 16777216:
                    state["pending"] = chunk
                    state["sent"] += len(chunk)
            elif mode in ("unanswered", "bigjson") and not state["pending"] and not state["outstanding"]:
                if now < deadline:
                    state["pending"] = hold_request if mode == "unanswered" else big_request
                    state["outstanding"] = 1
                    sent_requests += 1
            elif mode in ("slowbodies", "budget", "tinyheaders") and not state["pending"] and now >= state["next"]:
                state["pending"] = b"b"
                state["sent"] += 1
                state["next"] = now + state["every"]
            elif mode == "slowheaders" and now >= state["next"] and state["sent"] < len(state["header"]):
                state["pending"] = state["header"][state["sent"]:state["sent"] + 1]
                state["sent"] += 1
                state["next"] = now + 5
            if state["pending"]:
                try:
                    n = s.send(state["pending"])
                    state["pending"] = state["pending"][n:]
                except BlockingIOError:
                    pass
                except OSError:
                    pass
            elif mode != "bodies":
                selector.modify(s, selectors.EVENT_READ, state)
    if mode in ("slowheaders", "slowbodies", "budget", "tinyheaders"):
        # Wake writers whose next byte is due.
        now = time.monotonic()
        for key in list(selector.get_map().values()):
            if key.events == selectors.EVENT_READ and now >= key.data["next"]:
                selector.modify(key.fileobj, selectors.EVENT_READ | selectors.EVENT_WRITE, key.data)
if mode == "unanswered":
    # Every request sent must get its one answer (200, 503 or 504): wait.
    until = time.monotonic() + 20
    while time.monotonic() < until and any(k.data["outstanding"] for k in selector.get_map().values()):
        for key, events in selector.select(timeout=0.05):
            s, state = key.fileobj, key.data
            if events & selectors.EVENT_WRITE:
                # The rest of a request that was on its way at the end.
                try:
                    if state["pending"]:
                        state["pending"] = state["pending"][s.send(state["pending"]):]
                except OSError:
                    pass
                if not state["pending"]:
                    selector.modify(s, selectors.EVENT_READ, state)
            if not events & selectors.EVENT_READ:
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                selector.unregister(s)
                s.close()
                if state["outstanding"]:
                    lost.append(1)
                continue
            got, state["buffer"] = responses_in(state["buffer"] + data)
            for _ in range(got):
                if state["outstanding"]:
                    state["outstanding"] -= 1
                    answered += 1
                else:
                    extra += 1
    pending = sum(k.data["outstanding"] for k in selector.get_map().values())
    print("%d closed; requests %d, answered once %d, answered again %d, never answered %d, lost with a closed connection %d"
          % (closed, sent_requests, answered, extra, pending, len(lost)))
else:
    print(closed)
