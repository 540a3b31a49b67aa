'use strict';
// Calls every asynchronous function once, with the addon's thread-safe functions watched through
// async_hooks, and reports the results and the resources seen; then leaves the process to end by
// itself, which it does only when nothing of the addon's keeps the event loop alive.
const asyncHooks = require('node:async_hooks');

const addon = require('../..');

const created = [];
const live = new Set();
asyncHooks.createHook({
  init(asyncId, type) {
    if (type.startsWith('Vantorq')) {
      created.push(type);
      live.add(asyncId);
    }
  },
  destroy(asyncId) { live.delete(asyncId); },
}).enable();

const uri = process.argv[2];

async function main() {
  const results = {};
  for (const [name, call] of [
    ['activate', () => addon.activate()],
    ['connectWithoutUri', () => addon.connect(7)],
    ['connect', () => addon.connect(uri, '', 31808)],
    ['status', () => addon.status()],
    ['stats', () => addon.stats()],
    ['disconnect', () => addon.disconnect()],
  ]) {
    results[name] = await call();
  }
  // Destruction is reported asynchronously: give the loop turns until it has caught up.
  for (let turn = 0; turn < 1000 && live.size > 0; ++turn) {
    await new Promise((resolve) => setImmediate(resolve));
  }
  process.stdout.write(`${JSON.stringify({ results, created, liveAfterSettling: live.size })}\n`);
}

main();
