"""Client mode through the built binary: receive-only connections."""
import os
import select
import shutil
import socket
import subprocess
import time
import unittest

from hubproc import Hub, connect, join_raw

CLIENT = os.environ["RELAYHUB_CLIENT"]            # 4 connections to SERVER_PORT from LOCAL_PORT on
CLIENT_QUIET = os.environ["RELAYHUB_CLIENT_QUIET"]  # loud 0, 2 connections to a closed port
CLIENT_TO_HUB = os.environ["RELAYHUB_CLIENT_TO_HUB"]  # 3 connections to HUB_PORT, system ports
HUB = os.environ["RELAYHUB"]
SERVER_PORT = int(os.environ["CLIENT_SERVER_PORT"])
LOCAL_PORT = int(os.environ["CLIENT_LOCAL_PORT"])
CLOSED_PORT = int(os.environ["CLIENT_CLOSED_PORT"])
HUB_PORT = int(os.environ["RELAYHUB_PORT"])


class ClientMode(unittest.TestCase):
    def test_four_connections_receive_only_and_end_as_the_server_closes(self):
        srv = socket.create_server(("127.0.0.1", SERVER_PORT), backlog=8)
        srv.settimeout(10)
        with Hub(CLIENT) as client:
            conns = []
            for _ in range(4):
                c, addr = srv.accept()
                conns.append((c, addr))
            self.assertEqual(sorted(a[1] for _, a in conns), list(range(LOCAL_PORT, LOCAL_PORT + 4)))
            client.wait_for(r":: connecting to server \(127\.0\.0\.1:%d\)\n" % SERVER_PORT)
            client.wait_for(r":: client_\d\d\.working  active \d\d  RAW\n", count=4)
            # Each connection has TCP keepalive, so a server that vanished is noticed.
            if shutil.which("ss"):
                table = subprocess.run(["ss", "-tnoH", "state", "established"], capture_output=True, text=True,
                                       timeout=10).stdout.splitlines()
                for port in range(LOCAL_PORT, LOCAL_PORT + 4):
                    mine = [row for row in table
                            if row.split()[2:4] == [f"127.0.0.1:{port}", f"127.0.0.1:{SERVER_PORT}"]]
                    self.assertEqual(len(mine), 1, table)
                    self.assertIn("timer:(keepalive", mine[0])
            # Whatever the server sends is received and dropped; nothing comes back.
            for c, _ in conns:
                c.sendall(os.urandom(100_000))
            time.sleep(0.5)
            ready, _, _ = select.select([c for c, _ in conns], [], [], 0.3)
            self.assertEqual(ready, [])
            # The server closes them one by one; the process then exits 0.
            for i, (c, _) in enumerate(conns):
                self.assertIsNone(client.proc.poll())
                c.close()
                client.wait_for(r":: client_\d\d\.fin  active \d\d\n", count=i + 1)
            self.assertEqual(client.exit_code(10), 0)
            fins = [int(x) for x in client.wait_for(r":: client_\d\d\.fin  active (\d\d)\n", count=4)]
            self.assertEqual(sorted(fins), [0, 1, 2, 3])
        srv.close()

    def test_nothing_listening_prints_the_refusal_and_exits_at_once(self):
        t0 = time.monotonic()
        with Hub(CLIENT_QUIET) as client:
            self.assertEqual(client.exit_code(10), 0)
        self.assertLess(time.monotonic() - t0, 8)
        self.assertIn(":: connect(0) connect(tasks[i]->so, (sockaddr *) &addr_remote, addr_remote_size)\n"
                      "   ^ERROR: 10061, Connection refused\n", client.out)
        # The remaining slots are released without trying.
        self.assertEqual(client.out.count("^ERROR"), 1)

    def test_client_connections_join_our_hub_as_raw_peers(self):
        with Hub(HUB, HUB_PORT) as hub:
            hub.wait_ready()
            with Hub(CLIENT_TO_HUB) as client:
                client.wait_for(r"client_\d\d\.working", count=3)
                hub.wait_for(":: SYN from ", count=3)
                (sender,) = join_raw(hub, HUB_PORT, 1)
                time.sleep(1.5)  # the client connections send nothing: they join after the window
                sender.sendall(b"to every receive-only peer" * 100)
                # The hub relays to them: it keeps taking the sender's bytes.
                for _ in range(50):
                    sender.sendall(os.urandom(4000))
                sender.close()
                hub.stop()      # the hub's end closes every client connection
                self.assertEqual(client.exit_code(10), 0)
                self.assertEqual(client.count(r"client_\d\d\.fin"), 3)
            self.assertGreaterEqual(hub.out.count("RAW\n") + hub.out.count("active 0"), 1)


if __name__ == "__main__":
    unittest.main()
