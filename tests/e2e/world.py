"""The end-to-end world: two network namespaces joined by two links, built and removed by the
caller (a test, a benchmark or the demonstration), so that the product runs for real without a
packet leaving the machine.

  server namespace                                  client namespace
  v2ray (VLESS: tcp+tls :443, ws+tls :8443)          vantorq-platformd, the tunnel extension,
  DNS server 203.0.113.53, web site 203.0.113.80     vantorq-vpnctl, curl
  and 2001:db8:80::80 (on its loopback)
  srv0 192.0.2.1  2001:db8:1::1     <- link 1 ->     eth0 192.0.2.2  2001:db8:1::2 (default route)
  srv1 198.51.100.1 2001:db8:2::1   <- link 2 ->     eth1 198.51.100.2 2001:db8:2::2 (down)

Every client-side process runs in a private mount namespace where /etc/resolv.conf is the
world's own file (the service, told to use that file, replaces it while a tunnel runs; each
process sees the file as it was when it started) and the trust store also holds the world's
certificate authority, so nothing of the machine's own files changes. v2ray
answers the tunnel's resolvers (1.1.1.1, 8.8.4.4) by redirecting port 53 to the world's DNS
server.
"""
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import uuid as uuidlib

from platform_client import PlatformClient

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

SERVER_ADDRESS = "192.0.2.1"
SERVER_ADDRESS_2 = "198.51.100.1"
CLIENT_ADDRESS = "192.0.2.2"
CLIENT_ADDRESS_2 = "198.51.100.2"
SITE_V4 = "203.0.113.80"
SITE_V6 = "2001:db8:80::80"
DNS_ADDRESS = "203.0.113.53"
SITE_NAME = "www.demo.test"
VLESS_NAME = "vless.demo.test"
TLS_PORT = 443
WS_PORT = 8443
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
PROBE_NAMES = ("www.google.com", "www.cloudflare.com")


class Layout:
    """Where the product's programs are: a build tree or an installed prefix."""

    def __init__(self, build=None, prefix=None):
        prefix = os.path.abspath(prefix) if prefix else None
        build = os.path.abspath(build) if build else None
        if prefix:
            bundles = os.path.join(prefix, "lib", "vantorq", "bundles")
            self.platformd = os.path.join(prefix, "sbin", "vantorq-platformd")
            self.platformctl = os.path.join(prefix, "sbin", "vantorq-platformctl")
            self.launch = os.path.join(prefix, "lib", "vantorq", "vantorq-launch")
            self.addon = os.path.join(prefix, "lib", "node_modules", "vpn_control_addon")
        else:
            build = build or os.path.join(ROOT, "build")
            bundles = os.path.join(build, "bundles")
            self.platformd = os.path.join(build, "platform", "service", "vantorq-platformd")
            self.platformctl = os.path.join(build, "platform", "service", "vantorq-platformctl")
            self.launch = os.path.join(build, "native", "macos_vpnctl", "vantorq-launch")
            self.addon = os.path.join(build, "native", "macos_network_extension")
        self.bundles = bundles
        self.vpnctl = os.path.join(bundles, "vantorq-vpnctl.app", "vantorq-vpnctl")


def run(command, check=True, **kwargs):
    """Runs a command to completion; a failure names the command and what it printed."""
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if check and result.returncode != 0:
        raise RuntimeError(f"{shlex.join(command)} exited {result.returncode}: "
                           f"{result.stderr.strip() or result.stdout.strip()}")
    return result


def namespaces_usable():
    """Whether this process may make network namespaces (root, and not refused here)."""
    probe = f"vqprobe{os.getpid() % 100000}"
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        return False
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return True


def wait_for(condition, what, timeout=60.0):
    """Waits for a condition to hold; the time-out only ends a wait that would never end."""
    deadline = time.monotonic() + timeout
    delay = 0.02
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(delay)
        delay = min(delay * 2, 0.25)


class World:
    def __init__(self, layout=None, name=None, keep=False, uuid=None, server_name=VLESS_NAME,
                 extra_names=()):
        self.layout = layout or Layout()
        tag = name or f"{os.getpid() % 100000}"
        self.client_ns = f"vqc{tag}"
        self.server_ns = f"vqs{tag}"
        self.dir = tempfile.mkdtemp(prefix="vantorq-world-")
        os.chmod(self.dir, 0o755)
        self.keep = keep
        self.processes = {}
        self.uuid = uuid or str(uuidlib.uuid4())
        # The server's name (its certificate's, and the DNS server's answer for the server) and
        # more names the DNS server answers with the site's address.
        self.server_name = server_name
        self.extra_names = tuple(extra_names)
        self.resolv = os.path.join(self.dir, "resolv.conf")
        self.server_resolv = os.path.join(self.dir, "server-resolv.conf")
        self.trust = os.path.join(self.dir, "trust.pem")
        self.socket = os.path.join(self.dir, "run", "platform.sock")
        self.state = os.path.join(self.dir, "state")

    # ----------------------------------------------------------------- setting up and tearing down

    def __enter__(self):
        try:
            self.build_network()
            self.make_certificates()
            self.start_servers()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def ns(self, namespace, *command):
        return ["ip", "netns", "exec", namespace, *command]

    def server(self, *command):
        """A command on the server side, which resolves names with the world's DNS server."""
        script = 'mount --make-rprivate / && mount --bind "$1" /etc/resolv.conf && shift && exec "$@"'
        return self.ns(self.server_ns, "unshare", "--mount", "sh", "-c", script, "sh",
                       self.server_resolv, *command)

    def client(self, *command):
        """A command as the client side runs it: its network namespace and its private mounts."""
        script = ('mount --make-rprivate / && mount --bind "$1" /etc/resolv.conf && '
                  f'mount --bind "$2" {SYSTEM_BUNDLE} && shift 2 && exec "$@"')
        return self.ns(self.client_ns, "unshare", "--mount", "sh", "-c", script, "sh", self.resolv,
                       self.trust, *command)

    def build_network(self):
        for namespace in (self.client_ns, self.server_ns):
            run(["ip", "netns", "add", namespace])
            run(["ip", "-n", namespace, "link", "set", "lo", "up"])
            # No router solicitations or duplicate address detection: the capture stays quiet.
            for key in ("default", "all"):
                run(["ip", "netns", "exec", namespace, "sysctl", "-q", "-w",
                     f"net.ipv6.conf.{key}.router_solicitations=0",
                     # A path change takes a link down and up again: it keeps its addresses.
                     f"net.ipv6.conf.{key}.keep_addr_on_down=1",
                     f"net.ipv6.conf.{key}.accept_dad=0", f"net.ipv6.conf.{key}.accept_ra=0"])
        c, s = self.client_ns, self.server_ns
        run(["ip", "-n", c, "link", "add", "eth0", "type", "veth", "peer", "name", "srv0",
             "netns", s])
        run(["ip", "-n", c, "link", "add", "eth1", "type", "veth", "peer", "name", "srv1",
             "netns", s])
        for link, v4, v6 in (("eth0", CLIENT_ADDRESS, "2001:db8:1::2"),
                             ("eth1", CLIENT_ADDRESS_2, "2001:db8:2::2")):
            run(["ip", "-n", c, "addr", "add", f"{v4}/24", "dev", link])
            run(["ip", "-n", c, "addr", "add", f"{v6}/64", "dev", link, "nodad"])
        for link, v4, v6 in (("srv0", SERVER_ADDRESS, "2001:db8:1::1"),
                             ("srv1", SERVER_ADDRESS_2, "2001:db8:2::1")):
            run(["ip", "-n", s, "addr", "add", f"{v4}/24", "dev", link])
            run(["ip", "-n", s, "addr", "add", f"{v6}/64", "dev", link, "nodad"])
            run(["ip", "-n", s, "link", "set", link, "up"])
        # The site's and the DNS server's addresses live on the server's loopback (containers
        # may have no dummy devices).
        for address in (f"{SITE_V4}/32", f"{DNS_ADDRESS}/32"):
            run(["ip", "-n", s, "addr", "add", address, "dev", "lo"])
        run(["ip", "-n", s, "addr", "add", f"{SITE_V6}/128", "dev", "lo", "nodad"])
        # Link 2 has been up once, as it will have been after any path change: the kernel's
        # routes for a link that was never up differ from those of one taken down.
        self.use_link(2)
        self.use_link(1)

    def link_is_up(self, name):
        """Whether the client's interface `name` is administratively up."""
        line = run(["ip", "-n", self.client_ns, "-o", "link", "show", name]).stdout
        flags = line[line.find("<") + 1:line.find(">")].split(",")
        return "UP" in flags

    def use_link(self, number):
        """The client's network: link 1 or link 2 up with its default routes, the other down."""
        up, down = ("eth0", "eth1") if number == 1 else ("eth1", "eth0")
        gateway4, gateway6 = ((SERVER_ADDRESS, "2001:db8:1::1") if number == 1 else
                              (SERVER_ADDRESS_2, "2001:db8:2::1"))
        c = self.client_ns
        run(["ip", "-n", c, "link", "set", down, "down"])
        run(["ip", "-n", c, "link", "set", up, "up"])
        run(["ip", "-n", c, "route", "replace", "default", "via", gateway4, "dev", up])
        run(["ip", "-n", c, "-6", "route", "replace", "default", "via", gateway6, "dev", up])
        self.active_link = up

    def make_certificates(self):
        d = self.dir
        ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
        key, csr, cert = (os.path.join(d, n) for n in ("server.key", "server.csr", "server.pem"))
        ext = os.path.join(d, "server.ext")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj",
             "/CN=Vantorq demo world CA"])
        run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", csr, "-subj", f"/CN={self.server_name}"])
        with open(ext, "w") as f:
            f.write(f"subjectAltName=DNS:{self.server_name}\nextendedKeyUsage=serverAuth\n")
        run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
             "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext])
        with open(self.trust, "w") as out:
            with open(SYSTEM_BUNDLE) as system:
                out.write(system.read())
            with open(ca) as own:
                out.write(own.read())
        self.certificate, self.key = cert, key
        for path in (self.resolv, self.server_resolv):
            with open(path, "w") as f:
                f.write(f"# the demo world's own resolver\nnameserver {DNS_ADDRESS}\n")

    def v2ray_config(self):
        tls = {"certificates": [{"certificateFile": self.certificate, "keyFile": self.key}]}
        client = {"clients": [{"id": self.uuid}], "decryption": "none"}
        return {
            "log": {"loglevel": "warning", "access": os.path.join(self.dir, "v2ray-access.log")},
            "inbounds": [
                {"tag": "vless-tcp", "listen": "0.0.0.0", "port": TLS_PORT, "protocol": "vless",
                 "settings": client,
                 "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": tls}},
                {"tag": "vless-ws", "listen": "0.0.0.0", "port": WS_PORT, "protocol": "vless",
                 "settings": client,
                 "streamSettings": {"network": "ws", "security": "tls", "tlsSettings": tls,
                                    "wsSettings": {"path": "/vless"}}},
            ],
            "dns": {"servers": [DNS_ADDRESS]},
            "outbounds": [
                {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"}},
                {"tag": "dns", "protocol": "freedom",
                 "settings": {"redirect": f"{DNS_ADDRESS}:53"}},
            ],
            "routing": {"rules": [{"type": "field", "port": "53", "outboundTag": "dns"}]},
        }

    def start_servers(self):
        config = os.path.join(self.dir, "v2ray.json")
        with open(config, "w") as f:
            json.dump(self.v2ray_config(), f, indent=1)
        self.spawn("dns", self.server(
            "python3", os.path.join(HERE, "dns_server.py"), DNS_ADDRESS, "53",
            f"{SITE_NAME}={SITE_V4}", f"{SITE_NAME}={SITE_V6}",
            f"{self.server_name}={SERVER_ADDRESS}",
            *(f"{name}={SITE_V4}" for name in self.extra_names),
            # The names the tunnel's egress check fetches after an engine restart.
            *(f"{name}={SITE_V4}" for name in PROBE_NAMES)))
        self.spawn("web", self.server("python3", os.path.join(HERE, "web_server.py"), SITE_V4,
                                      SITE_V6, "80"))
        self.start_v2ray()
        wait_for(lambda: "dns server on" in self.output("dns"), "the DNS server")
        wait_for(lambda: "web server on" in self.output("web"), "the web server")

    def start_v2ray(self):
        self.spawn("v2ray", self.server("v2ray", "-config", os.path.join(self.dir, "v2ray.json")))
        wait_for(lambda: self.listening(self.server_ns, TLS_PORT), "v2ray to listen")

    def listening(self, namespace, port):
        out = run(["ip", "netns", "exec", namespace, "ss", "-Htln", f"sport = :{port}"],
                  check=False).stdout
        return bool(out.strip())

    def link(self, transport="tcp"):
        if transport == "ws":
            return (f"vless://{self.uuid}@{SERVER_ADDRESS}:{WS_PORT}?type=ws&security=tls"
                    f"&sni={self.server_name}&path=%2Fvless&host={self.server_name}#Demo%20ws")
        return (f"vless://{self.uuid}@{SERVER_ADDRESS}:{TLS_PORT}?type=tcp&security=tls"
                f"&sni={self.server_name}#Demo%20server")

    # ------------------------------------------------------------------------------- processes

    def spawn(self, name, command, env=None, stdin=None):
        log = open(os.path.join(self.dir, f"{name}.log"), "w")
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=env,
                                   stdin=stdin or subprocess.DEVNULL, start_new_session=True)
        log.close()
        self.processes[name] = process
        return process

    def output(self, name):
        try:
            with open(os.path.join(self.dir, f"{name}.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def alive(self, name):
        """Whether the process this world started as `name` is still running."""
        process = self.processes.get(name)
        return process is not None and process.poll() is None

    def stop(self, name, sig=signal.SIGTERM, timeout=30):
        process = self.processes.pop(name, None)
        if not process or process.poll() is not None:
            return process.returncode if process else None
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass
        try:
            return process.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            return process.wait()

    def close(self):
        for name in list(self.processes):
            self.stop(name)
        for namespace in (self.client_ns, self.server_ns):
            # Anything still inside (a tunnel extension the service left behind) ends with it.
            pids = run(["ip", "netns", "pids", namespace], check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            run(["ip", "netns", "del", namespace], check=False)
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    # ---------------------------------------------------------------------- the product's side

    def env(self):
        env = dict(os.environ)
        env["VANTORQ_PLATFORM_SOCKET"] = self.socket
        env["VANTORQ_GROUP_CONTAINER"] = os.path.join(self.dir, "group")
        return env

    def start_service(self, extra=()):
        os.makedirs(os.path.dirname(self.socket), exist_ok=True)
        command = self.client(self.layout.platformd, "--socket", self.socket, "--state-dir",
                              self.state, "--auto-approve", "--network", "linux", "--dns",
                              "file", "--resolver-file", self.resolv, "--no-logind",
                              *extra)
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        self.spawn("platformd", command, env=self.env())
        wait_for(lambda: os.path.exists(self.socket) or not self.alive("platformd"),
                 "the platform service's socket")
        if not self.alive("platformd"):
            raise RuntimeError("the platform service ended: " + self.output("platformd"))

    def vpnctl(self, *arguments, stdin=None, timeout=120):
        """One run of the control tool from the signed launcher; returns its JSON lines."""
        command = self.client(self.layout.launch, "--", self.layout.vpnctl, *arguments)
        result = subprocess.run(command, input=stdin, capture_output=True, text=True,
                                env=self.env(), timeout=timeout)
        lines = [json.loads(line) for line in result.stdout.splitlines() if line.strip()]
        return result.returncode, lines

    def connect(self, link=None):
        return self.vpnctl("connect", stdin=json.dumps({"vlessConfig": link or self.link()}))

    def status(self):
        code, lines = self.vpnctl("status")
        return lines[-1].get("status") if lines else None

    def wait_status(self, wanted, timeout=90):
        wanted = (wanted,) if isinstance(wanted, str) else wanted
        seen = []

        def reached():
            status = self.status()
            if not seen or seen[-1] != status:
                seen.append(status)
            return status in wanted and status

        try:
            return wait_for(reached, f"status {wanted}", timeout)
        except TimeoutError:
            raise TimeoutError(f"timed out waiting for status {wanted}; seen {seen}; the "
                               f"service said:\n{self.output('platformd')[-4000:]}") from None

    def platformctl(self, *arguments):
        return run(self.client(self.layout.platformctl, *arguments), env=self.env())

    def curl(self, *arguments, timeout=60):
        return subprocess.run(self.client("curl", "-sS", "--max-time", str(timeout), *arguments),
                              capture_output=True, env=self.env(), timeout=timeout + 30)

    # ---------------------------------------------------------------------- what the side holds

    def extension_pids(self):
        """Processes of the extension's user in the client namespace."""
        uid = pwd.getpwnam("vantorq-tunnel").pw_uid
        found = []
        for pid in run(["ip", "netns", "pids", self.client_ns], check=False).stdout.split():
            try:
                with open(f"/proc/{pid}/status") as f:
                    uids = next(line.split()[1:] for line in f if line.startswith("Uid:"))
            except OSError:
                continue  # ended between the listing and the look
            if int(uids[0]) == uid:
                found.append(int(pid))
        return found

    def snapshot(self):
        """The client's routes, rules, devices and resolver file: what disconnect must restore."""
        c = self.client_ns
        parts = {}
        for name, command in (
                ("links", ["ip", "-n", c, "-o", "link", "show"]),
                ("addresses", ["ip", "-n", c, "-o", "addr", "show"]),
                ("rules4", ["ip", "-n", c, "-4", "rule", "show"]),
                ("rules6", ["ip", "-n", c, "-6", "rule", "show"]),
                ("routes4", ["ip", "-n", c, "-4", "route", "show", "table", "all"]),
                ("routes6", ["ip", "-n", c, "-6", "route", "show", "table", "all"])):
            text = run(command).stdout
            # Counters and link-state flags of the veths are not the tunnel's business.
            # The kernel gives a link its queueing discipline on first use: not the tunnel's.
            parts[name] = sorted(re.sub(r" qdisc \S+", "", line) for line in text.splitlines()
                                 if "expires" not in line and "cache" not in line)
        with open(self.resolv) as f:
            parts["resolver"] = f.read()
        return parts

    def capture(self, name="capture"):
        """Starts capturing every packet on the wire of both client links (at their server
        ends, which never go down with the client's side); end_capture() ends it."""
        self.captures = []
        for link in ("srv0", "srv1"):
            path = os.path.join(self.dir, f"{name}-{link}.pcap")
            # Immediate mode: packets still in the kernel's ring when the capture ends would
            # otherwise be lost with it.
            self.spawn(f"{name}-{link}", self.ns(self.server_ns, "tcpdump", "-n", "-U",
                                                 "--immediate-mode", "-Z", "root", "-i", link,
                                                 "-w", path))
            wait_for(lambda: "listening on" in self.output(f"{name}-{link}"),
                     f"tcpdump to listen on {link}")
            self.captures.append(path)
        return self.captures

    def end_capture(self, name="capture"):
        """Ends the capture; returns every packet seen, one tcpdump line each."""
        lines = []
        for link, path in zip(("srv0", "srv1"), self.captures):
            self.stop(f"{name}-{link}", signal.SIGINT)
            text = run(["tcpdump", "-nn", "-r", path], check=False).stdout
            lines += [f"{link} {line}" for line in text.splitlines()]
        return lines

    # ------------------------------------------------------------- the service's own protocol

    def platform_client(self):
        return PlatformClient(self.socket)

    def configuration_id(self):
        """The identifier of the configuration the tool saved (the world holds one)."""
        with self.platform_client() as client:
            shown = client.show()
        configurations = shown.get("configurations", [])
        if len(configurations) != 1:
            raise RuntimeError(f"expected one configuration, the service shows {shown}")
        return configurations[0]["identifier"]

    def provider_message(self, text):
        with self.platform_client() as client:
            return client.provider_message(self.configuration_id(), text)
