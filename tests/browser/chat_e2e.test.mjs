// End to end through real clients: two Chromium pages running the chat page
// (one opened from the file system, one from a static web server) and one raw
// peer (ncat) on a freshly started hub, first over ws and then over wss.
// Leaves screenshots of both pages and the hub's console in the --out folder.
//
//   node chat_e2e.test.mjs --hub <relayhub binary> --port <its port>
//                          --page <tools/chat/index.html> --out <folder>
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';
import { Hub, RawPeer, makePem, makeWorkdir } from '../support/hub_process.mjs';
import { ChatPage } from './chat_page.mjs';

const { values: opt } = parseArgs({
  options: {
    hub: { type: 'string' },
    port: { type: 'string' },
    page: { type: 'string' },
    out: { type: 'string', default: '.' },
  },
});
for (const k of ['hub', 'port', 'page']) if (!opt[k]) throw new Error(`--${k} is required`);
const address = `127.0.0.1:${opt.port}`;
const outDir = resolve(opt.out);

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic',
  // The hub's certificate is self-signed.
  '--ignore-certificate-errors',
];

// The hub marks a connection joined right after it prints its kind; this
// margin covers that step before anything is sent to the new peer.
const JOIN_MARGIN_MS = 100;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

test('chat page and a raw peer talk through the hub over ws and wss', { timeout: 180000 }, async (t) => {
  mkdirSync(outDir, { recursive: true });
  const workdir = makeWorkdir(makePem());
  const profile = mkdtempSync(join(tmpdir(), 'relayhub-chromium-'));
  const hub = new Hub(resolve(opt.hub), { cwd: workdir });
  const raws = [];
  let browser = null;
  // Any static server will do; this one serves the page file alone.
  const html = readFileSync(resolve(opt.page));
  const web = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((r) => web.listen(0, '127.0.0.1', r));
  t.after(async () => {
    for (const r of raws) r.kill();
    if (browser) await browser.close().catch(() => {});
    await hub.stop().catch(() => {});
    web.close();
    writeFileSync(join(outDir, 'hub-console.txt'), hub.lines.join('\n') + '\n' + hub.tail);
    rmSync(workdir, { recursive: true, force: true });
    rmSync(profile, { recursive: true, force: true });
  });

  const [, kinds] = await hub.banner(opt.port);
  assert.match(kinds, /\bTLS\b/, 'the hub offers TLS with the generated mintara.pem');

  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1000, height: 1400 },
  });
  const fileUrl = pathToFileURL(resolve(opt.page)).href;
  const httpUrl = `http://127.0.0.1:${web.address().port}/index.html`;
  const open = async (name, url) => {
    const p = browser.pages().find((x) => x.url() === 'about:blank') ?? await browser.newPage();
    await p.goto(url);
    return new ChatPage(p, name);
  };
  const a = await open('A', fileUrl);
  const b = await open('B', httpUrl);

  // One peer at a time, each waited for until the hub has printed its kind,
  // so that every connection line carries its kind.
  const joinPage = async (peer, scheme) => {
    const from = hub.mark();
    await peer.connect(scheme, address);
    assert.equal(await hub.kind(from), scheme.toUpperCase(), `${peer.name} is classified by its scheme`);
    await pause(JOIN_MARGIN_MS);
  };
  const joinRaw = async () => {
    const from = hub.mark();
    const raw = new RawPeer(opt.port);
    raws.push(raw);
    // A peer that sends nothing is labelled once both 500 ms looks have passed.
    assert.equal(await hub.kind(from, 5000), 'RAW');
    await pause(JOIN_MARGIN_MS);
    return raw;
  };
  const leaveRaw = async (raw, activeAfter) => {
    const from = hub.mark();
    await raw.leave();
    await hub.active(activeAfter, from);
  };

  for (const scheme of ['ws', 'wss']) {
    await t.test(`over ${scheme}`, async () => {
      const tag = `(${scheme})`;
      await joinPage(a, scheme);
      await joinPage(b, scheme);
      const raw = await joinRaw();

      // What each one types reaches the other two, and never its sender.
      await a.say(`hello from A ${tag}`);
      await b.receives(`hello from A ${tag}\n`);
      await raw.receives(`hello from A ${tag}\n`);
      await b.say(`hi from B ${tag} — ünïcödé ✓`);
      await a.receives(`hi from B ${tag} — ünïcödé ✓\n`);
      await raw.receives(`hi from B ${tag} — ünïcödé ✓\n`);
      raw.send(`greetings from ncat ${tag}\n`);
      await a.receives(`greetings from ncat ${tag}\n`);
      await b.receives(`greetings from ncat ${tag}\n`);
      for (const [page, own] of [[a, `hello from A ${tag}`], [b, `hi from B ${tag}`]]) {
        const echoed = (await page.entries()).filter((e) => e.kind !== 'sent' && e.body.includes(own));
        assert.deepEqual(echoed, [], `${page.name} never gets its own message back`);
      }

      // A page's message keeps its kind. Text with U+0000 (JSON's "\u0000")
      // reaches the other page as a string, and the next messages too, the
      // raw peer's text among them; a binary "hello" arrives as binary, and
      // an empty binary message as an empty binary message.
      const seen = (await b.entries()).length;
      const nul = `{"t":"a\u0000b"} ${tag}`;
      await a.page.evaluate((m) => socket.send(m), nul);
      await b.shows('text', nul);
      await raw.receives(nul);
      raw.send(`ncat after U+0000 ${tag}\n`);
      await b.shows('text', `ncat after U+0000 ${tag}`);
      await a.shows('text', `ncat after U+0000 ${tag}`);
      await a.page.evaluate(() => socket.send(new TextEncoder().encode('hello')));
      await b.shows('binary', '5 bytes: 68 65 6c 6c 6f');
      await raw.receives('hello');
      await a.page.evaluate(() => socket.send(new Uint8Array(0)));
      await b.shows('binary', '0 bytes');
      await a.say(`A after binary hello ${tag}`);
      await b.shows('text', `A after binary hello ${tag}`);
      const binaries = (await b.entries()).slice(seen).filter((e) => e.kind === 'binary');
      assert.deepEqual(binaries.map((e) => e.length), [5, 0], 'B got nothing else as binary');

      // A lone byte that can't be text arrives as binary, shown as hex.
      raw.send(Buffer.from([0xff]));
      await a.shows('binary', '1 byte: ff');
      await b.shows('binary', '1 byte: ff');

      // Invalid UTF-8 (a lead byte where a continuation byte belongs) must
      // not reach a browser as text, which would make it drop the connection.
      const invalid = Buffer.from([0x62, 0x61, 0x64, 0x20, 0xc3, 0xc3, 0x21]);
      raw.send(invalid);
      await a.shows('binary', '7 bytes: 62 61 64 20 c3 c3 21');
      await b.shows('binary', '7 bytes: 62 61 64 20 c3 c3 21');
      const blob = Buffer.from([0x00, 0x01, 0x02, 0x7f, 0x80, 0xfe, 0xff, 0x0a]);
      raw.send(blob);
      await a.shows('binary', '8 bytes: 00 01 02 7f 80 fe ff 0a');
      await b.shows('binary', '8 bytes: 00 01 02 7f 80 fe ff 0a');
      for (const page of [a, b]) assert.match(await page.state(), /^open:/, `${page.name} is still connected`);

      // A message too long for the hub's receive buffer would cost the
      // sender its connection; the page keeps it back and says so.
      await a.say('x'.repeat(5000));
      await a.shows('event', 'not sent: 5001 bytes');
      assert.match(await a.state(), /^open:/, 'A is still connected');

      // Text keeps flowing both ways after the binary messages.
      await a.say(`A after binary ${tag}`);
      await b.receives(`A after binary ${tag}\n`);
      await raw.receives(`A after binary ${tag}\n`);
      await b.say(`B after binary ${tag}`);
      await a.receives(`B after binary ${tag}\n`);
      await raw.receives(`B after binary ${tag}\n`);

      // Others come and go: a third page and a second raw peer join, talk
      // and leave; A and B carry on unaffected.
      const c = await open(`C${scheme}`, fileUrl);
      await joinPage(c, scheme);
      const raw2 = await joinRaw();
      await c.say(`C joined ${tag}`);
      await a.receives(`C joined ${tag}\n`);
      await b.receives(`C joined ${tag}\n`);
      await raw.receives(`C joined ${tag}\n`);
      await raw2.receives(`C joined ${tag}\n`);
      raw2.send(`second ncat ${tag}\n`);
      await c.receives(`second ncat ${tag}\n`);
      await a.receives(`second ncat ${tag}\n`);
      const from = hub.mark();
      await c.disconnect();
      await hub.active(4, from);
      await leaveRaw(raw2, 3);
      await c.page.close();
      await a.say(`A after churn ${tag}`);
      await b.receives(`A after churn ${tag}\n`);
      await raw.receives(`A after churn ${tag}\n`);
      raw.send(`ncat after churn ${tag}\n`);
      await a.receives(`ncat after churn ${tag}\n`);
      await b.receives(`ncat after churn ${tag}\n`);
      for (const page of [a, b]) {
        assert.match(await page.state(), /^open:/, `${page.name} is still connected`);
        assert.deepEqual((await page.entries()).filter((e) => e.drop), [], `${page.name} saw no drop`);
      }

      if (scheme === 'ws') {
        // Leave the hub empty for the next round.
        const gone = hub.mark();
        await a.disconnect();
        await b.disconnect();
        await leaveRaw(raw, 0);
        await hub.active(0, gone);
      }
    });
  }

  await t.test('closing handshake: the browser sees a clean close with code 1000', async () => {
    for (const scheme of ['ws', 'wss']) {
      const closed = await a.page.evaluate((url) => new Promise((done) => {
        const ws = new WebSocket(url);
        const timer = setTimeout(() => done({ timedOut: true }), 5000);
        ws.onopen = () => ws.close(1000);
        ws.onclose = (e) => { clearTimeout(timer); done({ wasClean: e.wasClean, code: e.code }); };
      }), `${scheme}://${address}/`);
      assert.deepEqual(closed, { wasClean: true, code: 1000 }, `over ${scheme}`);
    }
  });

  await t.test('a dropped hub shows on the page', async () => {
    await hub.stop();
    for (const page of [a, b]) {
      await page.page.waitForSelector('#state[data-state=closed]', { timeout: 5000 });
      assert.ok((await page.entries()).some((e) => e.drop), `${page.name} logs the drop`);
    }
    await a.page.screenshot({ path: join(outDir, 'chat-final-A.png') });
    await b.page.screenshot({ path: join(outDir, 'chat-final-B.png') });
    console.log(`screenshots: ${join(outDir, 'chat-final-A.png')} ${join(outDir, 'chat-final-B.png')}`);
  });
});
