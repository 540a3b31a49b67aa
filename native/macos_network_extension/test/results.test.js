'use strict';
// Each operation's results against the real platform service: the bad-argument paths, what
// connect stores, a tunnel that starts, answers stats and stops, and a service that is gone.
const assert = require('node:assert');
const fs = require('node:fs');
const { test, before, after } = require('node:test');
const { Service, assertResultShape, eventually, tunnelUri } = require('./support/platform');

const addon = require('..');

let service;
before(async () => { service = await Service.start(); });
after(async () => { await service.stop(); });

async function settle(promise) {
  assert.ok(promise instanceof Promise);
  const result = await promise;
  assertResultShape(assert, result);
  return result;
}

function storedConfigurations() {
  return service.show().configurations;
}

test('connect without a string first resolves with the refusal and stores nothing', async () => {
  const cases = [[], [42], [null], [undefined, 'x', 1], [{ toString: () => tunnelUri }],
    [Buffer.from(tunnelUri)]];
  for (const args of cases) {
    const result = await settle(addon.connect(...args));
    assert.deepStrictEqual(result, { ok: false, error: 'connect requires a vless:// URI argument' },
      `connect(${args.map(String).join(', ')})`);
  }
  assert.deepStrictEqual(storedConfigurations(), []);
});

test('with no configuration: disconnect, status and stats', async () => {
  assert.deepStrictEqual(await settle(addon.disconnect()), { ok: true, status: 'not-connected' });
  assert.deepStrictEqual(await settle(addon.status()), { ok: true, status: 'invalid' });
  assert.deepStrictEqual(await settle(addon.stats()), { ok: false, error: 'not-connected' });
});

test('connect stores one configuration with the arguments it was given', async () => {
  // The extension is not installed yet: the platform refuses the start, and what was saved stays.
  const cases = [
    { args: [tunnelUri], stored: { vlessConfig: tunnelUri } },
    { args: [tunnelUri, '', 31808.9], stored: { vlessConfig: tunnelUri, healthSocksPort: 31808 } },
    { args: [tunnelUri, '{"log":{}}'], stored: { vlessConfig: tunnelUri, xrayConfig: '{"log":{}}' } },
    { args: [tunnelUri, 7, '1080'], stored: { vlessConfig: tunnelUri } },
    { args: [tunnelUri, undefined, -2.5], stored: { vlessConfig: tunnelUri, healthSocksPort: -2 } },
    { args: [tunnelUri, null, 2 ** 32 + 1080], stored: { vlessConfig: tunnelUri, healthSocksPort: 1080 } },
    { args: [tunnelUri, '', NaN], stored: { vlessConfig: tunnelUri, healthSocksPort: 0 } },
    { args: [''], stored: { vlessConfig: '' } },
  ];
  for (const { args, stored } of cases) {
    const label = `connect(${args.map((a) => JSON.stringify(a)).join(', ')})`;
    const result = await settle(addon.connect(...args));
    assert.strictEqual(result.ok, false, label);
    assert.match(result.error, /^startVPNTunnel: .+/, label);
    const configurations = storedConfigurations();
    assert.strictEqual(configurations.length, 1, label);
    const [configuration] = configurations;
    assert.strictEqual(configuration.localizedDescription, 'Vantorq VPN', label);
    assert.strictEqual(configuration.enabled, true, label);
    assert.strictEqual(configuration.protocol.providerBundleIdentifier,
      'com.vantorq.vpn.PacketTunnel', label);
    assert.strictEqual(configuration.protocol.serverAddress, 'Vantorq VPN', label);
    assert.strictEqual(configuration.protocol.designatedRequirement, null, label);
    assert.deepStrictEqual(configuration.protocol.providerConfiguration, stored, label);
  }
  assert.deepStrictEqual(await settle(addon.status()), { ok: true, status: 'disconnected' });
  assert.deepStrictEqual(await settle(addon.stats()), { ok: false, error: 'not-connected' });
});

function machineResolver() {
  try {
    const { mtimeMs, ino } = fs.statSync('/etc/resolv.conf');
    return { mtimeMs, ino, text: fs.readFileSync('/etc/resolv.conf', 'utf8') };
  } catch {
    return null;
  }
}

test('a tunnel activates, starts, answers stats and stops', async () => {
  const machineResolverBefore = machineResolver();
  // Two activations at once: each keeps its delegate and resolves; the second replaces the
  // first's copy, versions being equal.
  const activations = await Promise.all([settle(addon.activate()), settle(addon.activate())]);
  assert.deepStrictEqual(activations, [{ ok: true, status: 'activated' },
    { ok: true, status: 'activated' }]);
  assert.deepStrictEqual(await settle(addon.activate()), { ok: true, status: 'activated' });

  assert.deepStrictEqual(await settle(addon.connect(tunnelUri)), { ok: true, status: 'starting' });
  const seen = new Set();
  assert.ok(await eventually(async () => {
    const { status } = await settle(addon.status());
    seen.add(status);
    if (status !== 'connected') {
      // Not connected yet: stats sends nothing and says so.
      const early = await settle(addon.stats());
      if (early.ok === false) assert.strictEqual(early.error, 'not-connected');
    }
    return status === 'connected';
  }), `statuses seen: ${[...seen]}\n${service.output}`);

  // The tunnel's resolvers went to the test's own resolver file, never to the machine's.
  assert.match(fs.readFileSync(service.resolverFile, 'utf8'), /nameserver 1\.1\.1\.1/);
  assert.deepStrictEqual(machineResolver(), machineResolverBefore);

  const stats = await settle(addon.stats());
  assert.strictEqual(stats.ok, true, stats.error);
  const counters = JSON.parse(stats.status);
  assert.deepStrictEqual(Object.keys(counters).sort(),
    ['connectionSeconds', 'downloadBytes', 'uploadBytes']);
  for (const value of Object.values(counters)) assert.ok(Number.isInteger(value) && value >= 0);
  assert.match(stats.status, /^\{"uploadBytes":\d+,"downloadBytes":\d+,"connectionSeconds":\d+\}$/);

  assert.deepStrictEqual(await settle(addon.disconnect()), { ok: true, status: 'stopping' });
  assert.ok(await eventually(async () => (await settle(addon.status())).status === 'disconnected'));
  assert.deepStrictEqual(await settle(addon.stats()), { ok: false, error: 'not-connected' });
  // Connecting again updates the same configuration.
  assert.strictEqual(storedConfigurations().length, 1);
});

test('with the service gone every call still resolves', async () => {
  await service.stop();
  const unavailable = 'The VPN service is not available';
  assert.deepStrictEqual(await settle(addon.status()), { ok: false, error: unavailable });
  assert.deepStrictEqual(await settle(addon.stats()), { ok: false, error: unavailable });
  assert.deepStrictEqual(await settle(addon.connect(tunnelUri)), { ok: false, error: unavailable });
  // A list that cannot be loaded holds nothing to stop.
  assert.deepStrictEqual(await settle(addon.disconnect()), { ok: true, status: 'not-connected' });
  assert.deepStrictEqual(await settle(addon.activate()), { ok: false, error: unavailable });
});
