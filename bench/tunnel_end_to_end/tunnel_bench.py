#!/usr/bin/env python3
"""Bulk HTTP download and upload through the whole tunnel (curl in the client namespace, the TUN
device, the service's bridge, the extension's engine, VLESS tcp+tls to v2ray) and, in the same
world and the same rounds, through the engine's SOCKS inbound on the same server path
(vantorq-engine run --link ... --socks, curl --socks5-hostname). Then the time from the control
tool's connect to the first byte of the demo site fetched by name through the tunnel.

The SOCKS engine runs as the extension user while the tunnel is up: the service's policy rules
send that user's traffic around the tunnel, so both paths are measured in alternation under the
same machine load (the cores are shared) rather than in two phases minutes apart. The script
checks that each transfer took the path it claims (curl's local address: the tunnel's, or
loopback for SOCKS) and that every byte arrived.

Needs root (network namespaces), v2ray and curl. Run it from a build tree:

  python3 bench/tunnel_end_to_end/tunnel_bench.py [--build DIR] [--bytes N] [--rounds R]
  ninja -C build tunnel_end_to_end_bench       (the same, with the defaults)

Prints the median rate of each transfer in MiB/s, connect-to-first-byte, then the ratio
tunnel/SOCKS (the smaller of download and upload) as the last line.
"""
import argparse
import os
import pwd
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from world import (CLIENT_ADDRESS, CLIENT_ADDRESS_2, SERVER_ADDRESS, SITE_NAME,  # noqa: E402
                   SITE_V4, Layout, World, run, wait_for)

MIB = 1 << 20
PAGE_MARK = b"Hello from the demo site"
# The client's own addresses: a fetch from one of them went around the tunnel.
DIRECT_ADDRESSES = {CLIENT_ADDRESS, CLIENT_ADDRESS_2, "2001:db8:1::2", "2001:db8:2::2"}
EXTENSION_USER = "vantorq-tunnel"


def free_port(world):
    """A loopback port the kernel of the client namespace hands out as free right now. Only this
    world's own processes live there, so nothing takes it before the engine binds it."""
    probe = ("import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); "
             "print(s.getsockname()[1])")
    return int(run(world.ns(world.client_ns, "python3", "-c", probe)).stdout)


class Transfers:
    def __init__(self, world, size):
        self.world = world
        self.size = size
        self.payload = os.path.join(world.dir, "upload.bin")
        with open(self.payload, "wb") as f:
            f.truncate(size)

    def curl(self, proxy, output, *arguments):
        """One transfer; returns the body and curl's -w fields after checking that it succeeded
        and took the path it should."""
        extra = ["--socks5-hostname", proxy] if proxy else []
        result = self.world.curl(*extra, "-o", output, "-w",
                                 "\n%{local_ip} %{size_download} %{size_upload} "
                                 "%{speed_download} %{speed_upload}", *arguments, timeout=600)
        if result.returncode != 0:
            raise RuntimeError(f"curl {' '.join(arguments)} failed: {result.stderr.decode()}")
        body, _, fields = result.stdout.rpartition(b"\n")
        local, *numbers = fields.decode().split()
        self.check_path(proxy, local)
        return body, [float(n) for n in numbers]

    def check_path(self, proxy, local):
        if proxy and local not in ("127.0.0.1", "::1"):
            raise RuntimeError(f"the SOCKS transfer left from {local}, not loopback")
        if not proxy and local in DIRECT_ADDRESSES:
            raise RuntimeError(f"the tunnel transfer left from {local}: around the tunnel")

    def download(self, proxy=None):
        body, (got, _, speed, _) = self.curl(proxy, "/dev/null",
                                                f"http://{SITE_V4}/bytes/{self.size}")
        if got != self.size:
            raise RuntimeError(f"downloaded {got:.0f} bytes of {self.size}")
        return speed / MIB

    def upload(self, proxy=None):
        # No "Expect: 100-continue": the pause it may add is not the path's speed.
        body, (_, sent, _, speed) = self.curl(
            proxy, "-", "-X", "POST", "-T", self.payload, "-H", "Expect:", "-H",
            "Content-Type: application/octet-stream", f"http://{SITE_V4}/upload")
        if sent != self.size or body.strip() != f"received {self.size}".encode():
            raise RuntimeError(f"upload: sent {sent:.0f}, the site answered {body[:80]!r}")
        return speed / MIB


def connect_to_first_byte(world):
    """Seconds from the start of the tool's connect to the first byte of the page fetched by name
    through the tunnel (the last fetch's start plus curl's time to its first byte). Fetches that
    fail, or that went straight out (the routes are not in place yet), are retried; the deadline
    only ends a wait that would never end."""
    started = time.monotonic()
    code, lines = world.connect()
    if code != 0:
        raise RuntimeError(f"connect failed: {lines}")
    attempts = 0
    while True:
        attempts += 1
        fetch_started = time.monotonic()
        result = world.curl("-w", "\n%{local_ip} %{time_starttransfer}", f"http://{SITE_NAME}/",
                            timeout=10)
        body, _, fields = result.stdout.rpartition(b"\n")
        local, _, first_byte = fields.decode().partition(" ")
        if (result.returncode == 0 and PAGE_MARK in body
                and local not in DIRECT_ADDRESSES):
            return fetch_started - started + float(first_byte), attempts
        if time.monotonic() > started + 120:
            raise TimeoutError("no page through the tunnel two minutes after connect")
        time.sleep(0.01)


def start_socks_engine(world, engine):
    port = free_port(world)
    user = pwd.getpwnam(EXTENSION_USER)
    # The baseline must not ride the tunnel it is compared with.
    route = run(["ip", "-n", world.client_ns, "route", "get", SERVER_ADDRESS, "uid",
                 str(user.pw_uid)]).stdout
    if f"dev {world.active_link}" not in route:
        raise RuntimeError(f"the extension user's route to the server is not direct: {route}")
    command = world.client("setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                           "--clear-groups", engine, "run", "--link", world.link(), "--socks",
                           f"127.0.0.1:{port}")
    process = world.spawn("socks-engine", command)
    wait_for(lambda: "running" in world.output("socks-engine") or process.poll() is not None,
             "the SOCKS engine to start")
    if process.poll() is not None:
        raise RuntimeError("the SOCKS engine ended: " + world.output("socks-engine"))
    return f"127.0.0.1:{port}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build tree")
    parser.add_argument("--bytes", type=int, default=64 * MIB, help="bytes per transfer")
    parser.add_argument("--rounds", type=int, default=3,
                        help="rounds of the four transfers; the median of each is reported")
    options = parser.parse_args()
    if options.bytes < 1 or options.rounds < 1:
        parser.error("--bytes and --rounds must be positive")
    if os.geteuid() != 0:
        parser.error("needs root: it builds network namespaces")
    engine = os.path.join(options.build, "tools", "vantorq-engine", "vantorq-engine")

    with World(Layout(build=options.build)) as world:
        world.start_service()
        code, lines = world.vpnctl("activate")
        if code != 0:
            raise RuntimeError(f"activate failed: {lines}")
        first_byte, attempts = connect_to_first_byte(world)
        world.wait_status("connected")

        proxy = start_socks_engine(world, engine)
        transfers = Transfers(world, options.bytes)
        rates = {key: [] for key in ("tunnel download", "SOCKS download", "tunnel upload",
                                     "SOCKS upload")}
        for _ in range(options.rounds):
            rates["tunnel download"].append(transfers.download())
            rates["SOCKS download"].append(transfers.download(proxy))
            rates["tunnel upload"].append(transfers.upload())
            rates["SOCKS upload"].append(transfers.upload(proxy))
        world.stop("socks-engine")
        world.vpnctl("disconnect")
        world.wait_status("disconnected")

    median = {key: statistics.median(values) for key, values in rates.items()}
    print(f"{options.bytes / MIB:g} MiB per transfer, median of {options.rounds} rounds")
    for key, values in rates.items():
        every = " ".join(f"{v:.1f}" for v in values)
        print(f"{key:16} {median[key]:8.1f} MiB/s   ({every})")
    print(f"connect to first byte {first_byte:.3f} s ({attempts} fetches)")
    down = median["tunnel download"] / median["SOCKS download"]
    up = median["tunnel upload"] / median["SOCKS upload"]
    print(f"tunnel/SOCKS download {down:.2f}, upload {up:.2f}")
    print(f"ratio {min(down, up):.2f}")


if __name__ == "__main__":
    main()
