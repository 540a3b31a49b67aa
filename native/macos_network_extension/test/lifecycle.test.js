'use strict';
// What the addon leaves behind: a process that called every function ends by itself once the
// promises have settled, each call's thread-safe function carries its resource name and is gone
// after it settled, and many calls do not grow the process.
const assert = require('node:assert');
const { test, before, after } = require('node:test');
const { Service, addonPath, assertResultShape, patienceMs, runScript, tunnelUri } =
  require('./support/platform');

let service;
before(async () => { service = await Service.start(); });
after(async () => { await service.stop(); });

test('1,000 status calls settle without growing the process', { timeout: patienceMs * 5 },
  async (t) => {
    const frameCalls = 20000;
    const run = runScript(service, 'status-loop.js', ['1000', String(frameCalls)]);
    const { code, lines, stderr } = await run.exited;
    assert.strictEqual(code, 0, stderr);
    const [{ before, after, afterFrames, liveAfterStatus, live, statuses, refusals }] = lines;
    const kib = (bytes) => `${bytes >= 0 ? '+' : ''}${(bytes / 1024).toFixed(0)} KiB`;
    t.diagnostic(`resident memory ${before} -> ${after} bytes (${kib(after - before)}) over ` +
      `1000 status calls; ${kib(afterFrames - after)} over ${frameCalls} more calls`);
    assert.strictEqual(liveAfterStatus, 0, 'thread-safe functions left behind');
    assert.strictEqual(live, 0, 'thread-safe functions left behind');
    // No configuration exists yet: every call has the same answer.
    assert.deepStrictEqual(statuses, [JSON.stringify({ ok: true, status: 'invalid' })]);
    assert.deepStrictEqual(refusals,
      [JSON.stringify({ ok: false, error: 'connect requires a vless:// URI argument' })]);
    // The JavaScript heap and the allocator move by a few hundred KiB here. Anything a call
    // leaves behind shows over the long run: half a kilobyte a call would be 10 MB.
    assert.ok(after - before < 2 * 1024 * 1024, `grew by ${after - before} bytes`);
    assert.ok(afterFrames - after < 4 * 1024 * 1024, `grew by ${afterFrames - after} bytes`);
  });

test('a process that called every function exits by itself', { timeout: patienceMs * 3 },
  async () => {
    const run = runScript(service, 'all-calls.js', [tunnelUri]);
    const { code, signal, lines, stderr } = await run.exited;
    assert.strictEqual(signal, null, stderr);
    assert.strictEqual(code, 0, stderr);
    assert.strictEqual(lines.length, 1, stderr);
    const [{ results, created, liveAfterSettling }] = lines;

    for (const result of Object.values(results)) assertResultShape(assert, result);
    assert.deepStrictEqual(results.activate, { ok: true, status: 'activated' });
    assert.deepStrictEqual(results.connectWithoutUri,
      { ok: false, error: 'connect requires a vless:// URI argument' });
    assert.deepStrictEqual(results.connect, { ok: true, status: 'starting' });
    assert.deepStrictEqual(results.disconnect, { ok: true, status: 'stopping' });

    // One thread-safe function per call, named for its operation, none left once all settled.
    assert.deepStrictEqual(created, ['VantorqActivate', 'VantorqConnect', 'VantorqConnect',
      'VantorqStatus', 'VantorqStats', 'VantorqDisconnect']);
    assert.strictEqual(liveAfterSettling, 0);
  });

test('the built package loads the module beside it, exporting the six functions in order', () => {
  const { execFileSync } = require('node:child_process');
  const path = require('node:path');
  const environment = { ...process.env };
  delete environment.VANTORQ_VPN_CONTROL_ADDON;
  const printed = execFileSync(process.execPath, ['-e',
    'const m = require(process.argv[1]); ' +
    'console.log(JSON.stringify(Object.entries(m).map(([k, v]) => [k, typeof v])))',
    path.dirname(addonPath)], { env: environment, encoding: 'utf8' });
  assert.deepStrictEqual(JSON.parse(printed), [['activate', 'function'], ['connect', 'function'],
    ['disconnect', 'function'], ['status', 'function'], ['stats', 'function'],
    ['onNeedsApproval', 'function']]);
});
