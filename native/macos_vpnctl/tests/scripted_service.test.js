'use strict';
// The control tool against a scripted stand-in for the platform service, for the steps the real
// service fails only under faults: a reload after the save that fails, and a provider message
// refused after the status said connected. The tool runs bundled, from the signed launcher.
const assert = require('node:assert');
const { spawn, spawnSync } = require('node:child_process');
const { test, before, after, beforeEach } = require('node:test');
const { ScriptedService } = require(
  '../../macos_network_extension/test/support/scripted-service');

const launcher = process.env.VPNCTL_LAUNCHER;
const tool = process.env.VPNCTL_TOOL;
const link = 'vless://0b6fd5e3-9f0e-4c1a-8d2e-7a5c3b1f2e4d@192.0.2.1:443?type=tcp&security=tls' +
  '&sni=vpn.example.com#Scripted';

let service;
before(async () => { service = await ScriptedService.start(); });
after(async () => { await service.stop(); });
beforeEach(() => {
  service.script = {};
  service.providerReply = null;
  service.configurations = [];
  service.requests = [];
});

// One run of the tool; its lines, parsed, and its exit code. The service answers on this
// process's loop, so the tool runs asynchronously.
function vpnctl(args, input = '') {
  return new Promise((resolve) => {
    const child = spawn(launcher, ['--', tool, ...args],
      { env: process.env, stdio: ['pipe', 'pipe', 'pipe'] });
    let output = '';
    let errors = '';
    child.stdout.on('data', (bytes) => { output += bytes; });
    child.stderr.on('data', (bytes) => { errors += bytes; });
    child.on('close', (code) => {
      assert.strictEqual(errors, '');
      assert.ok(output.endsWith('\n'), output);
      resolve({ code, lines: output.trimEnd().split('\n').map((line) => JSON.parse(line)) });
    });
    child.stdin.end(input);
  });
}

const refused = ScriptedService.refusal;

test('connect: a reload that fails after the save is named with its step', async () => {
  service.script = { load: () => refused('The VPN configuration could not be read') };
  const { code, lines } = await vpnctl(['connect'], JSON.stringify({ vlessConfig: link }));
  assert.deepStrictEqual(lines, [
    { ok: false, error: 'loadFromPreferences: The VPN configuration could not be read' }]);
  assert.strictEqual(code, 1);
  assert.ok(service.requests.includes('save'));
  assert.ok(!service.requests.includes('start'), 'started after a failed reload');
});

test('restart-engine: a refused send gives the refusal, or a fixed text without one',
  async () => {
    const connected = await vpnctl(['connect'], JSON.stringify({ vlessConfig: link }));
    assert.deepStrictEqual(connected.lines, [{ ok: true, status: 'starting' }]);
    const cases = [
      { refusal: refused('The VPN tunnel is not running'),
        result: { ok: false, error: 'The VPN tunnel is not running' } },
      { refusal: { error: { domain: 'com.vantorq.platform.vpn', code: 5, description: '' } },
        result: { ok: false, error: 'sendProviderMessage failed' } },
    ];
    for (const { refusal, result } of cases) {
      service.script = { sendMessage: () => refusal };
      const { code, lines } = await vpnctl(['restart-engine']);
      assert.deepStrictEqual(lines, [result], JSON.stringify(refusal));
      assert.strictEqual(code, 1);
    }
    // And the same tunnel's restart, answered, for contrast: the send is what was refused.
    service.script = {};
    service.providerReply = () => Buffer.from('ok');
    assert.deepStrictEqual((await vpnctl(['restart-engine'])).lines,
      [{ ok: true, status: 'ok' }]);
  });

test('the tool is verified before it asks the service anything', () => {
  const result = spawnSync(tool, ['status'], { env: process.env, encoding: 'utf8' });
  assert.match(result.stdout, /^\{"error":"unauthorized caller: parent \d+ is not Vantorq VPN/);
  assert.strictEqual(result.status, 1);
  assert.deepStrictEqual(service.requests, []);
});
