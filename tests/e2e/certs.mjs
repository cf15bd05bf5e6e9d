// Certificate files for the hub's "mintara.pem", made with the openssl CLI.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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
