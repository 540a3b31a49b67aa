#!/usr/bin/env python3
"""N connect/disconnect cycles against one platform service in one end-to-end world: each cycle
connects, fetches the demo page by name through the tunnel, disconnects, and then checks that
nothing is left (no vantorq0, the rules, routes and resolver file as they were before the first
cycle, no process of the extension user in the client namespace) and samples the service's
descriptors, threads and resident memory.

It fails (exit 1) when a leftover is found, when descriptors or threads grew between the sample
after cycle 1 (the warm-up: the first cycle loads what stays loaded) and the last one, or when
resident memory grew by more than --rss-bound-kib over that span. Exits 77 (skipped) when not
root or when network namespaces cannot be made here.

ctest runs it as e2e.repetition with a small N. The soak run, outside CI (about 1 s a cycle):

  sudo python3 tests/e2e/repeat_cycles.py 1000 --build build

usage: repeat_cycles.py N [--build DIR] [--rss-bound-kib K] [--every K]
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from world import (CLIENT_ADDRESS, CLIENT_ADDRESS_2, SITE_NAME, Layout, World,  # noqa: E402
                   namespaces_usable, run, wait_for)

SKIP = 77
PAGE_MARK = b"Hello from the demo site"
DIRECT_ADDRESSES = {CLIENT_ADDRESS, CLIENT_ADDRESS_2, "2001:db8:1::2", "2001:db8:2::2"}
TABLE = "7470"
# Resident memory may move by allocator noise (glibc arenas, a freed block that is not returned
# to the system) that is not a leak; 2 MiB is above that noise, and a real per-cycle leak of
# 2 KiB crosses it within the 1000-cycle soak (at the ctest's N=20 only leaks of ~100 KiB a cycle
# do: the descriptor and thread checks are the sharp ones there).
DEFAULT_RSS_BOUND_KIB = 2048


def process_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return fields


class Sample:
    def __init__(self, pid):
        self.fds = len(os.listdir(f"/proc/{pid}/fd"))
        self.threads = len(os.listdir(f"/proc/{pid}/task"))
        self.rss_kib = int(process_status(pid)["VmRSS"][0])

    def __str__(self):
        return f"fds {self.fds} threads {self.threads} rss {self.rss_kib} KiB"


def leftovers(world, before):
    """What a finished tunnel left behind, as short texts; empty when nothing."""
    found = []
    device = run(["ip", "-n", world.client_ns, "link", "show", "vantorq0"], check=False)
    if device.returncode == 0:
        found.append("device vantorq0")
    now = world.snapshot()
    for part in ("rules4", "rules6", "resolver"):
        if now[part] != before[part]:
            found.append(part)
    for family in ("-4", "-6"):
        routes = run(["ip", "-n", world.client_ns, family, "route", "show", "table", TABLE],
                     check=False).stdout.strip()
        if routes:
            found.append(f"routes{family[1]} in table {TABLE}")
    if now["routes4"] != before["routes4"] or now["routes6"] != before["routes6"]:
        found.append("routes changed")
    pids = world.extension_pids()
    if pids:
        found.append(f"extension processes {' '.join(map(str, pids))}")
    return found


def cycle(world):
    code, lines = world.connect()
    if code != 0:
        raise RuntimeError(f"connect failed: {lines}")
    world.wait_status("connected")
    result = world.curl("-w", "\n%{local_ip}", f"http://{SITE_NAME}/")
    body, _, local = result.stdout.rpartition(b"\n")
    if result.returncode != 0 or PAGE_MARK not in body:
        raise RuntimeError(f"fetch through the tunnel failed: {result.stderr.decode().strip()}")
    if local.decode() in DIRECT_ADDRESSES:
        raise RuntimeError(f"the fetch left from {local.decode()}, around the tunnel")
    code, lines = world.vpnctl("disconnect")
    if code != 0:
        raise RuntimeError(f"disconnect failed: {lines}")
    world.wait_status("disconnected")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cycles", type=int)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.dirname(HERE)),
                                                        "build"))
    parser.add_argument("--rss-bound-kib", type=int, default=DEFAULT_RSS_BOUND_KIB)
    parser.add_argument("--every", type=int, default=0,
                        help="print a sample every K cycles (default: about 20 lines)")
    options = parser.parse_args()
    if options.cycles < 2:
        parser.error("N must be at least 2: cycle 1 is the warm-up")
    every = options.every or max(1, options.cycles // 20)

    if os.geteuid() != 0:
        print("skipped: needs root to build network namespaces")
        return SKIP
    if not namespaces_usable():
        print("skipped: `ip netns add` is not permitted here")
        return SKIP

    failures = []
    started = time.monotonic()
    with World(Layout(build=options.build)) as world:
        world.start_service()
        pid = world.processes["platformd"].pid
        # The launch chain (ip netns exec, unshare, sh) execs its way to the service: same pid.
        exe = os.readlink(f"/proc/{pid}/exe")
        if os.path.basename(exe) != "vantorq-platformd":
            raise RuntimeError(f"pid {pid} is {exe}, not the service")
        code, lines = world.vpnctl("activate")
        if code != 0:
            raise RuntimeError(f"activate failed: {lines}")
        before = world.snapshot()
        print(f"service pid {pid}, before: {Sample(pid)}")

        warm = last = None
        late = []
        for number in range(1, options.cycles + 1):
            cycle(world)
            left = leftovers(world, before)
            if left:
                # The extension's process may still be on its way out after "disconnected":
                # wait for that, bounded, and count it.
                late.append(f"cycle {number}: {', '.join(left)}")
                try:
                    wait_for(lambda: not leftovers(world, before), "no leftovers",
                             timeout=30)
                    left = []
                except TimeoutError:
                    left = leftovers(world, before)
            last = Sample(pid)
            if number == 1:
                warm = last
            if left:
                failures.append(f"cycle {number}: left {', '.join(left)}")
            if number == 1 or number % every == 0 or number == options.cycles or left:
                print(f"cycle {number}: {last}, leftovers {', '.join(left) or 'none'}",
                      flush=True)
            if left:
                break
        if not world.alive("platformd"):
            failures.append("the service ended: " + world.output("platformd")[-2000:])

    elapsed = time.monotonic() - started
    print(f"{number} cycles in {elapsed:.1f} s; after cycle 1: {warm}; last: {last}")
    print(f"{len(late)} cycle(s) still held something when \"disconnected\" came"
          + (f", e.g. {late[0]}" if late else ""))
    if last.fds > warm.fds:
        failures.append(f"descriptors grew {warm.fds} -> {last.fds}")
    if last.threads > warm.threads:
        failures.append(f"threads grew {warm.threads} -> {last.threads}")
    if last.rss_kib - warm.rss_kib > options.rss_bound_kib:
        failures.append(f"resident memory grew {last.rss_kib - warm.rss_kib} KiB "
                        f"(bound {options.rss_bound_kib} KiB)")
    for failure in failures:
        print("FAIL:", failure)
    print("passed" if not failures else f"failed: {len(failures)} problem(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
