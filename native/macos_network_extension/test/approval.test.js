'use strict';
// onNeedsApproval: its refusals, which registration an approval notice reaches, and an activation
// that waits for the user. Registrations happen in child processes: a registered callback keeps
// its process alive, as the desktop application wants.
const assert = require('node:assert');
const { test } = require('node:test');
const { Service, eventually, patienceMs, runScript } = require('./support/platform');

const addon = require('..');

const bundle = 'com.vantorq.vpn.PacketTunnel';

test('onNeedsApproval without a function throws a TypeError', () => {
  const cases = [[], ['callback'], [42], [{}], [null], [undefined, () => {}]];
  for (const args of cases) {
    assert.throws(() => addon.onNeedsApproval(...args), (error) => {
      assert.ok(error instanceof TypeError, String(error));
      assert.strictEqual(error.message, 'onNeedsApproval requires a callback function');
      return true;
    }, `onNeedsApproval(${args.map(String).join(', ')})`);
  }
});

// Starts the interactive child; `send` writes a command and waits until the child has run it.
function startApplication(service) {
  const waiting = [];
  const run = runScript(service, 'approval-child.js', [], {
    onLine(line) {
      for (const waiter of [...waiting]) {
        if (waiter.match(line)) {
          waiting.splice(waiting.indexOf(waiter), 1);
          waiter.resolve(line);
        }
      }
    },
  });
  const next = (match) => {
    const found = run.lines.find((line) => match(line) && !line.taken);
    if (found) {
      found.taken = true;
      return Promise.resolve(found);
    }
    return new Promise((resolve) => waiting.push({ match: (line) => {
      if (!match(line)) return false;
      line.taken = true;
      return true;
    }, resolve }));
  };
  const send = (command) => {
    run.child.stdin.write(`${JSON.stringify(command)}\n`);
    return next((line) => line.event === 'done' && line.do === command.do);
  };
  return { ...run, next, send };
}

async function awaitingApprovals(service, count) {
  return eventually(() => service.output.split('waits for approval').length - 1 >= count);
}

test('an activation waits for approval, calls only the last callback, then resolves activated',
  { timeout: patienceMs * 3 }, async () => {
    const service = await Service.start({ autoApprove: false });
    const application = startApplication(service);
    try {
      await application.send({ do: 'register', name: 'first' });
      await application.send({ do: 'register', name: 'second' });
      await application.send({ do: 'activate', tag: 'approved' });

      const notice = await application.next((line) => line.event === 'needsApproval');
      assert.deepStrictEqual(notice,
        { event: 'needsApproval', name: 'second', argumentCount: 0, receiver: 'undefined',
          taken: true });
      assert.ok(!application.lines.some((line) => line.event === 'result'),
        'the activation waits for the user');
      assert.strictEqual(service.platformctl('approve', bundle).code, 0);
      const { result } = await application.next((line) => line.event === 'result');
      assert.deepStrictEqual(result, { ok: true, status: 'activated' });
      assert.strictEqual(application.lines.filter((l) => l.event === 'needsApproval').length, 1);

      // Each registration made a notifier of its own; the second released the first, and the
      // activation's own thread-safe function is gone once it settled.
      const created = application.lines.filter((line) => line.event === 'created');
      assert.deepStrictEqual(created.map((line) => line.type),
        ['VantorqNeedsApproval', 'VantorqNeedsApproval', 'VantorqActivate']);
      const [firstNotifier, secondNotifier, activation] = created.map((line) => line.asyncId);
      const destroyed = () => application.lines
        .filter((line) => line.event === 'destroyed').map((line) => line.asyncId);
      assert.ok(await eventually(async () => {
        await application.send({ do: 'turn' });
        return destroyed().includes(firstNotifier) && destroyed().includes(activation);
      }), `ended: ${destroyed()}`);

      // With nothing else left, the registration alone keeps the process alive.
      await application.send({ do: 'idle' });
      assert.ok(service.show().extensions.length === 1);
      assert.strictEqual(application.child.exitCode, null);
      assert.strictEqual(application.child.signalCode, null);
      assert.ok(!destroyed().includes(secondNotifier), 'the registered notifier is kept');
    } finally {
      application.child.kill('SIGKILL');
      await application.exited;
      await service.stop();
    }
  });

test('a notice before any registration is dropped', { timeout: patienceMs * 3 }, async () => {
  const service = await Service.start({ autoApprove: false });
  const application = startApplication(service);
  try {
    await application.send({ do: 'activate', tag: 'unregistered' });
    assert.ok(await awaitingApprovals(service, 1), service.output);
    assert.strictEqual(service.platformctl('approve', bundle).code, 0);
    const first = await application.next((line) => line.event === 'result');
    assert.deepStrictEqual(first.result, { ok: true, status: 'activated' });

    // The notice came and went before this registration: it is not replayed. The extension is
    // installed now, so the next activation needs no approval and settles after any stray call.
    await application.send({ do: 'register', name: 'late' });
    await application.send({ do: 'activate', tag: 'installed' });
    const second = await application.next((line) => line.event === 'result');
    assert.deepStrictEqual(second.result, { ok: true, status: 'activated' });
    assert.deepStrictEqual(application.lines.filter((l) => l.event === 'needsApproval'), []);
  } finally {
    application.child.kill('SIGKILL');
    await application.exited;
    await service.stop();
  }
});

test('a denied activation resolves with the failure', { timeout: patienceMs * 3 }, async () => {
  const service = await Service.start({ autoApprove: false });
  const application = startApplication(service);
  try {
    await application.send({ do: 'register', name: 'only' });
    await application.send({ do: 'activate', tag: 'denied' });
    await application.next((line) => line.event === 'needsApproval');
    assert.strictEqual(service.platformctl('deny', bundle).code, 0);
    const { result } = await application.next((line) => line.event === 'result');
    // The localized description alone, without domain or code.
    assert.deepStrictEqual(result, { ok: false, error: 'The extension was not approved' });
    assert.deepStrictEqual(service.show().extensions, []);
  } finally {
    application.child.kill('SIGKILL');
    await application.exited;
    await service.stop();
  }
});
