#!/usr/bin/python3
"""Hostile clients for bench/net_attacks.sh, each a bounded loop.

    attack.py flood <port> <connections> <seconds>    idle connections, reopened when closed
    attack.py bodies <port> <connections> <seconds>   each announces 16 MiB and keeps sending
    attack.py slowheaders <port> <connections> <seconds>  one header byte per connection every 5 s
Prints how many connections the server closed or refused.
"""
import selectors
import socket
import sys
import time

mode, port, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
deadline = time.monotonic() + seconds
selector = selectors.DefaultSelector()
closed = 0
chunk = b"b" * 65536


def open_one():
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect_ex(("127.0.0.1", port))
    except OSError:
        s.close()
        return None
    state = {"sent": 0, "next": time.monotonic()}
    if mode == "bodies":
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
            if not data:
                closed += 1
                selector.unregister(s)
                s.close()
                open_one()
                continue
        if events & selectors.EVENT_WRITE:
            now = time.monotonic()
            if mode == "bodies":
                if not state["pending"] and state["sent"] < 16777216:
                    state["pending"] = chunk
                    state["sent"] += len(chunk)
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
    if mode == "slowheaders":
        # Wake writers whose next byte is due.
        now = time.monotonic()
        for key in list(selector.get_map().values()):
            if key.events == selectors.EVENT_READ and now >= key.data["next"]:
                selector.modify(key.fileobj, selectors.EVENT_READ | selectors.EVENT_WRITE, key.data)
print(closed)
