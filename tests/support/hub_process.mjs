// The hub binary under test and raw peers beside it, as child processes
// whose console output a test reads, plus the certificate the hub loads.
// Shared by the end-to-end and browser suites; only Node's own modules are
// used. Every wait here is bounded in time.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// A self-signed certificate and its key in one PEM. `days` 0 makes one that
// has just expired; `foreignKey` pairs the certificate with another key.
export function makePem({ days = 30, foreignKey = false } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'relayhub-cert-'));
  openssl(['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', 'key.pem'], dir);
  openssl(['req', '-new', '-key', 'key.pem', '-subj', '/CN=localhost', '-out', 'req.csr'], dir);
  openssl(['x509', '-req', '-in', 'req.csr', '-signkey', 'key.pem', '-days', String(days), '-out', 'cert.pem'], dir);
  if (foreignKey) openssl(['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', 'key.pem'], dir);
  return Buffer.concat([readFileSync(join(dir, 'cert.pem')), readFileSync(join(dir, 'key.pem'))]);
}

// A fresh working folder for the hub, with `pem` as its "mintara.pem" when given.
export function makeWorkdir(pem) {
  const dir = mkdtempSync(join(tmpdir(), 'relayhub-'));
  if (pem) writeFileSync(join(dir, 'mintara.pem'), pem);
  return dir;
}

// Resolves when test() holds, re-checked on every call of poke(); rejects
// after ms with a message that names what was awaited.
class Waiters {
  constructor() { this.list = new Set(); }
  until(test, ms, what, context) {
    const hit = test();
    if (hit) return Promise.resolve(hit);
    return new Promise((resolve, reject) => {
      const w = {
        test,
        resolve,
        reject,
        timer: setTimeout(() => {
          this.list.delete(w);
          reject(new Error(`timed out after ${ms} ms waiting for ${what}\n${context ? context() : ''}`));
        }, ms),
      };
      this.list.add(w);
    });
  }
  poke() {
    for (const w of [...this.list]) {
      let hit;
      try {
        hit = w.test();
      } catch (e) {
        clearTimeout(w.timer); this.list.delete(w); w.reject(e); continue;
      }
      if (hit) { clearTimeout(w.timer); this.list.delete(w); w.resolve(hit); }
    }
  }
}

// A running hub. `out` is its standard output as text; `lines` both its
// streams as lines. The connection line starts with a carriage return and
// is finished later by the connection's kind, so a line counts from its
// last carriage return and only once its line break has come. `exited`
// resolves with the exit code; `ended` is { code, signal } once it has.
export class Hub {
  // `pem`: written as "mintara.pem" into a fresh working folder; `cwd`: a
  // working folder prepared by the caller.
  constructor(binary, { pem, cwd } = {}) {
    this.dir = cwd || makeWorkdir(pem);
    this.out = '';
    this.lines = [];
    this.tail = '';
    this.waiters = new Waiters();
    this.ended = null;
    this.proc = spawn(binary, [], { cwd: this.dir, stdio: ['ignore', 'pipe', 'pipe'] });
    const take = (chunk) => {
      const parts = (this.tail + chunk).split('\n');
      this.tail = parts.pop();
      for (const p of parts) this.lines.push(p.slice(p.lastIndexOf('\r') + 1));
      this.waiters.poke();
    };
    this.proc.stdout.on('data', (d) => { const t = d.toString('utf8'); this.out += t; take(t); });
    this.proc.stderr.on('data', (d) => take(d.toString('utf8')));
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => {
      this.ended = { code, signal };
      this.waiters.poke();
      resolve(code);
    }));
  }

  count(re) { return (this.out.match(new RegExp(re, 'g')) || []).length; }

  // Resolves once `re` occurs `count` times in the standard output.
  waitFor(re, count = 1, ms = 10000) {
    return this.waiters.until(() => this.count(re) >= count, ms, `${re} x${count}`, () => this.out);
  }

  mark() { return this.lines.length; }

  // Where the standard output stands now, as an offset for labelled().
  outMark() { return this.out.length; }

  transcript() {
    return this.lines.slice(-40).map((l) => `    | ${l}`).join('\n') + (this.tail ? `\n    | ${this.tail}` : '');
  }

  // The first line at or after index `from` that matches re; fails early if
  // the hub has ended.
  line(re, from, what, ms = 10000) {
    return this.waiters.until(() => {
      for (let i = from; i < this.lines.length; i++) {
        const m = this.lines[i].match(re);
        if (m) return m;
      }
      if (this.ended) throw new Error(`hub ended (${JSON.stringify(this.ended)}) while waiting for ${what}\n${this.transcript()}`);
      return null;
    }, ms, what, () => this.transcript());
  }

  // The listening banner: ":: bind(0.0.0.0:PORT)  RAW TLS WS WSS  max connections: N".
  banner(port) {
    return this.line(new RegExp(`bind\\([0-9.]+:${port}\\)\\s+(RAW.*?)\\s+max connections: (\\d+)`), 0,
      'the listening banner');
  }

  // The kind printed on the connection line of the next peer accepted after `from`.
  kind(from, ms = 10000) {
    return this.line(/:: SYN from [0-9.]+:\d+\s+:: server_\d+\.working\s+active \d+\/\d+\s+(RAW|WS|TLS|WSS)\s*$/,
      from, 'a connection line with its kind', ms).then((m) => m[1]);
  }

  // Resolves once the SYN line of the connection from 127.0.0.1:`port` ends
  // in `kind`: the hub prints the kind once the slot has joined the relay,
  // so what is sent from then on reaches that peer. The kind is left off
  // when another connection came or went while this one was classified.
  // Only what the hub printed from `since` (an outMark() taken before the
  // peer connected) counts: an ended connection's client port is soon used
  // again, and its old line would answer for the new one.
  labelled(port, kind, since, ms = 10000) {
    const re = new RegExp(`\r:: SYN from 127\\.0\\.0\\.1:${port}  :: server_\\d\\d\\.working  active \\d\\d/\\d\\d  ${kind}\n`);
    return this.waiters.until(() => re.test(this.out.slice(since)), ms,
      `the SYN line of port ${port} to end in ${kind}`, () => this.transcript());
  }

  // Resolves once the last count the hub printed (on a connection line or a
  // fin line after `from`) equals n.
  active(n, from, ms = 10000) {
    return this.waiters.until(() => {
      let last = null;
      for (let i = from; i < this.lines.length; i++) {
        const m = this.lines[i].match(/active (\d+)\/\d+/);
        if (m) last = Number(m[1]);
      }
      return last === n ? true : null;
    }, ms, `the hub to count ${n} active connections`, () => this.transcript());
  }

  // Ends the hub: SIGTERM, then SIGKILL if it has not gone within 5 s.
  // Resolves with { code, signal }.
  async stop() {
    if (this.ended) return this.ended;
    this.proc.kill('SIGTERM');
    try {
      await this.waiters.until(() => this.ended, 5000, 'the hub to end');
    } catch {
      this.proc.kill('SIGKILL');
      await this.waiters.until(() => this.ended, 3000, 'the hub to end after SIGKILL');
    }
    return this.ended;
  }
}

// A raw TCP peer on a Node socket that collects what it receives.
export function rawPeer(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    s.setNoDelay(true);
    s.received = Buffer.alloc(0);
    s.on('data', (d) => { s.received = Buffer.concat([s.received, d]); s.emit('more'); });
    s.on('error', () => {});
    s.once('connect', () => resolve(s));
    s.once('error', reject);
  });
}

// Resolves with the first `n` bytes `peer` received; rejects after `ms`.
export function receivedBytes(peer, n, ms = 5000) {
  return new Promise((resolve, reject) => {
    const check = () => {
      if (peer.received.length >= n) { clearTimeout(timer); peer.off('more', check); resolve(peer.received.subarray(0, n)); }
    };
    const timer = setTimeout(() => { peer.off('more', check); reject(new Error(`got ${peer.received.length} of ${n} bytes`)); }, ms);
    peer.on('more', check);
    check();
  });
}

// A raw TCP peer as a user would run one: ncat with its standard input and
// output as the two ends.
export class RawPeer {
  constructor(port) {
    this.received = Buffer.alloc(0);
    this.waiters = new Waiters();
    this.exited = null;
    this.proc = spawn('ncat', ['127.0.0.1', String(port)], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.errors = '';
    this.proc.stdout.on('data', (d) => { this.received = Buffer.concat([this.received, d]); this.waiters.poke(); });
    this.proc.stderr.on('data', (d) => { this.errors += d; });
    this.proc.on('exit', (code, signal) => { this.exited = { code, signal }; this.waiters.poke(); });
  }

  send(bytes) { this.proc.stdin.write(bytes); }

  // Resolves once the bytes have arrived somewhere in what this peer received.
  receives(bytes, ms = 5000) {
    const want = Buffer.from(bytes);
    return this.waiters.until(() => this.received.includes(want), ms,
      `the raw peer to receive ${JSON.stringify(want.toString('latin1'))}`,
      () => `    raw peer received so far: ${JSON.stringify(this.received.toString('latin1'))}\n    ncat: ${this.errors}`);
  }

  // Closes the peer's sending side, as a user ending input would, and waits
  // for ncat to end once the hub has closed the connection; killed otherwise.
  async leave() {
    if (this.exited) return;
    this.proc.stdin.end();
    try {
      await this.waiters.until(() => this.exited, 3000, 'ncat to end');
    } catch {
      this.proc.kill('SIGKILL');
      await this.waiters.until(() => this.exited, 3000, 'ncat to end after SIGKILL');
    }
  }

  kill() { if (!this.exited) this.proc.kill('SIGKILL'); }
}
