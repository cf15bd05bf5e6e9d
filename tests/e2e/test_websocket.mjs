// WebSocket peers (Node's ws, and hand-made frames) sharing the hub with raw
// peers, through the built binary.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import net from 'node:net';
import { after, afterEach, before, test } from 'node:test';
import WebSocket from 'ws';
import { Hub, rawPeer, receivedBytes, sleep } from '../support/hub_process.mjs';

const PORT = Number(process.env.RELAYHUB_PORT);
const URL = `ws://127.0.0.1:${PORT}/`;
let hub;

before(async () => {
  hub = new Hub(process.env.RELAYHUB);
  await hub.waitFor(':: waiting for client connection');
});
after(async () => { await hub.stop(); });
// Every test leaves the hub empty: a connection that ends while the next
// test's peer is classified would leave the kind off that peer's SYN line.
afterEach(async () => { await hub.waitFor('\\.fin  active', hub.count(':: SYN from ')); });

// Opens a ws client and resolves once the hub has labelled it.
async function wsPeer(opts = {}) {
  const since = hub.outMark();
  const ws = new WebSocket(URL, opts.protocols, { perMessageDeflate: false });
  ws.binaryType = 'nodebuffer';
  ws.inbox = [];
  ws.on('message', (data, isBinary) => { ws.inbox.push({ data: Buffer.from(data), isBinary }); ws.emit('inbox'); });
  ws.on('error', () => {});
  let port;
  ws.once('upgrade', (res) => { port = res.socket.localPort; });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  await hub.labelled(port, 'WS', since);
  return ws;
}

// A raw peer that is already joined: a silent one joins after the
// classification window.
async function joinedRaw() {
  const since = hub.outMark();
  const s = await rawPeer(PORT);
  await hub.labelled(s.localPort, 'RAW', since);
  return s;
}

function nextMessage(ws, ms = 5000) {
  return new Promise((resolve, reject) => {
    if (ws.inbox.length) { resolve(ws.inbox.shift()); return; }
    const t = setTimeout(() => reject(new Error('no message')), ms);
    ws.once('inbox', () => { clearTimeout(t); resolve(ws.inbox.shift()); });
  });
}

function closeAll(...peers) {
  for (const p of peers) { if (p.terminate) p.terminate(); else p.destroy(); }
}

// A client frame: FIN, opcode, optional mask, 7/16/64-bit length as asked.
function frame(opcode, payload, { mask = true, fin = true, lenCode } = {}) {
  const len = payload.length;
  const code = lenCode ?? (len < 126 ? len : len < 65536 ? 126 : 127);
  const head = [((fin ? 0x80 : 0) | opcode), (mask ? 0x80 : 0) | (code === len ? len : code)];
  if (code === 126) head.push((len >> 8) & 0xff, len & 0xff);
  if (code === 127) head.push(0, 0, 0, 0, (len >>> 24) & 0xff, (len >> 16) & 0xff, (len >> 8) & 0xff, len & 0xff);
  const key = mask ? Buffer.from([0x37, 0xfa, 0x21, 0x3d]) : Buffer.alloc(0);
  const body = Buffer.from(payload);
  if (mask) for (let i = 0; i < body.length; i++) body[i] ^= key[i % 4];
  return Buffer.concat([Buffer.from(head), key, body]);
}

// A socket upgraded by hand (RFC 6455), for frames no library would send.
async function handUpgraded() {
  const since = hub.outMark();
  const s = await rawPeer(PORT);
  const key = 'dGhlIHNhbXBsZSBub25jZQ==';
  s.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  const head = (await receivedBytes(s, 129)).toString();
  assert.match(head, /^HTTP\/1\.1 101 Switching Protocols\r\n/);
  assert.match(head, /Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK\+xOo=\r\n\r\n$/);
  s.received = Buffer.alloc(0);
  await hub.labelled(s.localPort, 'WS', since);
  return s;
}

test('ws text reaches raw peers as bytes and ws peers as text; raw bytes reach ws as text or binary', async () => {
  const raw = await joinedRaw();
  const a = await wsPeer();
  const b = await wsPeer();
  await hub.waitFor('WS\n', 1);

  a.send('héllo from a');
  const m = await nextMessage(b);
  assert.equal(m.isBinary, false);
  assert.equal(m.data.toString(), 'héllo from a');
  assert.deepEqual(await receivedBytes(raw, Buffer.byteLength('héllo from a')), Buffer.from('héllo from a'));
  assert.equal(a.inbox.length, 0, 'never echoed to the sender');

  raw.received = Buffer.alloc(0);
  raw.write('plain text from raw');
  for (const ws of [a, b]) {
    const r = await nextMessage(ws);
    assert.equal(r.isBinary, false);
    assert.equal(r.data.toString(), 'plain text from raw');
  }
  raw.write(Buffer.from([0x66, 0xff, 0xfe, 0x00, 0x01]));
  for (const ws of [a, b]) {
    const r = await nextMessage(ws);
    assert.equal(r.isBinary, true);
    assert.deepEqual(r.data, Buffer.from([0x66, 0xff, 0xfe, 0x00, 0x01]));
  }
  // Still connected: the receiver went binary, and stays binary.
  raw.write('text again');
  for (const ws of [a, b]) {
    const r = await nextMessage(ws);
    assert.equal(r.data.toString(), 'text again');
    assert.equal(ws.readyState, WebSocket.OPEN);
  }

  a.send(Buffer.from([1, 2, 3, 250]), { binary: true });
  assert.deepEqual((await nextMessage(b)).data, Buffer.from([1, 2, 3, 250]));
  closeAll(raw, a, b);
});

test('a ping is answered with its payload, a pong is skipped, an empty message relayed; close is answered with the code', async () => {
  const a = await wsPeer();
  const b = await wsPeer();
  const pong = new Promise((resolve) => a.once('pong', (data) => resolve(Buffer.from(data).toString())));
  a.ping('keep-alive');
  a.pong();
  a.send('');
  a.send('after the control frames');
  assert.equal(await pong, 'keep-alive');
  const empty = await nextMessage(b);
  assert.equal(empty.data.length, 0);
  assert.equal(empty.isBinary, false);
  const m = await nextMessage(b);
  assert.equal(m.data.toString(), 'after the control frames');
  assert.equal(b.inbox.length, 0);
  const fins = hub.count('\\.fin  active');
  const closed = new Promise((resolve) => a.once('close', (code) => resolve(code)));
  a.close(4001);
  assert.equal(await closed, 4001);
  await hub.waitFor('\\.fin  active', fins + 1);
  b.terminate();
});

test('fragments are relayed as one message; a message past the buffer gets 1009', async () => {
  const a = await wsPeer();
  const b = await wsPeer();
  a.send('frag-one ', { fin: false });
  a.send('frag-two ', { fin: false });
  a.send('frag-three', { fin: true });
  const m = await nextMessage(b);
  assert.equal(m.data.toString(), 'frag-one frag-two frag-three');
  const largest = 'z'.repeat(4087);
  a.send(largest);
  assert.equal((await nextMessage(b)).data.toString(), largest);
  const closed = new Promise((resolve) => a.once('close', (code) => resolve(code)));
  const fins = hub.count('\\.fin  active');
  a.send('y'.repeat(5000));
  assert.equal(await closed, 1009);
  // Nothing of it was relayed: the next message b gets was sent after it.
  await hub.waitFor('\\.fin  active', fins + 1);
  const c = await wsPeer();
  c.send('after the big one');
  assert.equal((await nextMessage(b)).data.toString(), 'after the big one');
  closeAll(b, c);
});

test('subprotocol list is answered with its first entry', async () => {
  const ws = await wsPeer({ protocols: ['chat', 'superchat'] });
  assert.equal(ws.protocol, 'chat');
  ws.terminate();
});

test('masked and unmasked frames, 16- and 64-bit lengths, split and merged, relayed once each', async () => {
  const s = await handUpgraded();
  const raw = await joinedRaw();
  const big = Buffer.alloc(3000, 0x61);
  const parts = [
    frame(1, Buffer.from('masked')),
    frame(1, Buffer.from('unmasked'), { mask: false }),
    frame(2, big),
    frame(1, Buffer.from('sixty-four bit length'), { lenCode: 127 }),
  ];
  const all = Buffer.concat(parts);
  // Merged into one write, then the same stream split at awkward points.
  s.write(all);
  const expect = Buffer.concat([Buffer.from('masked'), Buffer.from('unmasked'), big, Buffer.from('sixty-four bit length')]);
  assert.deepEqual(await receivedBytes(raw, expect.length), expect);
  raw.received = Buffer.alloc(0);
  for (const cut of [1, 3, 7, 12, 40, 2000]) {
    s.write(all.subarray(0, cut));
    await sleep(30);
    s.write(all.subarray(cut));
    assert.deepEqual(await receivedBytes(raw, expect.length), expect);
    raw.received = Buffer.alloc(0);
  }
  // Nothing twice: the next bytes are those of a frame sent after them all.
  s.write(frame(1, Buffer.from('end')));
  assert.deepEqual(await receivedBytes(raw, 3), Buffer.from('end'), 'nothing twice');
  closeAll(s, raw);
});

test('reserved opcode, RSV bits, continuation first, oversized and 64-bit high-half lengths end only that peer', async () => {
  const bad = [
    frame(3, Buffer.from('x')),
    Buffer.from([0xc1, 0x80, 1, 2, 3, 4]),
    frame(0, Buffer.from('x')),
    frame(8, Buffer.from('x'), { fin: false }),
    Buffer.from([0x82, 0xff, 0, 0, 0, 1, 0, 0, 0, 5, 1, 2, 3, 4, 9, 9, 9, 9, 9]),
    Buffer.from([0x82, 0xfe, 0xff, 0xff, 1, 2, 3, 4]),
  ];
  const raw = await joinedRaw();
  for (const b of bad) {
    const s = await handUpgraded();
    const fins = hub.count('\\.fin  active');
    s.write(b);
    await hub.waitFor('\\.fin  active', fins + 1);
    s.destroy();
  }
  // Nothing of them was relayed: the first bytes the raw peer gets were sent after them.
  const a = await wsPeer();
  a.send('after the bad frames');
  assert.deepEqual(await receivedBytes(raw, 20), Buffer.from('after the bad frames'));
  raw.write('still relaying');
  assert.equal((await nextMessage(a)).data.toString(), 'still relaying');
  closeAll(a, raw);
});

test('an upgrade request that cannot be answered prints the invalid-handshake line and goes on as RAW', async () => {
  const lines = hub.count('Invalid or unsupported WebSocket handshake');
  const s = await rawPeer(PORT);
  s.write('GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n');
  await hub.waitFor('Invalid or unsupported WebSocket handshake', lines + 1);
  const other = await joinedRaw();
  s.write('now raw');
  assert.deepEqual(await receivedBytes(other, 7), Buffer.from('now raw'));
  closeAll(s, other);
});

test('draft-76 peer: worked example handshake, several frames per receive, split frames, stays connected', async () => {
  const raw = await joinedRaw();
  const since = hub.outMark();
  const s = await rawPeer(PORT);
  s.write('GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n' +
          'Sec-WebSocket-Protocol: sample\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n' +
          'Origin: http://example.com\r\n\r\n^n:ds[4U');
  const text = 'HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n' +
    'Sec-WebSocket-Origin: http://example.com\r\nSec-WebSocket-Location: ws://example.com/\r\n' +
    'Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n';
  const answer = await receivedBytes(s, text.length + 16);
  assert.equal(answer.subarray(0, text.length).toString(), text);
  assert.equal(answer.subarray(text.length).toString('latin1'), "8jKS'y:G*Co,Wxa-");
  s.received = Buffer.alloc(0);
  await hub.labelled(s.localPort, 'WS', since);

  const f = (t) => Buffer.concat([Buffer.from([0]), Buffer.from(t), Buffer.from([0xff])]);
  s.write(Buffer.concat([f('one'), f('two'), f('three')]));
  assert.deepEqual(await receivedBytes(raw, 11), Buffer.from('onetwothree'));
  raw.received = Buffer.alloc(0);
  const split = f('split frame');
  s.write(split.subarray(0, 4));
  await sleep(40);
  s.write(split.subarray(4));
  assert.deepEqual(await receivedBytes(raw, 11), Buffer.from('split frame'));

  // What others send reaches it as 0x00 payload 0xFF.
  raw.write('to draft');
  assert.deepEqual(await receivedBytes(s, 10), f('to draft'));
  closeAll(s, raw);
});

test('an upgrade request in several segments is read whole before it is judged', async () => {
  const raw = await joinedRaw();
  const since = hub.outMark();
  const s = await rawPeer(PORT);
  const key = createHash('sha1').update('k').digest('base64').slice(0, 22) + '==';
  const req = `GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nCookie: secret=1\r\n` +
              `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`;
  s.write(req.slice(0, 20));
  await sleep(100);
  s.write(req.slice(20, 70));
  await sleep(100);
  s.write(req.slice(70));
  const head = (await receivedBytes(s, 129)).toString();
  assert.match(head, /^HTTP\/1\.1 101 /);
  // No header line relayed: the first bytes the raw peer gets are a frame's.
  await hub.labelled(s.localPort, 'WS', since);
  s.write(frame(1, Buffer.from('first frame')));
  assert.deepEqual(await receivedBytes(raw, 11), Buffer.from('first frame'), 'no header line relayed');
  closeAll(s, raw);
});

test('a raw peer\'s bulk stream reaches WebSocket peers whole, split into frames that fit', async () => {
  const raw = await joinedRaw();
  const ws = await wsPeer();
  const blob = Buffer.alloc(60000);
  for (let i = 0; i < blob.length; i++) blob[i] = 0x41 + (i % 26);
  raw.write(blob);
  let got = Buffer.alloc(0);
  while (got.length < blob.length) got = Buffer.concat([got, (await nextMessage(ws)).data]);
  assert.deepEqual(got, blob);
  closeAll(raw, ws);
});
