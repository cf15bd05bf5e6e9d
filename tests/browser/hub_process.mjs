// The hub binary under test and the raw peers beside it, as child processes
// whose console output the test reads. Every wait here is bounded in time.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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
      const hit = w.test();
      if (hit) { clearTimeout(w.timer); this.list.delete(w); w.resolve(hit); }
    }
  }
}

// A folder holding a fresh self-signed "mintara.pem" (certificate, then key),
// the hub's working folder for the run.
export function makeWorkdir() {
  const dir = mkdtempSync(join(tmpdir(), 'relayhub-browser-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'key.pem',
    '-out', 'cert.pem', '-days', '30', '-subj', '/CN=localhost'], { cwd: dir, stdio: 'ignore' });
  writeFileSync(join(dir, 'mintara.pem'),
    Buffer.concat([readFileSync(join(dir, 'cert.pem')), readFileSync(join(dir, 'key.pem'))]));
  return dir;
}

// The hub's console as lines. The connection line starts with a carriage
// return and is finished later by the connection's kind, so a line counts
// from its last carriage return and only once its line break has come.
export class Hub {
  constructor(binary, cwd) {
    this.lines = [];
    this.tail = '';
    this.waiters = new Waiters();
    this.exited = null;
    this.proc = spawn(binary, [], { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    const take = (chunk) => {
      const parts = (this.tail + chunk.toString('utf8')).split('\n');
      this.tail = parts.pop();
      for (const p of parts) this.lines.push(p.slice(p.lastIndexOf('\r') + 1));
      this.waiters.poke();
    };
    this.proc.stdout.on('data', take);
    this.proc.stderr.on('data', take);
    this.proc.on('exit', (code, signal) => { this.exited = { code, signal }; this.waiters.poke(); });
  }

  mark() { return this.lines.length; }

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
      if (this.exited) throw new Error(`hub ended (${JSON.stringify(this.exited)}) while waiting for ${what}\n${this.transcript()}`);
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

  // Ends the hub: SIGTERM, then SIGKILL if it has not gone within 3 s.
  async stop() {
    if (this.exited) return this.exited;
    this.proc.kill('SIGTERM');
    try {
      await this.waiters.until(() => this.exited, 3000, 'the hub to end');
    } catch {
      this.proc.kill('SIGKILL');
      await this.waiters.until(() => this.exited, 3000, 'the hub to end after SIGKILL');
    }
    return this.exited;
  }
}

// A raw TCP peer: ncat with its standard input and output as the two ends.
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
