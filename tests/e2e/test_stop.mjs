// Stopping the hub by signal with every kind of peer joined: WebSocket
// peers get close code 1001, TLS peers a close_notify, the process exits 0
// within its bound, even when a peer reads nothing; a second signal ends it
// at once.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import tls from 'node:tls';
import { describe, test } from 'node:test';
import WebSocket from 'ws';
import { Hub, makePem, rawPeer, sleep } from '../support/hub_process.mjs';

const PORT = Number(process.env.RELAYHUB_PORT);
const BINARY = process.env.RELAYHUB;
const PEM = makePem();

async function startHub() {
  const hub = new Hub(BINARY, { pem: PEM });
  await hub.waitFor(':: waiting for client connection');
  return hub;
}

// Resolves with the exit code, or rejects when the hub outlives `ms`.
function exitWithin(hub, ms) {
  return Promise.race([hub.exited, sleep(ms).then(() => { throw new Error(`still running\n${hub.out}`); })]);
}

async function joined(hub, open, settle) {
  const n = hub.count(':: SYN from ');
  const peer = await open();
  await hub.waitFor(':: SYN from ', n + 1);
  await sleep(settle);
  return peer;
}

function wsPeer(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { rejectUnauthorized: false, perMessageDeflate: false });
    ws.closed = new Promise((r) => ws.on('close', (code) => r(code)));
    ws.on('error', () => {});
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

function tlsPeer() {
  return new Promise((resolve, reject) => {
    const s = tls.connect({ port: PORT, host: '127.0.0.1', rejectUnauthorized: false });
    s.errors = [];
    s.on('error', (e) => s.errors.push(e));
    s.ended = new Promise((r) => s.on('end', r));
    s.on('data', () => {});
    s.once('secureConnect', () => resolve(s));
    s.once('error', reject);
  });
}

// openssl s_client prints "closed" when the server's close_notify arrives,
// and an error on a bare end of connection.
function sClient() {
  const p = spawn('openssl', ['s_client', '-connect', `127.0.0.1:${PORT}`, '-tls1_3', '-nocommands'],
                  { stdio: ['pipe', 'pipe', 'pipe'] });
  p.out = '';
  p.err = '';
  p.stdout.on('data', (d) => { p.out += d; });
  p.stderr.on('data', (d) => { p.err += d; });
  p.done = new Promise((r) => p.on('exit', r));
  return p;
}

describe('stop by signal', () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    test(`${signal}: 1001 to WebSocket peers, close_notify to TLS peers, fin lines, exit 0`, async () => {
      const hub = await startHub();
      const raw = await joined(hub, () => rawPeer(PORT), 1300);
      raw.ended = new Promise((r) => raw.on('close', r));
      const ws = await joined(hub, () => wsPeer(`ws://127.0.0.1:${PORT}/`), 50);
      const wss = await joined(hub, () => wsPeer(`wss://127.0.0.1:${PORT}/`), 50);
      const t = await joined(hub, tlsPeer, 700);
      const sc = await joined(hub, async () => sClient(), 900);

      hub.proc.kill(signal);
      assert.equal(await exitWithin(hub, 6000), 0);
      assert.equal(await ws.closed, 1001);
      assert.equal(await wss.closed, 1001);
      await t.ended;
      assert.deepEqual(t.errors, []);
      await sc.done;
      assert.match(sc.out, /closed/);
      assert.doesNotMatch(sc.err, /unexpected eof/i);
      await raw.ended;
      assert.equal(hub.count(':: server_\\d\\d\\.fin'), 5);
      assert.doesNotMatch(hub.out, /ERROR/);
    });
  }

  test('a peer that reads nothing does not hold the stop beyond its bound; a second signal ends it at once', async () => {
    for (const second of [false, true]) {
      const hub = await startHub();
      const sender = await joined(hub, () => rawPeer(PORT), 1300);
      const stuck = await joined(hub, () => wsPeer(`ws://127.0.0.1:${PORT}/`), 50);
      stuck._socket.pause();   // reads nothing from now on
      const chunk = Buffer.alloc(4000, 0x41);
      for (let i = 0; i < 400; ++i) sender.write(chunk);
      await sleep(1000);       // the stuck peer's buffers fill, its writer blocks

      hub.proc.kill('SIGTERM');
      if (second) {
        await sleep(200);
        hub.proc.kill('SIGINT');
        await exitWithin(hub, 1500);
        assert.equal(hub.proc.signalCode, 'SIGINT');
      } else {
        assert.equal(await exitWithin(hub, 6000), 0);
        assert.match(hub.out, /:: server_\d\d\.fin/);
      }
      sender.destroy();
      stuck.terminate();
    }
  });
});
