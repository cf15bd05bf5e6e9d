"""Connection churn for bench/soak.sh: one thread per kind (raw, TLS, WS,
WSS) connects, completes its handshakes and ends the connection, in turn
with a closing handshake, a plain close and a reset, until the given time
is up. The cycle itself is the one of tests/e2e/test_churn.py, so the soak
churns exactly as the test does.

    python3 bench/soak_churn.py PORT SECONDS

Prints one line at the end: cycles and failures, in all and per kind, and
the first errors. Exit code 0 (failures are figures, not a set-up error).
"""
import os
import ssl
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
PORT, SECONDS = int(sys.argv[1]), float(sys.argv[2])
# test_churn reads the hub's port from its environment when it is imported.
os.environ.setdefault("RELAYHUB", "")
os.environ["RELAYHUB_PORT"] = str(PORT)

import hardpeers as hp  # noqa: E402
from test_churn import cycle  # noqa: E402


class Churner(threading.Thread):
    def __init__(self, kind, end):
        super().__init__(daemon=True)
        self.kind, self.end = kind, end
        self.cycles = 0
        self.failures = 0
        self.first_errors = []

    def run(self):
        context = hp.tls_context()
        where = []
        while time.monotonic() < self.end:
            try:
                cycle(self.kind, self.cycles % 3, where, context)
                self.cycles += 1
            except (OSError, ssl.SSLError, AssertionError) as e:
                self.failures += 1
                if len(self.first_errors) < 2:
                    self.first_errors.append(f"{self.kind} after {where[:1]}: {e!r}")
                time.sleep(0.05)


def main():
    end = time.monotonic() + SECONDS
    churners = [Churner(k, end) for k in hp.KINDS]
    for c in churners:
        c.start()
    for c in churners:
        # A cycle's every wait is bounded (10 s), so the threads end soon
        # after the time is up.
        c.join(SECONDS + 60)
    per_kind = ",".join(f"{c.kind}:{c.cycles}" for c in churners)
    errors = [e for c in churners for e in c.first_errors]
    print(f"churn cycles={sum(c.cycles for c in churners)} failures={sum(c.failures for c in churners)} "
          f"per_kind={per_kind} stuck={sum(c.is_alive() for c in churners)}"
          + (f" first_errors={errors!r}" if errors else ""), flush=True)


if __name__ == "__main__":
    main()
