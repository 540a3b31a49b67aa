'use strict';
// The platform as the addon's tests use it: the real vantorq-platformd on a socket and state
// directory of the test's own, vantorq-platformctl against it, and waiting for conditions.
const { spawn, execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const platformd = requiredEnvironment('VANTORQ_PLATFORMD_PATH');
const platformctlPath = requiredEnvironment('VANTORQ_PLATFORMCTL_PATH');
const addonPath = requiredEnvironment('VANTORQ_VPN_CONTROL_ADDON');

// How long any one awaited condition may take on a loaded machine before the test gives up.
const patienceMs = 60_000;

function requiredEnvironment(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the tests through ctest`);
  return value;
}

// A server address literal: the provider never asks the resolver, and nothing is sent to it.
const tunnelUri =
  'vless://0b6fd5e3-9f0e-4c1a-8d2e-7a5c3b1f2e4d@192.0.2.1:443?type=tcp&security=none#addon';

// Polls `condition` (sync or async) until it holds; false when it never did within patience.
async function eventually(condition, timeoutMs = patienceMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return true;
    if (Date.now() > deadline) return false;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// The extension runs as its own user: it gets a group container it may write.
function groupContainer(directory) {
  const container = path.join(directory, 'container');
  fs.mkdirSync(container);
  if (process.getuid() === 0) {
    const user = spawnSync('id', ['-u', 'vantorq-tunnel'], { encoding: 'utf8' });
    const group = spawnSync('id', ['-g', 'vantorq-tunnel'], { encoding: 'utf8' });
    if (user.status !== 0) throw new Error('the user vantorq-tunnel is missing: run scripts/setup.sh');
    fs.chownSync(container, Number(user.stdout), Number(group.stdout));
  }
  return container;
}

class Service {
  // Starts the service and points this process's client library (and any child's) at it.
  static async start({ autoApprove = true } = {}) {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorq-addon-'));
    fs.chmodSync(directory, 0o755);
    const service = new Service(directory, autoApprove);
    if (!(await service.waitForOutput('listening on'))) {
      await service.stop();
      throw new Error(`the service did not start:\n${service.output}`);
    }
    return service;
  }

  constructor(directory, autoApprove) {
    this.directory = directory;
    this.socket = path.join(directory, 'platform.sock');
    this.environment = {
      ...process.env,
      VANTORQ_PLATFORM_SOCKET: this.socket,
      VANTORQ_GROUP_CONTAINER: groupContainer(directory),
    };
    // The client library reads the socket's path from this process's environment.
    process.env.VANTORQ_PLATFORM_SOCKET = this.socket;
    // The tunnel's resolver settings go to a file of the test's own, and the service does not
    // follow the machine's sleep: a test never touches the machine's resolver or logind.
    this.resolverFile = path.join(directory, 'resolv.conf');
    const args = ['--socket', this.socket, '--state-dir', path.join(directory, 'state'),
      '--group', 'nogroup', '--dns', 'file', '--resolver-file', this.resolverFile, '--no-logind'];
    if (autoApprove) args.push('--auto-approve');
    this.output = '';
    this.process = spawn(platformd, args, {
      env: this.environment,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.process.stderr.setEncoding('utf8');
    this.process.stderr.on('data', (text) => { this.output += text; });
    this.exited = new Promise((resolve) => this.process.once('exit', resolve));
  }

  waitForOutput(text) {
    return eventually(() => this.output.includes(text));
  }

  platformctl(...args) {
    const result = spawnSync(platformctlPath, args, { env: this.environment, encoding: 'utf8' });
    return { code: result.status, stdout: result.stdout, stderr: result.stderr };
  }

  show() {
    const { code, stdout, stderr } = this.platformctl('show');
    if (code !== 0) throw new Error(`vantorq-platformctl show failed: ${stderr}`);
    return JSON.parse(stdout);
  }

  async stop() {
    if (this.process.exitCode === null && this.process.signalCode === null) {
      this.process.kill('SIGTERM');
      await this.exited;
    }
    fs.rmSync(this.directory, { recursive: true, force: true });
  }
}

// Runs a Node script (under test/support/) with the addon, with the service's environment;
// resolves with its exit status, once it has exited by itself.
function runScript(service, script, args = [], { onLine } = {}) {
  const child = spawn(process.execPath, ['--expose-gc', path.join(__dirname, script), ...args], {
    env: service.environment,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const lines = [];
  let stderr = '';
  let pending = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (text) => {
    pending += text;
    let end;
    while ((end = pending.indexOf('\n')) >= 0) {
      const line = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      lines.push(line);
      if (onLine) onLine(line, child);
    }
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { stderr += text; });
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal, lines, stderr }));
  });
  return { child, lines, exited, stderr: () => stderr };
}

// The shape every result must have: ok, and exactly one of status or error, both strings.
function assertResultShape(assert, result) {
  assert.strictEqual(typeof result, 'object');
  assert.strictEqual(typeof result.ok, 'boolean');
  const keys = Object.keys(result).sort();
  if (result.ok) {
    assert.deepStrictEqual(keys, ['ok', 'status']);
    assert.strictEqual(typeof result.status, 'string');
  } else {
    assert.deepStrictEqual(keys, ['error', 'ok']);
    assert.strictEqual(typeof result.error, 'string');
  }
}

module.exports = {
  Service,
  addonPath,
  assertResultShape,
  eventually,
  patienceMs,
  runScript,
  tunnelUri,
};
