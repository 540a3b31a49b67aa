'use strict';
// Calls status() 1,000 times and reports the process's resident memory before and after, and the
// addon's thread-safe functions still alive (async_hooks sees each one's creation and end). Then
// a long run of calls that settle without the platform measures what each call may leave behind.
const asyncHooks = require('node:async_hooks');

const addon = require('../..');

const live = new Set();
asyncHooks.createHook({
  init(asyncId, type) { if (type.startsWith('Vantorq')) live.add(asyncId); },
  destroy(asyncId) { live.delete(asyncId); },
}).enable();

async function settled() {
  // Destruction is reported asynchronously: give the loop turns until it has caught up.
  for (let turn = 0; turn < 1000 && live.size > 0; ++turn) {
    await new Promise((resolve) => setImmediate(resolve));
  }
  global.gc();
  return process.memoryUsage().rss;
}

async function repeat(count, call) {
  const results = new Set();
  for (let i = 0; i < count; ++i) results.add(JSON.stringify(await call()));
  return [...results];
}

async function main() {
  const [statusCalls, frameCalls] = process.argv.slice(2).map(Number);
  // Whatever is allocated once (the connection, the queues, the JavaScript heap's first growth)
  // is in place after these.
  await repeat(2 * statusCalls, () => addon.status());
  await repeat(frameCalls / 4, () => addon.connect(0));
  const before = await settled();
  const statuses = await repeat(statusCalls, () => addon.status());
  const after = await settled();
  const liveAfterStatus = live.size;
  const refusals = await repeat(frameCalls, () => addon.connect(0));
  const afterFrames = await settled();
  process.stdout.write(`${JSON.stringify({ before, after, afterFrames, liveAfterStatus,
    live: live.size, statuses, refusals })}\n`);
}

main();
