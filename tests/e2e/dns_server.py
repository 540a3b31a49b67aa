#!/usr/bin/env python3
"""A small authoritative DNS server for the end-to-end world: answers A and AAAA queries for the
names it is given, NXDOMAIN for other names, over UDP and TCP, and prints one line per query
("query A www.demo.test from 192.0.2.1") so that a test can see who asked what.

usage: dns_server.py ADDRESS PORT NAME=IP [NAME=IP ...]
"""
import ipaddress
import socket
import socketserver
import struct
import sys
import threading

TYPE_A, TYPE_AAAA = 1, 28


def parse_name(message, offset):
    labels = []
    while True:
        if offset >= len(message):
            raise ValueError("name runs past the message")
        length = message[offset]
        offset += 1
        if length == 0:
            return ".".join(labels).lower(), offset
        if length & 0xC0:
            raise ValueError("compressed name in a question")
        labels.append(message[offset:offset + length].decode("ascii", "replace"))
        offset += length


class Zone:
    def __init__(self, records):
        self.records = records  # name -> list of ip_address

    def answer(self, query, peer):
        if len(query) < 12:
            return None
        ident, flags, qdcount = struct.unpack("!HHH", query[:6])
        if flags & 0x8000 or qdcount != 1:
            return None
        try:
            name, end = parse_name(query, 12)
            qtype, qclass = struct.unpack("!HH", query[end:end + 4])
        except (ValueError, struct.error):
            return None
        question = query[12:end + 4]
        print(f"query {({TYPE_A: 'A', TYPE_AAAA: 'AAAA'}).get(qtype, qtype)} {name} from {peer}",
              flush=True)
        known = name in self.records
        answers = []
        for address in self.records.get(name, []):
            if (qtype == TYPE_A and address.version == 4) or (qtype == TYPE_AAAA
                                                               and address.version == 6):
                rtype = TYPE_A if address.version == 4 else TYPE_AAAA
                answers.append(b"\xc0\x0c" + struct.pack("!HHIH", rtype, 1, 60,
                                                        len(address.packed)) + address.packed)
        rcode = 0 if known else 3
        header = struct.pack("!HHHHHH", ident, 0x8400 | (flags & 0x0100) | rcode, 1, len(answers),
                             0, 0)
        return header + question + b"".join(answers)


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    records = {}
    for item in sys.argv[3:]:
        name, ip = item.split("=", 1)
        records.setdefault(name.lower().rstrip("."), []).append(ipaddress.ip_address(ip))
    zone = Zone(records)
    family = socket.AF_INET6 if ":" in address else socket.AF_INET

    class Udp(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            reply = zone.answer(data, self.client_address[0])
            if reply:
                sock.sendto(reply, self.client_address)

    class Tcp(socketserver.StreamRequestHandler):
        def handle(self):
            head = self.rfile.read(2)
            if len(head) != 2:
                return
            reply = zone.answer(self.rfile.read(struct.unpack("!H", head)[0]),
                                self.client_address[0])
            if reply:
                self.wfile.write(struct.pack("!H", len(reply)) + reply)

    class UdpServer(socketserver.ThreadingUDPServer):
        address_family = family
        allow_reuse_address = True

    class TcpServer(socketserver.ThreadingTCPServer):
        address_family = family
        allow_reuse_address = True
        daemon_threads = True

    udp = UdpServer((address, port), Udp)
    tcp = TcpServer((address, port), Tcp)
    threading.Thread(target=tcp.serve_forever, daemon=True).start()
    print(f"dns server on {address}:{port}", flush=True)
    udp.serve_forever()


if __name__ == "__main__":
    main()
