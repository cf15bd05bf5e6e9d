// TLS and secure WebSocket peers on the hub's one port, with raw and
// WebSocket peers: openssl s_client, Node's tls and ws.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import tls from 'node:tls';
import { after, afterEach, before, describe, test } from 'node:test';
import WebSocket from 'ws';
import { Hub, makePem, rawPeer, receivedBytes } from '../support/hub_process.mjs';

const PORT = Number(process.env.RELAYHUB_PORT);
const BINARY = process.env.RELAYHUB;

async function startHub(opts) {
  const hub = new Hub(BINARY, opts);
  await hub.waitFor(':: waiting for client connection');
  return hub;
}

function collect(sock) {
  sock.received = Buffer.alloc(0);
  sock.on('data', (d) => { sock.received = Buffer.concat([sock.received, d]); sock.emit('more'); });
  sock.on('error', () => {});
  return sock;
}

// A TLS peer (over `opts.socket` when given) once it has joined: a silent
// one joins after the 500 ms look for "GET ". A socket of the caller's was
// connected before this call: `opts.since` is the hub.outMark() taken
// before it connected.
async function tlsPeer(hub, opts = {}) {
  const { since = hub.outMark(), ...tlsOpts } = opts;
  const s = tls.connect({ port: PORT, host: '127.0.0.1', rejectUnauthorized: false, ...tlsOpts });
  collect(s);
  await new Promise((resolve, reject) => { s.once('secureConnect', resolve); s.once('error', reject); });
  await hub.labelled((opts.socket ?? s).localPort, 'TLS', since);
  return s;
}

// A silent raw peer joins after the classification window.
async function joinedRaw(hub) {
  const since = hub.outMark();
  const s = await rawPeer(PORT);
  await hub.labelled(s.localPort, 'RAW', since);
  return s;
}

async function wsPeer(hub, url) {
  const since = hub.outMark();
  const ws = new WebSocket(url, { rejectUnauthorized: false, perMessageDeflate: false });
  ws.inbox = [];
  ws.on('message', (data, isBinary) => { ws.inbox.push({ data: Buffer.from(data), isBinary }); ws.emit('inbox'); });
  ws.on('error', () => {});
  let port;
  ws.once('upgrade', (res) => { port = res.socket.localPort; });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  await hub.labelled(port, url.startsWith('wss:') ? 'WSS' : 'WS', since);
  return ws;
}

function nextMessage(ws, ms = 5000) {
  return new Promise((resolve, reject) => {
    if (ws.inbox.length) { resolve(ws.inbox.shift()); return; }
    const t = setTimeout(() => reject(new Error('no message')), ms);
    ws.once('inbox', () => { clearTimeout(t); resolve(ws.inbox.shift()); });
  });
}

// openssl s_client as a peer; its standard output collects what arrives.
// It sends nothing: it joins after the 500 ms look for "GET ".
async function sClient(hub, version) {
  const labels = hub.count('active \\d+/\\d+  TLS\\n');
  const p = spawn('openssl', ['s_client', '-connect', `127.0.0.1:${PORT}`, version, '-quiet', '-nocommands'],
                  { stdio: ['pipe', 'pipe', 'ignore'] });
  p.received = Buffer.alloc(0);
  p.stdout.on('data', (d) => { p.received = Buffer.concat([p.received, d]); p.emit('more'); });
  await hub.waitFor('active \\d+/\\d+  TLS\\n', labels + 1);
  return p;
}

describe('with a certificate and its key', () => {
  let hub;
  before(async () => { hub = await startHub({ pem: makePem() }); });
  after(async () => { await hub.stop(); });
  // Every test leaves the hub empty: a connection that ends while the next
  // test's peer is classified would leave the kind off that peer's SYN line.
  afterEach(async () => { await hub.waitFor('\\.fin  active', hub.count(':: SYN from ')); });

  test('banner offers all four kinds', () => {
    assert.match(hub.out, /:: bind\(0\.0\.0\.0:\d+\)  RAW TLS WS WSS  max connections: 32\n/);
  });

  for (const version of ['-tls1_2', '-tls1_3']) {
    test(`openssl s_client ${version} relays both ways with raw, WebSocket and TLS peers`, async () => {
      const raw = await joinedRaw(hub);
      const ws = await wsPeer(hub, `ws://127.0.0.1:${PORT}/`);
      const other = await tlsPeer(hub);
      const kinds = hub.count('TLS\n');
      const sc = await sClient(hub, version);
      assert.ok(hub.count('TLS\n') >= kinds, 'labelled TLS');

      sc.stdin.write('from s_client\n');
      assert.deepEqual(await receivedBytes(raw, 14), Buffer.from('from s_client\n'));
      assert.deepEqual(await receivedBytes(other, 14), Buffer.from('from s_client\n'));
      assert.equal((await nextMessage(ws)).data.toString(), 'from s_client\n');

      raw.write('to s_client\n');
      assert.deepEqual(await receivedBytes(sc, 12), Buffer.from('to s_client\n'));
      ws.send('ws to s_client\n');
      assert.deepEqual((await receivedBytes(sc, 27)).subarray(12), Buffer.from('ws to s_client\n'));
      sc.kill();
      raw.destroy(); other.destroy(); ws.terminate();
    });
  }

  test('secure WebSocket (ws over wss) is labelled WSS and shares the hub', async () => {
    const raw = await joinedRaw(hub);
    const n = hub.count('WSS\n');
    const a = await wsPeer(hub, `wss://127.0.0.1:${PORT}/`);
    const b = await wsPeer(hub, `ws://127.0.0.1:${PORT}/`);
    await hub.waitFor('WSS\n', n + 1);
    a.send('secure hello');
    assert.equal((await nextMessage(b)).data.toString(), 'secure hello');
    assert.deepEqual(await receivedBytes(raw, 12), Buffer.from('secure hello'));
    b.send('plain to secure');
    assert.equal((await nextMessage(a)).data.toString(), 'plain to secure');
    a.terminate(); b.terminate(); raw.destroy();
  });

  test('a TLS peer loses nothing of its first message and gets no invalid-handshake line', async () => {
    const raw = await joinedRaw(hub);
    const lines = hub.count('Invalid or unsupported');
    const n = hub.count(':: SYN from ');
    const s = collect(tls.connect({ port: PORT, host: '127.0.0.1', rejectUnauthorized: false }));
    await new Promise((r) => s.once('secureConnect', r));
    s.write('first message');
    await hub.waitFor(':: SYN from ', n + 1);
    assert.deepEqual(await receivedBytes(raw, 13), Buffer.from('first message'));
    assert.equal(hub.count('Invalid or unsupported'), lines);
    s.destroy(); raw.destroy();
  });

  test('full-size messages both ways over one TLS session reading and writing at once', async () => {
    const a = await tlsPeer(hub);
    const b = await tlsPeer(hub);
    const size = 4095;
    const count = 200;
    const msgs = (tag) => Array.from({ length: count }, (_, i) => Buffer.alloc(size, (i * 31 + tag) & 0xff));
    const fromA = Buffer.concat(msgs(1));
    const fromB = Buffer.concat(msgs(2));
    a.write(fromA);
    b.write(fromB);
    assert.deepEqual(await receivedBytes(b, fromA.length, 20000), fromA);
    assert.deepEqual(await receivedBytes(a, fromB.length, 20000), fromB);
    a.destroy(); b.destroy();
  });

  test('a close alert ends quietly; junk after the handshake ends with the TLS error line, nobody else disturbed', async () => {
    const raw = await joinedRaw(hub);
    const ws = await wsPeer(hub, `ws://127.0.0.1:${PORT}/`);
    const recvLines = hub.count('!! recv');
    const quiet = await tlsPeer(hub);
    let fins = hub.count('\\.fin  active');
    quiet.end();          // close_notify
    await hub.waitFor('\\.fin  active', fins + 1);
    assert.equal(hub.count('!! recv'), recvLines);

    // Junk records written straight on the TCP socket under the session.
    const since = hub.outMark();
    const tcp = net.connect(PORT, '127.0.0.1');
    await new Promise((r) => tcp.once('connect', r));
    const junk = await tlsPeer(hub, { socket: tcp, since });
    fins = hub.count('\\.fin  active');
    tcp.write(Buffer.concat([Buffer.from([0x17, 0x03, 0x03, 0x00, 0x20]), Buffer.alloc(32, 0x5a)]));
    await hub.waitFor('\\.fin  active', fins + 1);
    assert.match(hub.out, /\n!! recv\(\d+\)  TLS error 1\n/);
    junk.destroy();

    raw.write('undisturbed');
    assert.equal((await nextMessage(ws)).data.toString(), 'undisturbed');
    raw.destroy(); ws.terminate();
  });
});

describe('without a usable certificate', () => {
  for (const [name, pem] of [['no mintara.pem', null], ['a key of another certificate', 'foreign']]) {
    test(`${name}: RAW WS only, a ClientHello is closed right after its SYN line`, async () => {
      const hub = await startHub({ pem: pem === 'foreign' ? makePem({ foreignKey: true }) : undefined });
      try {
        assert.match(hub.out, /  RAW WS  max connections: 32\n/);
        const s = tls.connect({ port: PORT, host: '127.0.0.1', rejectUnauthorized: false });
        const failed = new Promise((resolve) => { s.once('error', resolve); s.once('close', resolve); });
        await failed;
        await hub.waitFor(':: SYN from [^\\n]*\\n\\n:: server_\\d\\d\\.fin  active 00/32\\n');
      } finally {
        await hub.stop();
      }
    });
  }

  test('an expired certificate prints the expiry line and TLS still works', async () => {
    const hub = await startHub({ pem: makePem({ days: 0 }) });
    try {
      assert.match(hub.out, /certificate expired 0 days ago\n\n/);
      assert.match(hub.out, /RAW TLS WS WSS/);
      const a = await tlsPeer(hub);
      const b = await tlsPeer(hub);
      a.write('expired but working');
      assert.deepEqual(await receivedBytes(b, 19), Buffer.from('expired but working'));
      a.destroy(); b.destroy();
    } finally {
      await hub.stop();
    }
  });
});
