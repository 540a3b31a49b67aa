#!/usr/bin/env python3
"""Brings the tunnel up on this machine, for real, with a share link, until Ctrl-C: runs the
platform service (with a socket and state of its own under the build tree), activates the tunnel
extension, connects with vantorq-vpnctl from the signed launcher and prints each status change.
While it runs, all of the machine's traffic (except to the VLESS server itself and to private
ranges) goes through the tunnel and the machine's resolver settings point into it. Ctrl-C
disconnects and stops the service, which puts routes, rules, device and resolver back.

usage: tunnel.py [--prefix DIR | --build DIR] [--state DIR] 'vless://…'
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from world import ROOT, Layout, wait_for  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--prefix", help="an installed product (cmake --install --prefix)")
    parser.add_argument("--build", help="a build tree (default: build/)")
    parser.add_argument("--state", default=os.path.join(ROOT, "build", "tunnel-here"),
                        help="the service's socket and state (default: build/tunnel-here)")
    parser.add_argument("link", help="a vless:// share link")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("tunnel: run as root (it creates a TUN device, routes and rules)", file=sys.stderr)
        return 2
    if not args.link.startswith("vless://"):
        print("tunnel: the link must start with vless://", file=sys.stderr)
        return 2
    layout = Layout(build=args.build, prefix=args.prefix)
    socket_path = os.path.join(args.state, "platform.sock")
    env = dict(os.environ, VANTORQ_PLATFORM_SOCKET=socket_path)
    os.makedirs(args.state, mode=0o755, exist_ok=True)

    # The service cleans up anything an earlier run left, and undoes everything when it stops.
    service = subprocess.Popen([layout.platformd, "--socket", socket_path, "--state-dir",
                                os.path.join(args.state, "state"), "--auto-approve"], env=env)
    interrupted = []
    signal.signal(signal.SIGINT, lambda *_: interrupted.append(True))
    signal.signal(signal.SIGTERM, lambda *_: interrupted.append(True))

    def tool(*arguments, stdin=None, quiet=False):
        result = subprocess.run([layout.launch, "--", layout.vpnctl, *arguments], input=stdin,
                                capture_output=True, text=True, env=env)
        lines = [line for line in result.stdout.splitlines() if line.strip()]
        for line in [] if quiet else lines:
            print(f"tunnel: vpnctl {arguments[0]}: {line}", flush=True)
        return result.returncode, [json.loads(line) for line in lines]

    watch = None
    try:
        wait_for(lambda: os.path.exists(socket_path) or service.poll() is not None,
                 "the platform service", timeout=60)
        if service.poll() is not None:
            return 1
        if tool("activate")[0] != 0:
            return 1
        watch = subprocess.Popen([layout.launch, "--", layout.vpnctl, "watch"], env=env,
                                 stdin=subprocess.PIPE, text=True)
        if tool("connect", stdin=json.dumps({"vlessConfig": args.link}))[0] != 0:
            return 1
        print("tunnel: running; press Ctrl-C to disconnect", flush=True)
        while not interrupted and service.poll() is None:
            time.sleep(0.5)
        if service.poll() is None:
            tool("disconnect")
            wait_for(lambda: tool("status", quiet=True)[1][-1].get("status") in ("disconnected", "invalid"),
                     "the tunnel to stop", timeout=60)
        return 0
    finally:
        if watch:
            watch.stdin.close()
            watch.wait(30)
        if service.poll() is None:
            service.send_signal(signal.SIGTERM)
            service.wait(60)
        print("tunnel: stopped; the machine's network is as it was", flush=True)


if __name__ == "__main__":
    sys.exit(main())
