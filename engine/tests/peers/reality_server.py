#!/usr/bin/env python3
"""A REALITY server and an ordinary TLS site for the engine's tests, on OpenSSL through Python's
ssl module and the cryptography package, written from the public description of the protocol.

    reality_server.py reality --port P --relay R --dest D --private-key K [--short-id HEX]...
                              [--server-name N] [--max-time-diff S] [--wrong-certificate]
                              [--record FILE] [--alpn PROTOCOL]...
    reality_server.py site --port P --cert C --key K --record FILE [--alpn PROTOCOL]...

reality: peeks at each connection's ClientHello. When its session id opens (AES-256-GCM under
HKDF-SHA256 of the X25519 secret between the hello's key share and --private-key, salt the
hello's random[:20], info "REALITY"; nonce random[20:]; the hello with a zeroed session id as
associated data) to a known short id and a time within --max-time-diff, it completes TLS 1.3 with
a fresh Ed25519 certificate whose signature is HMAC-SHA512(that key, the certificate's public
key), and relays the decrypted stream to 127.0.0.1:R. --wrong-certificate binds the certificate
to another key. Anything else is relayed untouched to the site at 127.0.0.1:D. --record appends
every byte a client sent after a REALITY handshake.

site: TLS with the given certificate; appends each request it reads to --record, answers 200.
"""
import argparse
import base64
import datetime
import hashlib
import hmac
import os
import select
import socket
import socketserver
import ssl
import sys
import tempfile
import threading
import time

from cryptography import x509
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.x509.oid import NameOID

args = None
record_lock = threading.Lock()


def log(text):
    print(text, file=sys.stderr, flush=True)


def record(data):
    if args.record and data:
        with record_lock, open(args.record, "ab") as out:
            out.write(data)


def peek_record(conn):
    """The first TLS record, left in the socket; None when the client sent no whole record."""
    conn.settimeout(10)
    deadline = time.monotonic() + 10  # a client that stops mid-record is given up on
    want = 5
    while True:
        data = conn.recv(want, socket.MSG_PEEK)
        if len(data) < want:
            if not data or time.monotonic() > deadline:
                return None
            time.sleep(0.01)  # the rest of the record is on its way
            continue
        if want == 5:
            want = 5 + int.from_bytes(data[3:5], "big")
            if want > 5 + 16384:
                return None
            continue
        return data


def parse_hello(rec):
    """(message, random, session id, X25519 key share, server name) or None."""
    if rec[0] != 22 or rec[5] != 1:
        return None
    msg = rec[5:]
    if int.from_bytes(msg[1:4], "big") + 4 != len(msg):
        return None
    body = msg[4:]
    random = body[2:34]
    sid_len = body[34]
    sid = body[35:35 + sid_len]
    at = 35 + sid_len
    at += 2 + int.from_bytes(body[at:at + 2], "big")  # cipher suites
    at += 1 + body[at]  # compression methods
    end = at + 2 + int.from_bytes(body[at:at + 2], "big")
    at += 2
    share, name = None, None
    while at + 4 <= end:
        kind = int.from_bytes(body[at:at + 2], "big")
        size = int.from_bytes(body[at + 2:at + 4], "big")
        data = body[at + 4:at + 4 + size]
        at += 4 + size
        if kind == 51:  # key_share
            i = 2
            while i + 4 <= len(data):
                group = int.from_bytes(data[i:i + 2], "big")
                length = int.from_bytes(data[i + 2:i + 4], "big")
                if group == 0x001D:
                    share = data[i + 4:i + 4 + length]
                i += 4 + length
        elif kind == 0 and len(data) > 5:  # server_name
            name = data[5:5 + int.from_bytes(data[3:5], "big")].decode("ascii", "replace")
    return msg, random, sid, share, name


def authenticate(rec):
    """The shared key of an authentic client, or None with the reason logged."""
    parsed = parse_hello(rec)
    if not parsed:
        log("reality: not a ClientHello")
        return None
    msg, random, sid, share, name = parsed
    if len(sid) != 32 or share is None or len(share) != 32:
        log("reality: no 32-byte session id or X25519 key share")
        return None
    if args.server_name and name != args.server_name:
        log(f"reality: server name {name!r} is not served")
        return None
    secret = args.private.exchange(X25519PublicKey.from_public_bytes(share))
    key = HKDF(hashes.SHA256(), 32, random[:20], b"REALITY").derive(secret)
    aad = msg[:39] + bytes(32) + msg[71:]
    try:
        plain = AESGCM(key).decrypt(random[20:], sid, aad)
    except InvalidTag:
        log("reality: session id does not open")
        return None
    stamp = int.from_bytes(plain[4:8], "big")
    short_id = plain[8:16]
    if short_id not in args.short_ids:
        log(f"reality: unknown short id {short_id.hex()}")
        return None
    if abs(time.time() - stamp) > args.max_time_diff:
        log(f"reality: time {stamp} is off")
        return None
    log(f"reality: client {plain[0]}.{plain[1]}.{plain[2]} short id {short_id.hex()} authentic")
    return key


def temporary_context(key, workdir):
    """A TLS 1.3 server context with a fresh certificate bound to `key`."""
    signer = Ed25519PrivateKey.generate()
    public = signer.public_key().public_bytes(serialization.Encoding.Raw,
                                              serialization.PublicFormat.Raw)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "reality")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(signer.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(hours=1)).sign(signer, None))
    der = cert.public_bytes(serialization.Encoding.DER)
    bound = os.urandom(32) if args.wrong_certificate else key
    der = der[:-64] + hmac.new(bound, public, hashlib.sha512).digest()  # the signature's place
    cert_file = os.path.join(workdir, "cert.pem")
    key_file = os.path.join(workdir, "key.pem")
    with open(cert_file, "wb") as out:
        out.write(ssl.DER_cert_to_PEM_cert(der).encode())
    with open(key_file, "wb") as out:
        out.write(signer.private_bytes(serialization.Encoding.PEM,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(cert_file, key_file)
    if getattr(args, "alpn", None):
        context.set_alpn_protocols(args.alpn)
    return context


def pipe(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
        target.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def relay_raw(conn, port):
    with socket.create_connection(("127.0.0.1", port)) as upstream:
        conn.settimeout(None)
        back = threading.Thread(target=pipe, args=(upstream, conn), daemon=True)
        back.start()
        pipe(conn, upstream)
        back.join()


def relay_tls(tls, port):
    """One thread for both directions: an SSL object is not for two threads at once."""
    with socket.create_connection(("127.0.0.1", port)) as upstream:
        tls.settimeout(30)
        client_open = True
        while True:
            watched = [tls, upstream] if client_open else [upstream]
            ready = [tls] if client_open and tls.pending() else select.select(watched, [], [],
                                                                              60)[0]
            if not ready:
                break
            if tls in ready:
                try:
                    data = tls.recv(65536)
                except ssl.SSLWantReadError:
                    continue
                except OSError:
                    data = b""
                record(data)
                if data:
                    upstream.sendall(data)
                else:
                    client_open = False
                    upstream.shutdown(socket.SHUT_WR)
            if upstream in ready:
                data = upstream.recv(65536)
                if not data:
                    break  # the inner protocol ended: so does the session
                try:
                    tls.sendall(data)
                except OSError:
                    break


class RealityHandler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        rec = peek_record(conn)
        if rec is None:
            return
        key = authenticate(rec)
        if key is None:
            log("reality: relaying to the site")
            relay_raw(conn, args.dest)
            return
        with tempfile.TemporaryDirectory() as workdir:
            context = temporary_context(key, workdir)
        try:
            tls = context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as error:
            log(f"reality: handshake failed: {error}")
            return
        log("reality: handshake done")
        relay_tls(tls, args.relay)


class SiteHandler(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            tls = args.context.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            log(f"site: handshake failed: {error}")
            return
        tls.settimeout(10)
        received = b""
        try:
            while b"\r\n\r\n" not in received:
                data = tls.recv(65536)
                if not data:
                    break
                received += data
        except (ssl.SSLError, OSError):
            pass
        record(received)
        log(f"site: received {received[:200]!r}")
        try:
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello")
            tls.close()
        except (ssl.SSLError, OSError):
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["reality", "site"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--relay", type=int)
    parser.add_argument("--dest", type=int)
    parser.add_argument("--private-key")
    parser.add_argument("--short-id", action="append", default=[])
    parser.add_argument("--server-name")
    parser.add_argument("--max-time-diff", type=float, default=120)
    parser.add_argument("--wrong-certificate", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--record")
    parser.add_argument("--alpn", action="append", default=[],
                        help="a protocol the REALITY side agrees on through ALPN (h2 for gRPC)")
    args = parser.parse_args()
    if args.role == "reality":
        raw = base64.urlsafe_b64decode(args.private_key + "=" * (-len(args.private_key) % 4))
        args.private = X25519PrivateKey.from_private_bytes(raw)
        args.short_ids = {bytes.fromhex(s).ljust(8, b"\0") for s in (args.short_id or [""])}
        handler = RealityHandler
    else:
        args.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        args.context.load_cert_chain(args.cert, args.key)
        if args.alpn:
            args.context.set_alpn_protocols(args.alpn)
        handler = SiteHandler
    with Server(("127.0.0.1", args.port), handler) as server:
        log(f"{args.role}: listening on {args.port}")
        server.serve_forever()


if __name__ == "__main__":
    main()
