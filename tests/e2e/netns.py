"""A network namespace of the test's own, joined to the host by a veth pair,
where a firewall rule makes a peer vanish the way a phone does that lost its
network: every packet to and from it dropped, so the hub sees neither FIN nor
RST. Needs root (CI runs as root); NETNS_REASON says why it cannot be had.
"""
import os
import queue
import shutil
import subprocess
import threading


class Lines(threading.Thread):
    """The lines a child process prints, read with a time limit."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.q = queue.Queue()
        self.start()

    def run(self):
        for line in self.stream:
            self.q.put(line)
        self.q.put("")

    def next(self, timeout):
        try:
            return self.q.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no line from the namespace peer within {timeout} s")


class NetNamespace:
    """A namespace with one end of a veth pair; the other end on the host."""

    # A /30 of 10.213.77.0/24 per test process, so two runs at once (two
    # build folders) never share an address.
    _BASE = 4 * (os.getpid() % 64)
    HOST_ADDR, NS_ADDR = f"10.213.77.{_BASE + 1}", f"10.213.77.{_BASE + 2}"

    def __init__(self):
        tag = os.getpid() % 100000
        self.name = f"relayhard{tag}"
        self.host_if, self.ns_if = f"rh{tag}h", f"rh{tag}n"

    @staticmethod
    def run(*cmd, check=True):
        return subprocess.run(list(cmd), check=check, capture_output=True, timeout=20)

    def create(self):
        self.run("ip", "netns", "add", self.name)
        self.run("ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.ns_if)
        self.run("ip", "link", "set", self.ns_if, "netns", self.name)
        self.run("ip", "addr", "add", self.HOST_ADDR + "/30", "dev", self.host_if)
        self.run("ip", "link", "set", self.host_if, "up")
        self.exec("ip", "addr", "add", self.NS_ADDR + "/30", "dev", self.ns_if)
        self.exec("ip", "link", "set", self.ns_if, "up")
        self.exec("ip", "link", "set", "lo", "up")

    def exec(self, *cmd, check=True):
        return self.run("ip", "netns", "exec", self.name, *cmd, check=check)

    def drop_everything(self):
        """Drops every packet in and out of the namespace; returns how."""
        for cmd in (("iptables", "-A", "INPUT", "-j", "DROP"), ("iptables", "-A", "OUTPUT", "-j", "DROP")):
            if not shutil.which(cmd[0]) or self.exec(*cmd, check=False).returncode != 0:
                break
        else:
            return "iptables DROP"
        if shutil.which("nft"):
            r = self.exec("nft", "add table inet vanish; "
                          "add chain inet vanish in { type filter hook input priority 0; policy drop; }; "
                          "add chain inet vanish out { type filter hook output priority 0; policy drop; }",
                          check=False)
            if r.returncode == 0:
                return "nft drop policy"
        self.exec("ip", "link", "set", self.ns_if, "down")
        return "link down"

    def remove(self):
        self.run("ip", "netns", "del", self.name, check=False)
        self.run("ip", "link", "del", self.host_if, check=False)


def netns_unavailable():
    if os.geteuid() != 0:
        return "needs root for a network namespace"
    if not shutil.which("ip"):
        return "no ip command"
    probe = f"relayprobe{os.getpid() % 100000}"
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, timeout=20)
    if r.returncode != 0:
        return "ip netns unavailable: " + r.stderr.decode(errors="replace").strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True, timeout=20)
    return None


NETNS_REASON = netns_unavailable()
