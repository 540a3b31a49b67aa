'use strict';
// A desktop application in miniature for the approval tests: takes one command per line on
// standard input and reports what happens as one JSON object per line on standard output.
const readline = require('node:readline');

const addon = require('../..');

function emit(event) {
  process.stdout.write(`${JSON.stringify(event)}\n`);
}

const commands = {
  register({ name }) {
    addon.onNeedsApproval(function needsApproval(...args) {
      emit({ event: 'needsApproval', name, argumentCount: args.length, receiver: typeof this });
    });
  },
  activate({ tag }) {
    addon.activate().then((result) => emit({ event: 'result', tag, result }));
  },
  // Stops listening for commands: from here on only the addon may keep the process alive.
  idle() {
    lines.close();
    process.stdin.destroy();
  },
};

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const command = JSON.parse(line);
  commands[command.do](command);
  emit({ event: 'done', do: command.do });
});
