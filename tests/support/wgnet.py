"""A WireGuard server in a network namespace of its own, for tests, the demo
and the benchmarks: wireguard-go (tunnel address 10.0.0.1/24), a web server
on 10.0.0.1:80 (see webserver.py) and a DNS server on 10.0.0.1 that knows
web.test. The host reaches the namespace over a veth pair; the namespace has
no route off the machine. Everything is created under names of its own and
removed by close()."""

import base64
import itertools
import os
import random
import signal
import socket
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_counter = itertools.count()


def sh(cmd, check=True):
    r = subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (cmd, r.stderr.strip()))
    return r.stdout.strip()


def available():
    return (os.geteuid() == 0 and os.path.exists("/dev/net/tun")
            and subprocess.run("command -v wireguard-go && command -v wg && command -v dnsmasq",
                               shell=True, stdout=subprocess.DEVNULL).returncode == 0)


def wait_wireguard_go(name, proc, limit=10):
    """Waits until wireguard-go (Popen `proc`) accepts connections on the
    control socket of interface `name`. Only then may `wg` be run: `wg` takes a
    socket that refuses it for a stale one and unlinks it, and a wireguard-go
    that has bound but not yet listened then fails to start."""
    until = time.monotonic() + limit
    while time.monotonic() < until and proc.poll() is None:
        with socket.socket(socket.AF_UNIX) as s:
            try:
                s.connect("/var/run/wireguard/%s.sock" % name)
                return
            except OSError:
                pass
        time.sleep(0.01)
    raise RuntimeError("wireguard-go did not start as %s" % name)


def keypair():
    priv = sh("wg genkey")
    pub = subprocess.run(["wg", "pubkey"], input=priv + "\n", stdout=subprocess.PIPE, text=True,
                         check=True).stdout.strip()
    return priv, pub


class WgServer:
    def __init__(self, clients=1):
        n = next(_counter)
        tag = "%dx%d" % (os.getpid() % 100000, n)  # "x": pid 1234 run 56 is not pid 12345 run 6
        self.ns = "qs-e" + tag
        self.veth, self.peer_veth, self.wg = "qsea" + tag, "qseb" + tag, "qsew" + tag
        self.procs = {}
        self.created_ns = self.created_link = False
        try:
            self._setup(clients)
        except BaseException:
            self.close()
            raise

    def _setup(self, clients):
        # An unused /24 for the link between the host and the namespace.
        for _ in range(50):
            k = random.randrange(1, 250)
            if not sh("ip -4 addr show to 10.97.%d.0/24" % k, check=False):
                break
        self.host_ip, self.server_ip = "10.97.%d.2" % k, "10.97.%d.1" % k
        sh("ip netns add " + self.ns)
        self.created_ns = True
        self.nsh("ip link set lo up")
        sh("ip link add %s type veth peer name %s" % (self.veth, self.peer_veth))
        self.created_link = True
        sh("ip link set %s netns %s" % (self.peer_veth, self.ns))
        sh("ip addr add %s/24 dev %s && ip link set %s up" % (self.host_ip, self.veth, self.veth))
        self.nsh("ip addr add %s/24 dev %s && ip link set %s up" % (self.server_ip, self.peer_veth, self.peer_veth))
        self.server_priv, self.server_pub = keypair()
        self.clients = [keypair() for _ in range(clients)]  # (private, public); client i is 10.0.0.(2+i)
        self.endpoint = "%s:51820" % self.server_ip
        self.start_wireguard()
        self.start("web", ["python3", os.path.join(HERE, "webserver.py"), "10.0.0.1", "80"])
        self.start("dns", ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
                           "--listen-address=10.0.0.1", "--address=/web.test/10.0.0.1", "--pid-file",
                           "--user=root", "--log-facility=/dev/null"])
        for _ in range(100):
            if self.nsh("python3 -c 'import socket; socket.create_connection((\"10.0.0.1\", 80), 1)'",
                        check=False) is not None:
                break
            time.sleep(0.05)

    def nsh(self, cmd, check=True):
        r = subprocess.run(["ip", "netns", "exec", self.ns, "sh", "-c", cmd], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            if check:
                raise RuntimeError("%s: %s" % (cmd, r.stderr.strip()))
            return None
        return r.stdout.strip()

    def start(self, name, argv):
        self.procs[name] = subprocess.Popen(["ip", "netns", "exec", self.ns] + argv, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, start_new_session=True)

    def stop(self, name):
        p = self.procs.pop(name, None)
        if p and p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()

    def start_wireguard(self):
        """(Re)starts wireguard-go with the same keys: a new process, no sessions."""
        self.start("wireguard", ["wireguard-go", "-f", self.wg])
        keyfile = "/tmp/%s.key" % self.ns
        with open(os.open(keyfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(self.server_priv + "\n")
        try:
            wait_wireguard_go(self.wg, self.procs["wireguard"])
            peers = " ".join("peer %s allowed-ips 10.0.0.%d/32" % (pub, 2 + i)
                             for i, (_, pub) in enumerate(self.clients))
            self.nsh("wg set %s private-key %s listen-port 51820 %s" % (self.wg, keyfile, peers))
        finally:
            os.remove(keyfile)
        self.nsh("ip addr add 10.0.0.1/24 dev %s && ip link set %s up" % (self.wg, self.wg))

    def stop_wireguard(self):
        self.stop("wireguard")
        for _ in range(100):  # the interface goes with the process
            if self.nsh("ip link show %s" % self.wg, check=False) is None:
                break
            time.sleep(0.02)
        try:  # wireguard-go's control socket lives in a directory all namespaces share
            os.remove("/var/run/wireguard/%s.sock" % self.wg)
        except FileNotFoundError:
            pass

    def spec(self, listen, idle=30, client=0, keepalive=0, **wireguard):
        """A proxy definition for client `client` of this server."""
        w = {"privateKey": self.clients[client][0], "address": "10.0.0.%d/32" % (2 + client),
             "dns": ["10.0.0.1"], "peerPublicKey": self.server_pub, "endpoint": self.endpoint,
             "keepalive": keepalive}
        w.update(wireguard)
        return {"listen": listen, "type": "wireguard", "idle": idle, "wireguard": w}

    def close(self):
        if "wireguard" in self.procs:
            self.stop_wireguard()
        for name in list(self.procs):
            self.stop(name)
        if self.created_link:
            sh("ip link del %s 2>/dev/null" % self.veth, check=False)
        if self.created_ns:
            sh("ip netns del %s" % self.ns, check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
