#!/usr/bin/python3
"""Hostile or slow HTTP peers for the script side of bench/net_attacks.sh.

    peers.py <mode> <port>
      silent       reads the request, never answers (a webhook that hangs)
      endless      200, then body bytes without end
      gzipbomb     200 with Content-Encoding: gzip: 1 GiB of zeros, about 1 MB on the wire
      dripheaders  a status line, then one header byte a second, never ending the headers
Runs until killed. Listens on 127.0.0.1 only.
"""
import asyncio
import sys
import zlib

mode, port = sys.argv[1], int(sys.argv[2])


def gzip_of_zeros(size):
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    parts = [compressor.compress(block) for _ in range(size >> 20)]
    parts.append(compressor.flush())
    return b"".join(parts)


bomb = gzip_of_zeros(1 << 30) if mode == "gzipbomb" else b""


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)


async def serve(reader, writer):
    try:
        while True:
            await read_request(reader)
            if mode == "silent":
                await reader.read()  # until the client gives up
                return
            if mode == "endless":
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")
                block = b"x" * 65536
                while True:
                    writer.write(block)
                    await writer.drain()
            if mode == "gzipbomb":
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(bomb))
                writer.write(bomb)
                await writer.drain()
                continue
            if mode == "dripheaders":
                writer.write(b"HTTP/1.1 200 OK\r\n")
                while True:
                    await writer.drain()
                    await asyncio.sleep(1)
                    writer.write(b"X")
    except (asyncio.IncompleteReadError, ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=4096, limit=1 << 20)
    async with server:
        await server.serve_forever()


asyncio.run(main())
