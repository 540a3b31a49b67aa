#!/usr/bin/env python3
"""Background traffic for the leak test: every round sends a UDP datagram and starts a TCP
connection to the site over IPv4 and IPv6, and asks the world's DNS server (the client's resolver
before the tunnel) directly, so that whatever the tunnel does at that moment (restart, switch,
path change) meets traffic of every kind. Nothing waits for answers. Ends when its standard input
closes, or after ROUNDS rounds at the latest.

usage: traffic.py SITE_V4 SITE_V6 DNS_ADDRESS [ROUNDS]
"""
import os
import select
import socket
import struct
import sys
import time


def dns_query(name):
    question = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    return struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + question + struct.pack("!HH", 1, 1)


def main():
    site4, site6, dns = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
    print("traffic: started", flush=True)
    for number in range(rounds):
        for family, address in ((socket.AF_INET, site4), (socket.AF_INET6, site6)):
            with socket.socket(family, socket.SOCK_DGRAM) as udp:
                try:
                    udp.sendto(b"leak probe %d" % number, (address, 9))
                except OSError:
                    pass
            tcp = socket.socket(family, socket.SOCK_STREAM)
            tcp.setblocking(False)
            try:
                tcp.connect((address, 80))
            except OSError:
                pass
            tcp.close()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            try:
                udp.sendto(dns_query("leak.demo.test"), (dns, 53))
            except OSError:
                pass
        # A closed standard input ends the run; otherwise the next round comes 50 ms later.
        ready, _, _ = select.select([sys.stdin], [], [], 0.05)
        if ready and not os.read(sys.stdin.fileno(), 1):
            break
        time.sleep(0)
    print("traffic: ended", flush=True)


if __name__ == "__main__":
    main()
