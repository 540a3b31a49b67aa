"""What the end-to-end tests share: one world per test class with the service running and the
extension activated, and the checks every test ends with."""
import os
import sys
import time
import unittest

from world import (CLIENT_ADDRESS, CLIENT_ADDRESS_2, SITE_NAME, Layout, World,
                   namespaces_usable, wait_for)

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


def main():
    """Runs the module's tests; without root or namespaces they are skipped, not failed."""
    if os.geteuid() != 0:
        print("skipped: the end-to-end tests need root (network namespaces, TUN devices)")
        sys.exit(SKIP)
    if not namespaces_usable():
        print("skipped: network namespaces cannot be made here")
        sys.exit(SKIP)
    unittest.main(verbosity=2)


class WorldCase(unittest.TestCase):
    world = None

    @classmethod
    def setUpClass(cls):
        cls.world = World(Layout(build=os.environ.get("VANTORQ_BUILD_DIR")),
                          keep=bool(os.environ.get("VANTORQ_KEEP_WORLD")))
        cls.world.__enter__()
        try:
            cls.world.start_service()
            code, lines = cls.world.vpnctl("activate")
            assert code == 0 and lines[-1] == {"ok": True, "status": "activated"}, lines
            cls.pristine = cls.world.snapshot()
        except BaseException:
            cls.world.close()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.world:
            cls.world.close()

    def tearDown(self):
        # A failing test leaves the world as the next test expects it (no watcher, the servers
        # running, the first link in use, no tunnel), so that one failure is reported once.
        world = self.world
        world.stop("watch")
        if not world.alive("v2ray"):
            world.start_v2ray()
        if not world.alive("platformd"):
            world.start_service()
        if world.active_link != "eth0" or not world.link_is_up("eth0"):
            world.use_link(1)
        if world.status() not in ("disconnected", "invalid", None):
            world.vpnctl("disconnect")
            world.wait_status("disconnected")

    # ------------------------------------------------------------------------------- helpers

    def connect(self, link=None):
        code, lines = self.world.connect(link)
        self.assertEqual((code, lines[-1]), (0, {"ok": True, "status": "starting"}), lines)
        self.world.wait_status("connected")

    def disconnect(self):
        code, lines = self.world.vpnctl("disconnect")
        self.assertEqual(code, 0, lines)
        self.world.wait_status("disconnected")

    def fetch(self, *options, timeout=20):
        result = self.world.curl(*options, f"http://{SITE_NAME}/", timeout=timeout)
        return result.returncode == 0 and b"Hello from the demo site" in result.stdout

    def wait_fetch(self, *options, what="a page through the tunnel"):
        wait_for(lambda: self.fetch(*options, timeout=10), what, timeout=120)

    def assert_restored(self):
        """Routes, rules, device, addresses and resolver file as before the first tunnel, and no
        extension process left."""
        wait_for(lambda: not self.world.extension_pids(), "the extension to end")
        after = self.world.snapshot()
        for part, lines in self.pristine.items():
            self.assertEqual(after[part], lines, f"{part} differ after the tunnel ended")

    def web_sources(self):
        """The addresses the site's requests came from, in order."""
        return [line.rsplit(" from ", 1)[1] for line in self.world.output("web").splitlines()
                if " from " in line]

    def assert_only_through_proxy(self, since=0):
        """Every site request after the first `since` came from the server side (v2ray's own
        address), none from the client's addresses."""
        sources = self.web_sources()[since:]
        self.assertTrue(sources, "the site saw no request")
        for source in sources:
            self.assertNotIn(source, (CLIENT_ADDRESS, CLIENT_ADDRESS_2, "2001:db8:1::2",
                                      "2001:db8:2::2"), "a request reached the site directly")

    @staticmethod
    def stamp():
        return time.monotonic()
