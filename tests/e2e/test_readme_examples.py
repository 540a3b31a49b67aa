#!/usr/bin/env python3
"""The README's examples of vantorq-config and vantorq-engine, run as they stand: each line of
their blocks in a shell (after the block's `link=` line), in the client namespace of a world whose
VLESS server is the one the sample link names (its user id, its name, its port), with a site
under the name the examples fetch. A `run` line runs in the background until the next one, and
the lines after it (meant for another terminal) run against it."""
import os
import re
import signal
import subprocess

from e2e_case import WorldCase, main
from world import ROOT, run, wait_for, World, Layout

README = os.path.join(ROOT, "README.md")
COMMENT = re.compile(r"\s{2,}#.*$")


def example_lines(heading):
    """The commands of the first sh block under a README heading, comments dropped."""
    with open(README) as f:
        text = f.read()
    section = text[text.index(f"\n{heading}\n"):]
    block = section[section.index("```sh\n") + 6:]
    block = block[:block.index("```")]
    lines = []
    for line in block.splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        lines.append(COMMENT.sub("", line))
    return lines


class ReadmeExamples(WorldCase):
    @classmethod
    def setUpClass(cls):
        config = example_lines("## vantorq-config")
        link_line = config[0]
        match = re.fullmatch(r"link='vless://([0-9a-f-]+)@([a-z.]+):443\?.*'", link_line)
        assert match, f"the README's first example line is not the sample link: {link_line}"
        cls.link_line, cls.config, cls.engine = link_line, config[1:], example_lines(
            "## vantorq-engine")
        build = os.environ.get("VANTORQ_BUILD_DIR") or os.path.join(ROOT, "build")
        cls.path = ":".join([os.path.join(build, "tools", "vantorq-config"),
                             os.path.join(build, "tools", "vantorq-engine"),
                             os.environ.get("PATH", "/usr/bin:/bin")])
        cls.world = World(Layout(build=build), uuid=match.group(1), server_name=match.group(2),
                          extra_names=("example.com",),
                          keep=bool(os.environ.get("VANTORQ_KEEP_WORLD")))
        cls.world.__enter__()
        # As from the repository's root, whose files the examples name, without writing there.
        cls.work = os.path.join(cls.world.dir, "examples")
        os.makedirs(cls.work)
        os.symlink(os.path.join(ROOT, "docs"), os.path.join(cls.work, "docs"))

    def shell(self, line):
        env = dict(os.environ, PATH=self.path)
        return self.world.client("sh", "-c", f"cd {self.work} && {self.link_line} && {line}"), env

    def run_line(self, line):
        command, env = self.shell(line)
        return subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)

    def listening(self, line):
        # A document's listeners are those the block's proxy.json was built with.
        ports = [int(p) for p in re.findall(r"127\.0\.0\.1:(\d+)", line)] or [1080]
        return all(self.world.listening(self.world.client_ns, port) for port in ports)

    def run_block(self, lines):
        background = None
        try:
            for line in lines:
                with self.subTest(line=line):
                    if background:
                        background = self.stop_background(background, line)
                    if re.match(r"vantorq-engine run\b", line):
                        command, env = self.shell(line)
                        name = f"example-{len(self.world.processes)}"
                        background = (name, self.world.spawn(name, command, env=env), line)
                        wait_for(lambda: self.listening(line) or background[1].poll() is not None,
                                 f"{line} to listen")
                        self.assertIsNone(background[1].poll(), self.world.output(name))
                        continue
                    result = self.run_line(line)
                    self.assertEqual(result.returncode, 0, result.stderr + result.stdout)
                    self.check_output(line, result.stdout)
            if background:
                # The last proxy serves too, though no line of the block uses it.
                result = self.run_line("curl -sS --socks5-hostname 127.0.0.1:1080 "
                                       "http://example.com/")
                self.assertIn("Hello from the demo site", result.stdout, result.stderr)
        finally:
            if background:
                self.world.stop(background[0], signal.SIGTERM)

    def stop_background(self, background, next_line):
        """A `run` runs on while the lines after it are curls; the next `run` replaces it."""
        if next_line.startswith("curl "):
            return background
        self.world.stop(background[0], signal.SIGTERM)
        return None

    def check_output(self, line, output):
        if line.startswith("curl "):
            self.assertIn("Hello from the demo site", output)
        elif " check " in f" {line} ":
            self.assertRegex(output, r"first byte")
        elif "--version" in line:
            self.assertRegex(output, r"vantorq-config \d")
        elif ">" not in line:
            self.assertTrue(output.strip(), "printed nothing")

    def test_the_examples_work_as_they_stand(self):
        self.run_block(self.config)
        self.assertTrue(os.path.getsize(os.path.join(self.work, "proxy.json")) > 0)
        self.run_block(self.engine)
        # The fetches went through the VLESS server the link names.
        self.assertIn("accepted tcp:example.com:80", self.world.output("v2ray-access"))


if __name__ == "__main__":
    main()
