"""Certificates for the hub's "mintara.pem", made with the openssl CLI: a
self-signed one (make_pem) and a chain (make_chain).

The chain: root -> intermediate 1 -> intermediate 2 -> leaf, the two intermediates
RSA-4096: the server's first handshake flight is then well over 4 KiB.
RSA-4096 keys take seconds to make, so the chain is made once per folder
(RELAY_CERT_CACHE, the build folder in CTest) and reused.
"""
import os
import subprocess
import tempfile

CA_EXT = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
LEAF_EXT = ("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")


def _openssl(cwd, *args):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _key(cwd, name, bits):
    _openssl(cwd, "genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{bits}", "-out", f"{name}.key")


def _issue(cwd, name, subject, issuer, ext):
    with open(os.path.join(cwd, f"{name}.ext"), "w") as f:
        f.write(ext)
    _openssl(cwd, "req", "-new", "-key", f"{name}.key", "-subj", subject, "-out", f"{name}.csr")
    _openssl(cwd, "x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.crt", "-CAkey", f"{issuer}.key",
             "-CAcreateserial", "-days", "30", "-sha256", "-extfile", f"{name}.ext", "-out", f"{name}.crt")


def make_chain():
    """Returns (pem for mintara.pem, path of the root certificate)."""
    folder = os.environ.get("RELAY_CERT_CACHE") or tempfile.mkdtemp(prefix="relayhub-chain-")
    folder = os.path.join(folder, "chain-4096")
    pem_path = os.path.join(folder, "mintara.pem")
    root = os.path.join(folder, "root.crt")
    if not (os.path.exists(pem_path) and os.path.exists(root)):
        os.makedirs(folder, exist_ok=True)
        _key(folder, "root", 2048)
        with open(os.path.join(folder, "root.ext"), "w") as f:
            f.write(CA_EXT)
        _openssl(folder, "req", "-x509", "-new", "-key", "root.key", "-subj", "/CN=relayhub test root",
                 "-days", "30", "-sha256", "-extensions", "v3_ca", "-out", "root.crt")
        _key(folder, "int1", 4096)
        _issue(folder, "int1", "/CN=relayhub test intermediate 1", "root", CA_EXT)
        _key(folder, "int2", 4096)
        _issue(folder, "int2", "/CN=relayhub test intermediate 2", "int1", CA_EXT)
        _key(folder, "leaf", 2048)
        _issue(folder, "leaf", "/CN=localhost", "int2", LEAF_EXT)
        parts = [open(os.path.join(folder, n), "rb").read() for n in ("leaf.crt", "int2.crt", "int1.crt", "leaf.key")]
        tmp = pem_path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(b"".join(parts))
        os.replace(tmp, pem_path)
    with open(pem_path, "rb") as f:
        return f.read(), root


_pem_cache = {}


def make_pem(cn="relayhub-test", days=30):
    """A self-signed RSA-2048 certificate and its key in one PEM (cached per
    process)."""
    if (cn, days) not in _pem_cache:
        with tempfile.TemporaryDirectory(prefix="relayhub-pem-") as d:
            _key(d, "key", 2048)
            _openssl(d, "req", "-x509", "-new", "-key", "key.key", "-subj", f"/CN={cn}", "-days", str(days),
                     "-out", "cert.crt")
            with open(os.path.join(d, "cert.crt"), "rb") as f:
                pem = f.read()
            with open(os.path.join(d, "key.key"), "rb") as f:
                pem += f.read()
        _pem_cache[(cn, days)] = pem
    return _pem_cache[(cn, days)]
