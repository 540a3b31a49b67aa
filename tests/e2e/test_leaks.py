#!/usr/bin/env python3
"""While the tunnel runs, the client's wire carries nothing but the connection to the VLESS
server: no DNS query, no IPv6 packet, no TCP or UDP packet to any other address, also while the
engine restarts, the tunnel switches server and the network path changes. After disconnect the
client's routes, rules, device and resolver file are as they were."""
import os
import re
import subprocess

from e2e_case import WorldCase, main
from world import (DNS_ADDRESS, HERE, SERVER_ADDRESS, SITE_V4, SITE_V6, TLS_PORT, WS_PORT,
                   wait_for)

SERVER_ENDPOINTS = {f"{SERVER_ADDRESS}.{TLS_PORT}", f"{SERVER_ADDRESS}.{WS_PORT}"}
HOUSEKEEPING = re.compile(r"ICMP6, (neighbor solicitation|neighbor advertisement|"
                          r"multicast listener report|router solicitation)")
IP_LINE = re.compile(r"^\S+ \S+ IP (\S+) > (\S+?):")


def leaks(lines):
    """The captured packets that are neither the VLESS connection nor the link's own housekeeping:
    ARP, and ICMPv6 neighbour discovery and multicast listener reports, which the kernel sends for
    a link with addresses (a reachability probe of the IPv6 gateway too, since the tunnel's rules
    consult the main table) and which carry nothing of the machine's traffic."""
    found = []
    for line in lines:
        rest = line.split(" ", 2)[2]
        if rest.startswith("ARP,"):
            continue
        if rest.startswith("IP6 ") and HOUSEKEEPING.search(rest):
            continue
        match = IP_LINE.match(line)
        if match and (match.group(1) in SERVER_ENDPOINTS or match.group(2) in SERVER_ENDPOINTS):
            continue
        found.append(line)
    return found


class LeakTest(WorldCase):
    def test_leaks_classifier(self):
        # The classifier itself: what it lets pass and what it calls a leak.
        cases = [
            ("srv0 1.0 ARP, Request who-has 192.0.2.1 tell 192.0.2.2, length 28", False),
            ("srv0 1.0 IP6 fe80::1 > ff02::16: HBH ICMP6, multicast listener report v2", False),
            ("srv0 1.0 IP6 :: > ff02::16: HBH ICMP6, multicast listener report v2", False),
            ("srv0 1.0 IP6 2001:db8:1::2 > ff02::1:ff00:1: ICMP6, neighbor solicitation, who has "
             "2001:db8:1::1, length 32", False),
            ("srv0 1.0 IP6 2001:db8:1::2 > 2001:db8:80::80: ICMP6, echo request", True),
            ("srv0 1.0 IP 192.0.2.2.40000 > 192.0.2.1.443: Flags [S]", False),
            ("srv1 1.0 IP 192.0.2.1.8443 > 198.51.100.2.40000: Flags [.]", False),
            ("srv0 1.0 IP 192.0.2.2.40000 > 192.0.2.1.53: 4660+ A? leak.demo.test. (32)", True),
            ("srv0 1.0 IP 192.0.2.2.40000 > 203.0.113.80.80: Flags [S]", True),
            ("srv0 1.0 IP6 2001:db8:1::2.40000 > 2001:db8:80::80.80: Flags [S]", True),
            ("srv0 1.0 IP 192.0.2.2 > 192.0.2.1: ICMP echo request", True),
        ]
        for line, leak in cases:
            self.assertEqual(bool(leaks([line])), leak, line)

    def test_nothing_leaves_outside_the_tunnel(self):
        w = self.world
        self.connect()
        sources_before = len(self.web_sources())
        w.capture()
        traffic = w.spawn("traffic", w.client("python3", os.path.join(HERE, "traffic.py"),
                                              SITE_V4, SITE_V6, DNS_ADDRESS),
                          stdin=subprocess.PIPE)
        wait_for(lambda: "traffic: started" in w.output("traffic"), "the traffic to start")
        try:
            with self.subTest("by name, IPv4 and IPv6"):
                self.assertTrue(self.fetch("-4"))
                self.assertTrue(self.fetch("-6"))
            with self.subTest("engine restart"):
                code, lines = w.vpnctl("restart-engine")
                self.assertEqual((code, lines[-1]), (0, {"ok": True, "status": "ok"}))
                self.wait_fetch()
            with self.subTest("server switch"):
                self.assertEqual(w.provider_message("switchServer:" + w.link("ws")), "ok")
                self.wait_fetch()
            with self.subTest("path change and back"):
                w.use_link(2)
                self.wait_fetch(what="a page after the path changed")
                w.use_link(1)
                self.wait_fetch(what="a page after the path changed back")
        finally:
            traffic.stdin.close()
            traffic.wait(60)
            lines = w.end_capture()
        self.assertEqual(self.world.status(), "connected")
        self.assertEqual(leaks(lines), [])
        # The capture saw the tunnel itself, on both links.
        for link in ("srv0", "srv1"):
            self.assertTrue(any(line.startswith(link) and not leaks([line]) and " IP " in line
                                for line in lines), f"no VLESS packet seen on {link}")
        self.assert_only_through_proxy(since=sources_before)
        # Names were answered through the tunnel: the DNS server heard the client only by way of
        # the VLESS server (v2ray hands port 53 to it from the server's own side).
        dns = w.output("dns")
        self.assertIn("query A www.demo.test", dns)
        self.assertNotIn("from 192.0.2.2", dns)
        self.assertNotIn("from 198.51.100.2", dns)
        self.disconnect()
        self.assert_restored()


if __name__ == "__main__":
    main()
