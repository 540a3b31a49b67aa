#!/usr/bin/env python3
"""Faults while the tunnel runs: the extension killed, the service killed and started again, the
VLESS server killed and started again, the client's link flapped, the machine asleep and awake. The tunnel either ends with the
right status and last error, leaving nothing applied, or recovers and carries traffic again."""
import json
import os
import signal
import subprocess

from e2e_case import WorldCase, main
from world import run, wait_for


class FaultTest(WorldCase):
    def last_error(self):
        with self.world.platform_client() as client:
            reply, _ = client.request({"type": "lastDisconnectError",
                                       "identifier": self.world.configuration_id()})
        return reply.get("lastError")

    def test_extension_killed(self):
        self.connect()
        pids = self.world.extension_pids()
        self.assertEqual(len(pids), 1, pids)
        os.kill(pids[0], signal.SIGKILL)
        self.world.wait_status("disconnected")
        error = self.last_error()
        self.assertEqual(error["description"], "The VPN extension ended unexpectedly")
        self.assertEqual(error["reason"], "the extension process was killed by signal 9")
        self.assert_restored()

    def watch_lines(self):
        return [json.loads(line) for line in self.world.output("watch").splitlines()
                if line.strip()]

    def test_service_killed_and_started_again(self):
        self.connect()
        # A watcher has nothing but the service to tell it of changes.
        self.world.spawn("watch", self.world.client(self.world.layout.launch, "--",
                                                    self.world.layout.vpnctl, "watch"),
                         env=self.world.env(), stdin=subprocess.PIPE)
        wait_for(lambda: {"status": "connected"} in self.watch_lines(), "watch to start")
        self.world.stop("platformd", signal.SIGKILL)
        # Its private channel gone, the extension ends by itself.
        wait_for(lambda: not self.world.extension_pids(), "the extension to end with the service")
        wait_for(lambda: any(line.get("status") == "disconnected" and not line.get("deliberate")
                             and line.get("error", "").endswith(
                                 "The VPN service stopped while the tunnel was running")
                             for line in self.watch_lines()),
                 "watch to tell that the tunnel ended with the service")
        self.world.start_service()
        self.assertEqual(self.world.status(), "disconnected")
        error = self.last_error()
        self.assertEqual(error["description"],
                         "The VPN service stopped while the tunnel was running")
        self.assertIn("ended with an earlier run of the service", self.world.output("platformd"))
        self.assert_restored()
        # The service is as good as new: a tunnel comes up again, and its clean end clears the
        # error. The watcher follows the new run of the service.
        self.connect()
        wait_for(lambda: self.watch_lines()[-1] == {"status": "connected"},
                 "watch to follow the service's next run")
        self.wait_fetch()
        self.disconnect()
        self.world.stop("watch")
        self.assertIsNone(self.last_error())
        self.assert_restored()

    def test_vless_server_killed_and_started_again(self):
        self.connect()
        self.wait_fetch()
        self.world.stop("v2ray", signal.SIGKILL)
        self.assertFalse(self.fetch(timeout=10), "a page arrived with the VLESS server down")
        # The tunnel stays up, holding the traffic it cannot carry, and carries it again once
        # the server is back.
        self.assertEqual(self.world.status(), "connected")
        self.world.start_v2ray()
        self.wait_fetch(what="a page once the VLESS server is back")
        self.assertEqual(self.world.status(), "connected")
        self.disconnect()
        self.assert_restored()

    def test_sleep_and_wake(self):
        self.connect()
        self.wait_fetch()
        self.world.platformctl("sleep")
        self.world.platformctl("wake")
        self.wait_fetch(what="a page after the machine woke")
        self.assertEqual(self.world.status(), "connected")
        self.disconnect()
        self.assert_restored()

    def test_link_flapped(self):
        self.connect()
        self.wait_fetch()
        for _ in range(3):
            run(["ip", "-n", self.world.client_ns, "link", "set", "eth0", "down"])
            self.assertFalse(self.fetch(timeout=5), "a page arrived with the link down")
            self.world.use_link(1)
            self.wait_fetch(what="a page after the link came back")
        self.assertEqual(self.world.status(), "connected")
        self.disconnect()
        self.assert_restored()


if __name__ == "__main__":
    main()
