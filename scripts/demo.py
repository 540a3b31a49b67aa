#!/usr/bin/env python3
"""The product end to end, as a person would watch it: builds a small world of two network
namespaces (a VLESS server with its DNS and web site, and a client machine), runs the platform
service on the client, activates the tunnel extension, connects with vantorq-vpnctl from the
signed launcher, fetches a page by name through the tunnel, shows status, the addon's
statistics and the watch lines, measures throughput, restarts the engine, moves the tunnel to
another transport, switches the client's network, disconnects, and removes the world. Needs root. Nothing leaves the machine: every
address lives in the world's own namespaces.

usage: demo.py [--prefix DIR | --build DIR] [--megabytes N]
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from world import (CLIENT_ADDRESS, SERVER_ADDRESS, SITE_NAME, SITE_V4, Layout,  # noqa: E402
                   World, wait_for)

BOLD, DIM, GREEN, RED, RESET = "\033[1m", "\033[2m", "\033[32m", "\033[31m", "\033[0m"
if not sys.stdout.isatty():
    BOLD = DIM = GREEN = RED = RESET = ""

steps = 0


def step(text):
    global steps
    steps += 1
    print(f"\n{BOLD}{steps}. {text}{RESET}", flush=True)


def show(text):
    for line in str(text).rstrip("\n").splitlines():
        print(f"   {line}", flush=True)


def good(text):
    print(f"   {GREEN}✓ {text}{RESET}", flush=True)


def fail(text):
    print(f"   {RED}✗ {text}{RESET}", flush=True)
    raise SystemExit(1)


def tool(world, *arguments, stdin=None):
    shown = " ".join(arguments)
    print(f"   {DIM}$ vantorq-launch -- vantorq-vpnctl {shown}"
          f"{' <<< ' + stdin if stdin else ''}{RESET}", flush=True)
    code, lines = world.vpnctl(*arguments, stdin=stdin)
    for line in lines:
        show(json.dumps(line, separators=(",", ":"), ensure_ascii=False))
    return code, lines


class Watch:
    """vantorq-vpnctl watch, running from after connect to the end; new lines are shown on
    demand."""

    def __init__(self, world):
        self.world = world
        self.process = world.spawn("watch", world.client(world.layout.launch, "--",
                                                         world.layout.vpnctl, "watch"),
                                   env=world.env(), stdin=subprocess.PIPE)
        self.shown = 0

    def lines(self):
        return self.world.output("watch").splitlines()

    def show_new(self):
        lines = self.lines()
        for line in lines[self.shown:]:
            print(f"   {DIM}watch:{RESET} {line}", flush=True)
        self.shown = len(lines)

    def wait_for_line(self, text):
        try:
            wait_for(lambda: any(text in line for line in self.lines()[self.shown:]),
                     f"the watch line {text}")
        except TimeoutError:
            self.show_new()
            show(self.world.output("platformd"))
            fail(f"no {text} status")
        self.show_new()

    def end(self):
        self.process.stdin.close()
        self.process.wait(30)
        self.show_new()


def addon_call(world, method):
    script = (f"const vpn = require({json.dumps(world.layout.addon)});"
              f"vpn.{method}().then(r => console.log(JSON.stringify(r)));")
    result = subprocess.run(world.client("node", "-e", script), capture_output=True, text=True,
                            env=world.env(), timeout=60)
    return result.stdout.strip() or result.stderr.strip()


def fetch_seconds(world, *options):
    """Seconds until the page arrives through the tunnel, trying again while it does not."""
    start = time.monotonic()
    wait_for(lambda: world.curl(*options, f"http://{SITE_NAME}/", timeout=5).returncode == 0,
             "the page", timeout=120)
    return time.monotonic() - start


def transfer(world, megabytes):
    size = megabytes << 20
    down = world.curl("-o", "/dev/null", "-w", "%{speed_download}",
                      f"http://{SITE_V4}/bytes/{size}", timeout=300)
    upload = os.path.join(world.dir, "upload.bin")
    with open(upload, "wb") as f:
        f.truncate(size)
    up = world.curl("-o", "/dev/null", "-w", "%{speed_upload}", "--data-binary", f"@{upload}",
                    "-H", "Content-Type: application/octet-stream", f"http://{SITE_V4}/upload",
                    timeout=300)
    os.unlink(upload)
    if down.returncode or up.returncode:
        fail(f"a transfer failed: {down.stderr.decode()}{up.stderr.decode()}")
    return float(down.stdout) / (1 << 20), float(up.stdout) / (1 << 20)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--prefix", help="an installed product (cmake --install --prefix)")
    parser.add_argument("--build", help="a build tree (default: build/)")
    parser.add_argument("--megabytes", type=int, default=64, help="size of the transfers")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("demo: run as root (it makes network namespaces and a TUN device)", file=sys.stderr)
        return 2
    layout = Layout(build=args.build, prefix=args.prefix)

    step("The world: a server and a client network namespace, two links between them")
    with World(layout, name=f"demo{os.getpid() % 10000}",
               keep=bool(os.environ.get("VANTORQ_KEEP_WORLD"))) as world:
        show(f"server {world.server_ns}: v2ray VLESS on {SERVER_ADDRESS}:443 (tcp+tls) and "
             f":8443 (ws+tls), DNS 203.0.113.53, site {SITE_NAME} = {SITE_V4}, 2001:db8:80::80")
        show(f"client {world.client_ns}: eth0 {CLIENT_ADDRESS} (default route), eth1 "
             f"198.51.100.2 (down), resolver 203.0.113.53")
        before = world.snapshot()

        step("Without the tunnel the client reaches the site itself")
        page = world.curl("-4", f"http://{SITE_NAME}/")
        show(page.stdout.decode().strip())
        show(f"the site saw: {world.output('web').splitlines()[-1]}")

        step("The platform service starts and the tunnel extension is activated")
        world.start_service()
        show(world.output("platformd").strip())
        code, lines = tool(world, "activate")
        if code:
            fail("activation failed")

        step("Connect from the signed launcher")
        started = time.monotonic()
        code, lines = tool(world, "connect", stdin=json.dumps({"vlessConfig": world.link()}))
        if code:
            fail("connect failed")
        # watch follows the configuration that connect saved, from its status now on.
        watch = Watch(world)
        watch.wait_for_line('"connected"')
        first_byte = fetch_seconds(world)
        good(f"connected; the first page arrived {time.monotonic() - started:.2f} s after connect "
             f"(this fetch {first_byte:.2f} s)")

        step("A page by name through the tunnel")
        web_lines = len(world.output("web").splitlines())
        page = world.curl("-4", f"http://{SITE_NAME}/")
        show(page.stdout.decode().strip())
        source = world.output("web").splitlines()[web_lines]
        show(f"the site saw: {source}")
        accepted = [line for line in world.output("v2ray-access").splitlines()
                    if f"accepted tcp:{SITE_NAME}:80" in line]
        show(f"the VLESS server's log: {accepted[-1] if accepted else '(nothing)'}")
        dns = [line for line in world.output("dns").splitlines() if SITE_NAME in line]
        show(f"the DNS server: {dns[-1] if dns else '(nothing)'}")
        if CLIENT_ADDRESS in source or not accepted:
            fail("the request did not come through the proxy")
        good("the request left through the VLESS server (the site saw the server's address, "
             "not the client's)")

        step("Status, the addon's statistics, and the tunnel's resolver")
        tool(world, "status")
        show(f"addon stats(): {addon_call(world, 'stats')}")
        with open(world.resolv) as f:
            show("resolv.conf: " + " | ".join(f.read().strip().splitlines()))

        step(f"Throughput through the whole tunnel ({args.megabytes} MiB each way)")
        down, up = transfer(world, args.megabytes)
        good(f"download {down:.1f} MiB/s, upload {up:.1f} MiB/s")

        step("The engine restarts (with its egress check)")
        tool(world, "restart-engine")
        good(f"a page again after {fetch_seconds(world):.2f} s")

        step("The tunnel moves to the server's WebSocket transport (provider message "
             "\"switchServer:\")")
        show(f"switchServer:{world.link('ws')}")
        show(f"reply: {world.provider_message('switchServer:' + world.link('ws'))}")
        good(f"a page again after {fetch_seconds(world):.2f} s, now over ws+tls to port 8443")

        step("The network changes: eth0 goes down, eth1 comes up with a new default route")
        world.use_link(2)
        seconds = fetch_seconds(world)
        watch.show_new()
        good(f"the tunnel carries traffic over eth1 after {seconds:.2f} s; status "
             f"{world.status()}")

        step("Disconnect")
        tool(world, "disconnect")
        world.wait_status("disconnected")
        watch.wait_for_line('"disconnected"')
        watch.end()
        world.use_link(1)
        after = world.snapshot()
        changed = [part for part in before if before[part] != after[part]]
        if changed:
            fail(f"not as before: {', '.join(changed)}")
        good("device, addresses, routes, rules and resolver file are as before the tunnel")

        step("The world is removed")
    good("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
