'use strict';
// The results of steps the real service gives only under faults or on a reboot: an activation
// that completes later or with a result of another kind, a configuration list, a save or a load
// that fails, a refused provider message, and a provider that answers nothing or bytes that are
// not text. A scripted stand-in plays the service.
const assert = require('node:assert');
const { test, before, after, beforeEach } = require('node:test');
const { ScriptedService } = require('./support/scripted-service');
const { assertResultShape, tunnelUri } = require('./support/platform');

const addon = require('..');

let service;
before(async () => { service = await ScriptedService.start(); });
after(async () => { await service.stop(); });
beforeEach(() => {
  service.script = {};
  service.providerReply = null;
});

async function settle(promise) {
  const result = await promise;
  assertResultShape(assert, result);
  return result;
}

const refused = ScriptedService.refusal;

test('activate passes on the result kind or the refusal', async () => {
  const cases = [
    { answer: { result: 0 }, result: { ok: true, status: 'activated' } },
    { answer: { result: 1 }, result: { ok: true, status: 'willCompleteAfterReboot' } },
    { answer: { result: 7 }, result: { ok: true, status: 'unknown' } },
    { answer: refused('The extension was not approved'),
      result: { ok: false, error: 'The extension was not approved' } },
  ];
  for (const { answer, result } of cases) {
    service.script = { activate: () => answer };
    assert.deepStrictEqual(await settle(addon.activate()), result, JSON.stringify(answer));
  }
});

test('connect reports the step that failed, with the platform\'s description', async () => {
  const cases = [
    { script: { loadAll: () => refused('the list is unreadable') },
      error: 'the list is unreadable' },
    { script: { save: () => refused('The VPN configuration could not be stored') },
      error: 'saveToPreferences: The VPN configuration could not be stored' },
    { script: { load: () => refused('The VPN configuration was removed or never saved') },
      error: 'loadFromPreferences: The VPN configuration was removed or never saved' },
    { script: { start: () => refused('The VPN extension is not installed') },
      error: 'startVPNTunnel: The VPN extension is not installed' },
    { script: { start: () => refused('') }, error: 'startVPNTunnel: unknown error' },
  ];
  for (const { script, error } of cases) {
    service.script = script;
    assert.deepStrictEqual(await settle(addon.connect(tunnelUri)), { ok: false, error },
      Object.keys(script)[0]);
  }
});

test('status and stats report a list that cannot be loaded; disconnect has nothing to stop', async () => {
  service.script = { loadAll: () => refused('the list is unreadable') };
  assert.deepStrictEqual(await settle(addon.status()),
    { ok: false, error: 'the list is unreadable' });
  assert.deepStrictEqual(await settle(addon.stats()),
    { ok: false, error: 'the list is unreadable' });
  assert.deepStrictEqual(await settle(addon.disconnect()), { ok: true, status: 'not-connected' });
});

test('stats of a connected tunnel: a refusal, no answer, and an answer that is not text', async () => {
  assert.deepStrictEqual(await settle(addon.connect(tunnelUri)), { ok: true, status: 'starting' });
  // The client hears of the connected status through the service's notice.
  for (let i = 0; i < 500 && (await settle(addon.status())).status !== 'connected'; ++i) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.deepStrictEqual(await settle(addon.status()), { ok: true, status: 'connected' });

  const stats = '{"uploadBytes":1,"downloadBytes":2,"connectionSeconds":3}';
  const cases = [
    { name: 'an answer', reply: () => Buffer.from(stats), result: { ok: true, status: stats } },
    { name: 'a refusal', script: { sendMessage: () => refused('No tunnel is running.') },
      result: { ok: false, error: 'sendProviderMessage: No tunnel is running.' } },
    { name: 'a refusal without a description', script: { sendMessage: () => refused('') },
      result: { ok: false, error: 'sendProviderMessage: unknown error' } },
    { name: 'no answer', reply: () => null,
      result: { ok: false, error: 'empty response from extension' } },
    { name: 'bytes that are not UTF-8', reply: () => Buffer.from([0x7b, 0xff, 0xfe]),
      result: { ok: true, status: '' } },
  ];
  for (const { name, script, reply, result } of cases) {
    service.script = script || {};
    service.providerReply = reply || null;
    assert.deepStrictEqual(await settle(addon.stats()), result, name);
  }
  assert.ok(service.requests.includes('sendMessage'));
});
