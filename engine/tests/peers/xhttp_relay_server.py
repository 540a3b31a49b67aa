#!/usr/bin/env python3
"""An XHTTP server for the engine's tests, on the hypercorn HTTP server (HTTP/1.1, and HTTP/2
over TLS): every session is relayed byte for byte to a TCP server (v2ray's VLESS inbound).

    xhttp_relay_server.py --port P --relay R --path /x/ [--cert C --key K]
                          [--padding 100-1000] [--require-header name:value]
                          [--stall] [--close-after BYTES] [--log FILE]

Requests, by the transport's conventions: GET <path><id> is a session's download; POST
<path><id>/<seq> one packet of its upload (packets are put back in order); POST <path><id> its
upload as one stream; POST <path> a whole session in one request (upload in the request body,
download in the response body). Every request must carry padding of a length within --padding
in the x_padding parameter of its Referer, and the --require-header header; otherwise 400.
--stall answers downloads with a head and nothing more; --close-after drops a download's
connection after that many bytes.
"""
import argparse
import asyncio
import sys
import urllib.parse

import h2.events
from hypercorn.asyncio import serve
from hypercorn.config import Config
from hypercorn.protocol.h2 import H2Protocol

args = None
# Bytes taken from the relay per response chunk: the per-chunk cost in Python, not the network,
# bounds a download, so chunks are large.
RELAY_BUFFER = 1024 * 1024
sessions = {}
counters = {"downloads": 0, "packets": 0, "stream_uploads": 0, "one": 0, "refused": 0}


def log(text):
    print(text, file=sys.stderr, flush=True)


class Session:
    def __init__(self):
        self.connected = asyncio.get_running_loop().create_future()
        self.next_seq = 0
        self.packets = {}
        self.writer = None
        self.reader = None
        asyncio.ensure_future(self.connect())

    async def connect(self):
        try:
            self.reader, self.writer = await asyncio.open_connection(
                "127.0.0.1", args.relay, limit=RELAY_BUFFER)
            self.connected.set_result(True)
        except OSError as error:
            self.connected.set_exception(error)

    async def packet(self, seq, body):
        await self.connected
        if seq < self.next_seq or seq in self.packets or len(self.packets) > 64:
            return False
        self.packets[seq] = body
        while self.next_seq in self.packets:
            self.writer.write(self.packets.pop(self.next_seq))
            self.next_seq += 1
        await self.writer.drain()
        return True


def session_for(sid):
    if sid not in sessions:
        sessions[sid] = Session()
    return sessions[sid]


def header(scope, name):
    for key, value in scope["headers"]:
        if key.decode("latin-1").lower() == name:
            return value.decode("latin-1")
    return None


def padding_ok(scope):
    low, high = args.padding
    referer = header(scope, "referer")
    if referer is None:
        return low == 0
    query = urllib.parse.urlparse(referer).query
    padding = urllib.parse.parse_qs(query).get("x_padding", [""])[0]
    return low <= len(padding) <= high


async def respond(send, status, body=b""):
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


async def read_body(receive):
    body = b""
    while True:
        message = await receive()
        if message["type"] == "http.disconnect":
            return None
        body += message.get("body", b"")
        if not message.get("more_body"):
            return body


async def pump_upload(receive, writer):
    """The request body into the relay, then its end."""
    while True:
        message = await receive()
        if message["type"] == "http.disconnect":
            break
        chunk = message.get("body", b"")
        if chunk:
            writer.write(chunk)
            await writer.drain()
        if not message.get("more_body"):
            break
    if writer.can_write_eof():
        writer.write_eof()


async def stream_download(send, reader):
    """The relay's bytes as the response body until the relay closes."""
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"x-accel-buffering", b"no"), (b"cache-control", b"no-store"),
                            (b"content-type", b"text/event-stream"),
                            (b"x-padding", b"X" * 64)]})
    if args.stall:
        await send({"type": "http.response.body", "body": b"", "more_body": True})
        await asyncio.sleep(3600)
    sent = 0
    while True:
        chunk = await reader.read(RELAY_BUFFER)
        if not chunk:
            break
        if args.close_after >= 0 and sent + len(chunk) > args.close_after:
            chunk = chunk[: max(0, args.close_after - sent)]
            if chunk:
                await send({"type": "http.response.body", "body": chunk, "more_body": True})
            raise ConnectionAbortedError("closing mid-stream as told")
        await send({"type": "http.response.body", "body": chunk, "more_body": True})
        sent += len(chunk)
    await send({"type": "http.response.body", "body": b""})


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return
    path = scope["path"]
    method = scope["method"]
    # The client's address and port tell which requests shared one connection.
    client = scope.get("client") or ("?", 0)
    log(f"{scope.get('http_version')} {method} {path} from {client[0]}:{client[1]}")
    if not path.startswith(args.path) or not padding_ok(scope) or (
            args.require_header and header(scope, args.require_header[0]) != args.require_header[1]):
        counters["refused"] += 1
        log(f"refused {method} {path}")
        return await respond(send, 400)
    parts = [part for part in path[len(args.path):].split("/") if part]
    if method == "POST" and not parts:  # stream-one
        counters["one"] += 1
        reader, writer = await asyncio.open_connection(
            "127.0.0.1", args.relay, limit=RELAY_BUFFER)
        upload = asyncio.ensure_future(pump_upload(receive, writer))
        try:
            await stream_download(send, reader)
        finally:
            upload.cancel()
            writer.close()
        return
    if len(parts) == 1 and method == "GET":
        counters["downloads"] += 1
        session = session_for(parts[0])
        try:
            await session.connected
            await stream_download(send, session.reader)
        finally:
            sessions.pop(parts[0], None)
            if session.writer:
                session.writer.close()
        return
    if len(parts) == 1 and method == "POST":
        counters["stream_uploads"] += 1
        session = session_for(parts[0])
        await session.connected
        await pump_upload(receive, session.writer)
        return await respond(send, 200)
    if len(parts) == 2 and method == "POST" and parts[1].isdigit():
        counters["packets"] += 1
        body = await read_body(receive)
        if body is None:
            return
        ok = await session_for(parts[0]).packet(int(parts[1]), body)
        return await respond(send, 200 if ok else 400)
    counters["refused"] += 1
    return await respond(send, 404)


def tolerate_late_client_frames():
    """Debian's hypercorn forgets an HTTP/2 stream as soon as its response has ended, while the
    client may still send on it (legal: the stream is only half closed). Its event handler then
    fails with a KeyError, which ends the whole connection and every other stream on it. Data
    and ends for a forgotten stream are dropped here instead (the data still acknowledged, so
    the connection's window does not shrink)."""
    handle_events = H2Protocol._handle_events
    late = (h2.events.DataReceived, h2.events.StreamEnded)

    async def _handle_events(self, events):
        # One at a time: a batch may open a stream and carry its first data.
        for event in events:
            if isinstance(event, late) and event.stream_id not in self.streams:
                if isinstance(event, h2.events.DataReceived):
                    self.connection.acknowledge_received_data(event.flow_controlled_length,
                                                              event.stream_id)
                continue
            await handle_events(self, [event])

    H2Protocol._handle_events = _handle_events


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--relay", type=int, required=True)
    parser.add_argument("--path", default="/")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--padding", default="100-1000")
    parser.add_argument("--require-header")
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--close-after", type=int, default=-1)
    args = parser.parse_args()
    tolerate_late_client_frames()
    low, _, high = args.padding.partition("-")
    args.padding = (int(low), int(high or low))
    if args.require_header:
        name, _, value = args.require_header.partition(":")
        args.require_header = (name.strip().lower(), value.strip())
    config = Config()
    config.bind = [f"127.0.0.1:{args.port}"]
    config.keep_alive_timeout = 30
    if args.cert:
        config.certfile = args.cert
        config.keyfile = args.key
    log(f"xhttp relay listening on {args.port}")
    asyncio.run(serve(app, config))


if __name__ == "__main__":
    main()
