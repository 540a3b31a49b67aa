'use strict';
// A desktop application in miniature for the approval tests: takes one command per line on
// standard input and reports what happens as one JSON object per line on standard output.
const asyncHooks = require('node:async_hooks');
const fs = require('node:fs');
const readline = require('node:readline');

const addon = require('../..');

// Written synchronously: the async_hooks callbacks below must not start asynchronous work.
function emit(event) {
  fs.writeSync(1, `${JSON.stringify(event)}\n`);
}

// The addon's thread-safe functions, as the runtime reports their creation and end.
const ours = new Set();
asyncHooks.createHook({
  init(asyncId, type) {
    if (!type.startsWith('Vantorq')) return;
    ours.add(asyncId);
    emit({ event: 'created', type, asyncId });
  },
  destroy(asyncId) {
    if (ours.delete(asyncId)) emit({ event: 'destroyed', asyncId });
  },
}).enable();

const commands = {
  register({ name }) {
    addon.onNeedsApproval(function needsApproval(...args) {
      emit({ event: 'needsApproval', name, argumentCount: args.length, receiver: typeof this });
    });
  },
  activate({ tag }) {
    addon.activate().then((result) => emit({ event: 'result', tag, result }));
  },
  // Lets the event loop turn: the runtime reports ended resources from a callback that does not
  // by itself wake an idle loop.
  async turn() {
    for (let turn = 0; turn < 100; ++turn) await new Promise((resolve) => setImmediate(resolve));
  },
  // Stops listening for commands: from here on only the addon may keep the process alive.
  idle() {
    lines.close();
    process.stdin.destroy();
  },
};

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', async (line) => {
  const command = JSON.parse(line);
  await commands[command.do](command);
  emit({ event: 'done', do: command.do });
});
