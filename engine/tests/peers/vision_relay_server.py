#!/usr/bin/env python3
"""A VLESS server of the Vision flow ("xtls-rprx-vision") for the engine's tests, on Python's ssl
module (OpenSSL), relaying each session to a VLESS server without the flow (v2ray's inbound on
tcp):

    vision_relay_server.py --port P --relay R --cert C --key K --uuid ID
                           [--answer plain|bad-command|cut-frame|protected-after-direct]
                           [--tls12] [--reality-private-key K --short-id HEX]

TLS runs through memory BIOs so that the bytes under the TLS layer stay in reach: after a frame
with the direct command, the rest of that direction passes beside TLS, starting with whatever
the TLS layer received but did not use. The request must name the flow (TCP) and the user id;
the flow is taken out of the request before it goes to the relay. Frames are
    [user id, first frame only][command][content length BE16][padding length BE16][content][padding]
with command 0 (more frames), 1 (frames end, plain bytes follow through TLS), 2 (frames end,
raw bytes follow beside TLS). --answer makes the server misbehave towards the client in the first, third, ... session
that sends a request: answer without frames, with an unknown command, with a frame cut short, or
with protected bytes after the direct command. Each session logs what it saw ("session N: ..." on stderr).
"""
import argparse
import asyncio
import base64
import os
import ssl
import sys
import tempfile
import uuid as uuidlib

FLOW = b"xtls-rprx-vision"
PACKETS_TO_FILTER = 8
MAX_FRAME = 8192
MAX_CONTENT = MAX_FRAME - 21

args = None
reality = None  # the REALITY server's module, under --reality-private-key
session_count = 0
request_count = 0  # sessions that got as far as a request: these alternate under --answer


def log(text):
    print(text, file=sys.stderr, flush=True)


class Watch:
    """What the inner TLS showed so far; both directions of a session share it."""

    def __init__(self):
        self.packets = PACKETS_TO_FILTER
        self.is_tls = False
        self.tls12 = False
        self.tls13 = False

    def client(self, data):
        if self.packets <= 0:
            return
        self.packets -= 1
        if len(data) >= 6 and data[0] == 0x16 and data[1] == 3 and data[5] == 1:
            self.is_tls = True

    def server(self, data):
        if self.packets <= 0:
            return
        self.packets -= 1
        if len(data) >= 6 and data[0:3] == b"\x16\x03\x03" and data[5] == 2:
            self.is_tls = self.tls12 = True
            end = 5 + int.from_bytes(data[3:5], "big")
            self.tls13 = b"\x00\x2b\x00\x02\x03\x04" in data[:end]


def frames(data, command, long_padding, user_id):
    out = bytearray(user_id or b"")
    at = 0
    while True:
        chunk = data[at:at + MAX_CONTENT]
        at += len(chunk)
        last = at >= len(data)
        if long_padding and len(chunk) < 900:
            padding = int.from_bytes(os.urandom(2), "big") % 500 + 900 - len(chunk)
        else:
            padding = os.urandom(1)[0]
        padding = min(padding, MAX_CONTENT - len(chunk))
        out += bytes([command if last else 0])
        out += len(chunk).to_bytes(2, "big") + padding.to_bytes(2, "big")
        out += chunk + os.urandom(padding)
        if last:
            return bytes(out)


class Unframer:
    """Client frames, from any split of the bytes."""

    def __init__(self, user_id):
        self.expect_id = user_id
        self.buffer = b""
        self.state = "frames"  # then "ended" or "direct"

    def feed(self, data):
        """Content of complete frames, and what follows a final frame (not framed)."""
        self.buffer += data
        content = bytearray()
        if self.expect_id:
            if len(self.buffer) < 16:
                return bytes(content), b""
            if self.buffer[:16] != self.expect_id:
                raise ValueError("first frame without the user id")
            self.buffer = self.buffer[16:]
            self.expect_id = None
        while len(self.buffer) >= 5:
            command = self.buffer[0]
            length = int.from_bytes(self.buffer[1:3], "big")
            padding = int.from_bytes(self.buffer[3:5], "big")
            if command > 2:
                raise ValueError("unknown command %d" % command)
            if len(self.buffer) < 5 + length + padding:
                break
            content += self.buffer[5:5 + length]
            self.buffer = self.buffer[5 + length + padding:]
            if command == 1:
                self.state = "ended"
            elif command == 2:
                self.state = "direct"
            if command != 0:
                rest, self.buffer = self.buffer, b""
                return bytes(content), rest
        return bytes(content), b""


class Session:
    def __init__(self, number, reader, writer):
        self.number = number
        self.reader = reader
        self.writer = writer
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = None  # made by handshake(): under REALITY its certificate is the client's own
        self.user_id = uuidlib.UUID(args.uuid).bytes
        self.watch = Watch()
        self.tls_out_closed = False  # downlink went raw: TLS must not write again
        self.raw_up = 0
        self.raw_down = 0
        self.received = 0
        self.request_number = 0

    def say(self, text):
        log("session %d: %s" % (self.number, text))

    def flush(self):
        data = self.outgoing.read()
        if data and not self.tls_out_closed:
            self.writer.write(data)

    async def fill(self):
        data = await self.reader.read(65536)
        if not data:
            self.incoming.write_eof()
            return False
        self.received += len(data)
        self.incoming.write(data)
        return True

    def context(self, hello):
        """The server's TLS context; None for a REALITY client that is not authentic."""
        if args.reality_private_key:
            key = reality.authenticate(hello)
            if key is None:
                return None
            with tempfile.TemporaryDirectory() as workdir:
                return reality.temporary_context(key, workdir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.tls12:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        return context

    async def handshake(self):
        # The ClientHello's record first: REALITY reads its session id before TLS starts.
        head = await self.reader.readexactly(5)
        hello = head + await self.reader.readexactly(int.from_bytes(head[3:5], "big"))
        self.received += len(hello)
        context = self.context(hello)
        if context is None:
            raise ConnectionError("not an authentic REALITY client")
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.incoming.write(hello)
        while True:
            try:
                self.tls.do_handshake()
                self.flush()
                return
            except ssl.SSLWantReadError:
                self.flush()
                if not await self.fill():
                    raise ConnectionError("closed in the handshake")
            except ssl.SSLError:
                self.flush()  # the alert that says why
                await self.writer.drain()
                raise

    async def record(self):
        """The plaintext of one TLS record (b"" at the end)."""
        while True:
            try:
                data = self.tls.read(65536)
                self.flush()
                return data
            except ssl.SSLWantReadError:
                self.flush()
                if not await self.fill():
                    return b""
            except ssl.SSLZeroReturnError:
                return b""

    async def request(self):
        """The VLESS request header: (header without the flow, command, flow, bytes after)."""
        data = b""
        while True:
            if len(data) >= 18:
                addons_end = 18 + data[17]
                if len(data) >= addons_end + 4:
                    kind = data[addons_end + 3]
                    address = {1: 4, 3: 16}.get(kind)
                    if kind == 2 and len(data) > addons_end + 4:
                        address = 1 + data[addons_end + 4]
                    if address is not None and len(data) >= addons_end + 4 + address:
                        end = addons_end + 4 + address
                        break
            more = await self.record()
            if not more:
                raise ConnectionError("closed inside the request")
            data += more
        if data[0] != 0 or data[1:17] != self.user_id:
            raise ValueError("unknown version or user")
        addons = data[18:18 + data[17]]
        flow = b""
        if addons:
            if addons[0] != 0x0A or addons[1] != len(addons) - 2:
                raise ValueError("addons other than a flow")
            flow = addons[2:]
        command = data[18 + data[17]]
        plain = data[:17] + b"\x00" + data[18 + data[17]:end]
        return plain, command, flow, data[end:]

    async def uplink(self, relay, unframer, first):
        """Client to relay: frames, then plain through TLS or raw beside it."""
        data = first
        framed = 0
        while True:
            if unframer.state == "frames":
                content, rest = unframer.feed(data)
                framed += len(data)
                self.watch.client(content)
                relay.write(content)
                if unframer.state == "ended":
                    self.say("uplink padding ended after %d framed bytes" % framed)
                    relay.write(rest)
                elif unframer.state == "direct":
                    if rest or self.tls.pending():
                        raise ValueError("protected bytes after the direct command")
                    raw = self.incoming.read()
                    self.say("uplink direct after %d framed bytes" % framed)
                    self.raw_up += len(raw)
                    relay.write(raw)
            elif unframer.state == "ended":
                relay.write(data)
            await relay.drain()
            if unframer.state == "direct":
                data = await self.reader.read(65536)
                self.raw_up += len(data)
            else:
                data = await self.record()
            if not data:
                break
            if unframer.state == "direct":
                relay.write(data)
        self.say("uplink closed, %d raw bytes" % self.raw_up)
        if relay.can_write_eof():
            relay.write_eof()

    def send(self, data):
        self.tls.write(data)
        self.flush()

    async def downlink(self, relay_reader):
        """Relay to client: the VLESS response header as it is, then frames, then plain or raw."""
        header = await relay_reader.readexactly(2)
        header += await relay_reader.readexactly(header[1])
        first = True
        padding = True
        direct = False
        misbehaved = False
        while True:
            data = await relay_reader.read(32768)
            if not data:
                break
            # Only odd sessions misbehave: the even ones show that the client serves on.
            if first and args.answer != "frames" and self.request_number % 2 == 1:
                misbehaved = True
                if args.answer == "plain":
                    self.send(header + data)
                elif args.answer == "bad-command":
                    self.send(header + self.user_id + b"\x07\x00\x01\x00\x00x")
                elif args.answer == "cut-frame":
                    self.send(header + self.user_id + b"\x00\x03\xe8\x00\x00" + data[:10])
                elif args.answer == "protected-after-direct":
                    self.send(header + frames(data[:1], 2, False, self.user_id) + data[1:])
                break
            if direct:
                self.raw_down += len(data)
                self.writer.write(data)
            elif padding:
                self.watch.server(data)
                command = 0
                if self.watch.is_tls and data[:3] == b"\x17\x03\x03":
                    command = 2 if self.watch.tls13 else 1
                elif not self.watch.tls12 and self.watch.packets <= 1:
                    command = 1
                out = frames(data, command, self.watch.is_tls, self.user_id if first else None)
                self.send(header + out if first else out)
                if command == 1:
                    padding = False
                    self.say("downlink padding ended")
                elif command == 2:
                    padding = False
                    direct = True
                    self.tls_out_closed = True
                    self.say("downlink direct")
            else:
                self.send(data)
            first = False
            await self.writer.drain()
        if first and not misbehaved:
            self.send(header)
        await self.writer.drain()
        self.say("downlink closed, %d raw bytes" % self.raw_down)
        if misbehaved:
            self.writer.close()
        elif self.writer.can_write_eof():
            self.writer.write_eof()

    async def run(self):
        try:
            await self.handshake()
            plain, command, flow, rest = await self.request()
            global request_count
            request_count += 1
            self.request_number = request_count
            if command == 1 and flow != FLOW:
                self.say("refused: flow %r" % flow)
                return
            if command != 1 and flow:
                self.say("refused: a flow on command %d" % command)
                return
            relay_reader, relay = await asyncio.open_connection("127.0.0.1", args.relay)
            self.say("request command %d flow %r" % (command, flow.decode()))
            relay.write(plain)
            if command != 1:
                await self.passthrough(relay_reader, relay, rest)
                return
            down = asyncio.ensure_future(self.downlink(relay_reader))
            await self.uplink(relay, Unframer(self.user_id), rest)
            await down
            relay.close()
        except (ConnectionError, ValueError, ssl.SSLError, asyncio.IncompleteReadError) as error:
            if self.received == 0:
                self.say("closed before sending a byte")  # a probe for the port
            else:
                self.say("ended: %s" % error)
        finally:
            self.writer.close()

    async def passthrough(self, relay_reader, relay, rest):
        """UDP: no flow, no frames; both ways through TLS."""
        relay.write(rest)

        async def down():
            while data := await relay_reader.read(32768):
                self.send(data)
                await self.writer.drain()

        task = asyncio.ensure_future(down())
        while data := await self.record():
            relay.write(data)
            await relay.drain()
        task.cancel()
        relay.close()


async def serve(reader, writer):
    global session_count
    session_count += 1
    await Session(session_count, reader, writer).run()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", args.port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--relay", type=int, required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--uuid", required=True)
    parser.add_argument(
        "--answer",
        default="frames",
        choices=["frames", "plain", "bad-command", "cut-frame", "protected-after-direct"])
    parser.add_argument("--tls12", action="store_true", help="speak TLS 1.2 at most")
    parser.add_argument("--reality-private-key",
                        help="REALITY instead of --cert/--key: the server's X25519 private key")
    parser.add_argument("--short-id", action="append", default=[])
    args = parser.parse_args()
    if args.reality_private_key:
        # The REALITY server beside this one checks the hello and makes the certificate.
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import reality_server as reality
        raw = base64.urlsafe_b64decode(args.reality_private_key +
                                       "=" * (-len(args.reality_private_key) % 4))
        reality.args = argparse.Namespace(
            private=reality.X25519PrivateKey.from_private_bytes(raw),
            short_ids={bytes.fromhex(s).ljust(8, b"\0") for s in (args.short_id or [""])},
            server_name=None, max_time_diff=120, wrong_certificate=False, record=None)
    asyncio.run(main())
