'use strict';
// A stand-in for the platform service on a socket of the test's own, speaking the platform's
// frames, so that a test can make one step of an operation fail as the real service would only
// under faults (a state directory that cannot be written, a provider that gives no answer).
//
// It keeps the configurations clients save and answers every request the addon makes. `script`
// maps a request type to a function (request) => reply members, or to { error: {...} } for a
// refusal; a request type without a script gets the ordinary answer.
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const magic = Buffer.from('VQPL');

function frame(message) {
  const body = Buffer.from(JSON.stringify(message));
  const header = Buffer.alloc(12);
  magic.copy(header, 0);
  header.writeUInt16BE(1, 4);
  header.writeUInt16BE(0, 6);
  header.writeUInt32BE(body.length, 8);
  return Buffer.concat([header, body]);
}

class ScriptedService {
  // Listens and points this process's client library at it.
  static async start() {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorq-scripted-'));
    const service = new ScriptedService(path.join(directory, 'platform.sock'));
    service.directory = directory;
    await new Promise((resolve, reject) => {
      service.server.once('error', reject);
      service.server.listen(service.socket, resolve);
    });
    process.env.VANTORQ_PLATFORM_SOCKET = service.socket;
    return service;
  }

  constructor(socket) {
    this.socket = socket;
    this.script = {};
    this.configurations = [];  // as saved, each with its status
    this.requests = [];        // the types received, in order
    this.clients = new Set();
    this.server = net.createServer((connection) => this.serve(connection));
  }

  static refusal(description) {
    return { error: { domain: 'com.vantorq.platform.vpn', code: 5, description } };
  }

  serve(connection) {
    this.clients.add(connection);
    connection.on('close', () => this.clients.delete(connection));
    connection.on('error', () => {});  // a client may go away at any moment (a reset)
    let pending = Buffer.alloc(0);
    connection.on('data', (bytes) => {
      pending = Buffer.concat([pending, bytes]);
      while (pending.length >= 12) {
        const length = pending.readUInt32BE(8);
        if (pending.length < 12 + length) break;
        const message = JSON.parse(pending.subarray(12, 12 + length).toString('utf8'));
        pending = pending.subarray(12 + length);
        this.answer(connection, message);
      }
    });
  }

  answer(connection, request) {
    this.requests.push(request.type);
    if (request.id === undefined) return;  // a notice
    const scripted = this.script[request.type];
    const members = scripted ? scripted(request) : this.ordinary(connection, request);
    connection.write(frame({ type: 'reply', id: request.id, ...members }));
    if (request.type === 'sendMessage' && !members.error) {
      const reply = this.providerReply ? this.providerReply(request) : Buffer.from('{}');
      connection.write(frame({
        type: 'providerReply', id: request.id,
        message: reply === null ? null : reply.toString('base64'),
      }));
    }
  }

  ordinary(connection, request) {
    const find = (identifier) => this.configurations.find((c) => c.identifier === identifier);
    switch (request.type) {
      case 'loadAll':
        return { configurations: this.configurations };
      case 'save': {
        const configuration = { ...request.configuration };
        if (!configuration.identifier) configuration.identifier = `c${this.configurations.length}`;
        const existing = find(configuration.identifier);
        if (existing) Object.assign(existing, configuration);
        else this.configurations.push({ ...configuration, status: 1 });
        return { identifier: configuration.identifier };
      }
      case 'load':
        return { configuration: find(request.identifier) };
      case 'start': {
        const configuration = find(request.identifier);
        configuration.status = 3;
        setImmediate(() => connection.write(frame({
          type: 'statusChanged', identifier: configuration.identifier, status: 3,
        })));
        return {};
      }
      default:
        return {};
    }
  }

  async stop() {
    for (const client of this.clients) client.destroy();
    await new Promise((resolve) => this.server.close(resolve));
    fs.rmSync(this.directory, { recursive: true, force: true });
  }
}

module.exports = { ScriptedService };
