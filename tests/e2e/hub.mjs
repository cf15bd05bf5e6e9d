// Runs a built hub binary in a working folder of its own and reads its
// console; raw peers over net, all waits bounded.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export class Hub {
  constructor(binary, { pem } = {}) {
    this.dir = mkdtempSync(join(tmpdir(), 'relayhub-'));
    if (pem) writeFileSync(join(this.dir, 'mintara.pem'), pem);
    this.out = '';
    this.waiters = [];
    this.proc = spawn(binary, [], { cwd: this.dir, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.out += d.toString('utf8'); this.poke(); });
    this.proc.stderr.on('data', () => {});
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
  }

  poke() { for (const w of [...this.waiters]) w(); }

  count(re) { return (this.out.match(new RegExp(re, 'g')) || []).length; }

  // Resolves once `re` occurs `count` times; rejects after `ms`.
  waitFor(re, count = 1, ms = 10000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (this.count(re) >= count) { done(); resolve(); return true; }
        return false;
      };
      const timer = setTimeout(() => { done(); reject(new Error(`timed out waiting for ${re} x${count}\n${this.out}`)); }, ms);
      const done = () => { clearTimeout(timer); this.waiters = this.waiters.filter((w) => w !== check); };
      this.waiters.push(check);
      check();
    });
  }

  async stop() {
    if (this.proc.exitCode === null) this.proc.kill('SIGTERM');
    await Promise.race([this.exited, new Promise((r) => setTimeout(r, 5000))]);
  }
}

// A raw TCP peer that collects what it receives.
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

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
