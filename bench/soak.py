"""Soak: the engine executable under hours of mixed use and faults (root).

    python3 bench/soak.py [--seed=N] [--workers=N] [--binary=PATH] [--faults=KIND,...] [--pause=S]
                          [--events=PATH] MINUTES

It makes its own servers in network namespaces (wireguard-go; openvpn 2.6
with tls-auth renegotiating every 60 s; openvpn 2.6 with tls-crypt), defines
a mix of proxies (on-demand and always-on, with and without a SOCKS5 login)
and runs SOCKS5 clients in parallel for the whole run: downloads and uploads
of many sizes, every byte checked. Meanwhile, at moments drawn from the seed
it prints, one fault at a time: proxies slept and woken, redefined, deleted
and defined again; servers killed and restarted, silenced, or losing 10% of
their datagrams both ways (nftables); forged, random and replayed datagrams
at the tunnels' sockets; bursts of API requests; the whole engine paused
(SIGSTOP) for two minutes (less in runs under 10 minutes) and the engine's
own address towards the servers changed. After a pause and an address change
it times how long each proxy takes to serve a new connection.

The report gives transfers and failures by reason and by the fault active
then, bytes verified and corrupted, the engine's memory and descriptors at
start, each quarter and end, API latency, crashes and sanitizer reports. The
exit status is 1 when a goal is missed: a corrupted byte, a crash, a
sanitizer report, a failure with no fault to explain it, a proxy not serving
within 20 s of a pause or address change, descriptors not back to their
count once the proxies are deleted, or (runs of 30 minutes and more) memory
at the end more than 5% above the first quarter's.

Run it against the ASan+UBSan build with --binary=build-asan/src/quelstra-vpn.
"""

import collections
import hashlib
import os
import random
import re
import resource
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests/support"))
sys.path.insert(0, os.path.join(ROOT, "tests/e2e"))

import ovpnnet  # noqa: E402
import wgnet  # noqa: E402
from enginehelper import BINARY, Engine, free_port, socks_connect  # noqa: E402
from procstat import fds, rss_kib  # noqa: E402
from webserver import noise  # noqa: E402

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
OPTS = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
MINUTES = float(ARGS[0]) if ARGS else 60.0
SEED = int(OPTS.get("seed", random.SystemRandom().randrange(1 << 31)))
WORKERS = int(OPTS.get("workers", "10"))
KINDS = ["sleep-wake", "redefine", "delete", "kill-server", "silent-server", "drop-10%", "forged-datagrams",
         "api-burst", "pause-engine", "address-change"]
if "faults" in OPTS:  # for working on one kind
    KINDS = OPTS["faults"].split(",")
BINARY_PATH = os.path.abspath(OPTS.get("binary", BINARY))

RECOVERY_GOAL = 20.0  # s: a new connection served after a pause or an address change
GRACE = 30.0  # s after a fault ends during which its recovery may still fail a transfer
SANITIZER = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer")
T0 = time.monotonic()


def log(msg):
    print("[%7.1f s] %s" % (time.monotonic() - T0, msg), flush=True)


def pct(values, q):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


class Fault:
    def __init__(self, kind, proxies, detail=""):
        self.kind, self.proxies, self.detail = kind, frozenset(proxies), detail
        self.start, self.end = time.monotonic(), None

    def covers(self, pid, t0, t1):
        end = (self.end if self.end is not None else time.monotonic()) + GRACE
        return pid in self.proxies and self.start <= t1 and t0 <= end


class Proxy:
    """One proxy: its server, its definition's knobs and where it listens."""

    def __init__(self, pid, server, kind, idle, login, client=0):
        self.id, self.server, self.kind, self.idle, self.client = pid, server, kind, idle, client
        self.port = free_port()
        self.user, self.password = ("soak-" + pid, "pw-" + pid) if login else (None, None)
        self.variant = 0
        self.present = False

    def host(self):
        return "10.0.0.1" if self.kind == "wg" else self.server.tunnel_ip

    def spec(self):
        listen = "127.0.0.1:%d" % self.port
        if self.kind == "wg":
            s = self.server.spec(listen, idle=self.idle, client=self.client, keepalive=25 if self.variant else 0)
        else:
            s = self.server.spec(listen, idle=self.idle, remote=self.server.server_ip if self.variant else "")
        if self.user:
            s["user"], s["pass"] = self.user, self.password
        return s


class Soak:
    def __init__(self, stderr_path):
        self.rng = random.Random(SEED)
        self.stderr_path = stderr_path
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.paused = threading.Event()  # the engine is stopped: API samples wait
        self.results = []  # (t0, t1, proxy, ok, reason, bytes verified)
        self.corrupted = 0
        self.faults = []
        self.api_ms, self.burst_ms = [], []
        self.recoveries = []  # (fault, proxy, seconds or None)
        self.crashes = 0
        self.samples = []  # (label, rss KiB, fds)
        self.engine = None
        self.nft_tables = []  # (namespace or None, table)
        self.wg = self.ova = self.ovc = None
        self.servers, self.fenced = {}, []
        self.turns = {}

    # --- setup ---

    def setup(self):
        self.wg = wgnet.WgServer(clients=3)
        self.ova = ovpnnet.OvpnServer(tls_auth=True, reneg_sec=60, keepalive=(5, 30))
        self.ovc = ovpnnet.OvpnServer(tls_auth=False, tls_crypt=True, keepalive=(5, 30))
        self.servers = {"wg": self.wg, "ova": self.ova, "ovc": self.ovc}
        self.fence()
        self.proxies = {p.id: p for p in (
            Proxy("wg-demand", self.wg, "wg", 20, False, 0),
            Proxy("wg-always", self.wg, "wg", 0, False, 1),
            Proxy("wg-login", self.wg, "wg", 30, True, 2),
            Proxy("ova-demand", self.ova, "ova", 20, False),
            Proxy("ova-always-login", self.ova, "ova", 0, True),
            Proxy("ovc-always", self.ovc, "ovc", 0, False),
            Proxy("ovc-demand-login", self.ovc, "ovc", 25, True),
        )}
        self.start_engine()
        self.samples.append(("start, no proxies", rss_kib(self.engine.proc.pid), fds(self.engine.proc.pid)))
        for p in self.proxies.values():
            self.define(p)

    def start_engine(self):
        err = open(self.stderr_path, "ab")
        self.engine = Engine(binary=BINARY_PATH, stderr=err)
        err.close()
        threading.Thread(target=self._discard_events, args=(self.engine,), daemon=True).start()

    @staticmethod
    def _discard_events(e):
        # The helper queues every line: take them, into --events=PATH if given.
        out = open(OPTS["events"], "ab") if "events" in OPTS else None
        while True:
            line = e.lines.get()
            if line is None:
                break
            e.raw.clear()
            if out:
                out.write(b"%.1f " % (time.monotonic() - T0) + line)
                out.flush()
        if out:
            out.close()

    def request(self, method, path, body=None, auth=True, timeout=60):
        return self.engine.request(method, path, body=body, auth=auth, timeout=timeout)

    def define(self, p):
        st, _, body = self.request("PUT", "/tunnels/" + p.id, p.spec())
        if st not in (200, 201):
            raise RuntimeError("PUT %s: %d %s" % (p.id, st, body[:200]))
        p.present = True

    def ours(self, pid):
        return [p.id for p in self.proxies.values() if p.server is self.proxies[pid].server]

    # --- transfers ---

    def worker(self, n):
        rng = random.Random(SEED * 1000 + n)
        while not self.stop.is_set():
            present = [p for p in self.proxies.values() if p.present]
            if not present:
                time.sleep(0.1)
                continue
            p = rng.choice(present)
            size = int(2 ** rng.uniform(9, 22.5))  # 512 B to about 6 MB
            up = rng.random() < 0.4
            t0 = time.monotonic()
            ok, reason, verified = self.transfer(rng, p, size, up)
            with self.lock:
                self.results.append((t0, time.monotonic(), p.id, ok, reason, verified))

    def transfer(self, rng, p, size, up):
        try:
            s, rep = socks_connect(p.port, p.host(), 80, p.user, p.password, timeout=30)
        except OSError as e:
            return False, "socks5: " + type(e).__name__, 0
        try:
            if rep is None:
                return False, "socks5: no reply", 0
            if rep != 0:
                return False, "socks5: reply %d" % rep, 0
            if up:
                return self.upload(s, rng, size)
            return self.download(s, size)
        except socket.timeout:
            return False, "timed out", 0
        except OSError as e:
            return False, type(e).__name__, 0
        finally:
            s.close()

    def download(self, s, size):
        s.sendall(b"GET /noise/%d HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n" % size)
        head = b""
        while b"\r\n\r\n" not in head:
            d = s.recv(4096)
            if not d:
                return False, "closed before the answer", 0
            head += d
        head, _, body = head.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            return False, "http: " + head.split(b"\r\n")[0].decode(errors="replace"), 0
        want = noise(size)
        got, bad = 0, 0
        while True:
            if body:
                exp = want[got:got + len(body)]
                if body != exp:
                    bad += sum(1 for a, b in zip(body, exp) if a != b) + max(0, len(body) - len(exp))
                got += len(body)
            if got >= size:
                break
            body = s.recv(1 << 16)
            if not body:
                break
        if bad:
            with self.lock:
                self.corrupted += bad
            return False, "corrupted", got - bad
        if got != size:
            return False, "truncated", got
        return True, "", got

    def upload(self, s, rng, size):
        body = rng.randbytes(size)
        s.sendall(b"POST /upload HTTP/1.1\r\nHost: soak\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % size)
        s.sendall(body)
        answer = b""
        while True:
            d = s.recv(4096)
            if not d:
                break
            answer += d
        _, _, tail = answer.partition(b"\r\n\r\n")
        parts = tail.split()
        if len(parts) != 2:
            return False, "closed before the answer", 0
        if int(parts[0]) != size:
            return False, "truncated", 0
        if parts[1].decode() != hashlib.sha256(body).hexdigest():
            with self.lock:
                self.corrupted += size
            return False, "corrupted", 0
        return True, "", size

    # --- probes and the API ---

    def serves(self, p, timeout):
        """Whether the proxy serves a new connection within timeout s."""
        try:
            s, rep = socks_connect(p.port, p.host(), 80, p.user, p.password, timeout=max(0.5, timeout))
        except OSError:
            return False
        try:
            if rep != 0:
                return False
            s.sendall(b"GET /noise/1000 HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                d = s.recv(4096)
                if not d:
                    break
                data += d
            return data.endswith(noise(1000))
        except OSError:
            return False
        finally:
            s.close()

    def time_recovery(self, fault, since):
        """Times, for every proxy at once, the first new connection served."""
        out = {}

        def probe(p):
            while time.monotonic() - since < 60:
                if self.serves(p, 60 - (time.monotonic() - since)):
                    out[p.id] = time.monotonic() - since
                    return
                time.sleep(0.2)
            out[p.id] = None

        threads = [threading.Thread(target=probe, args=(p,)) for p in self.proxies.values() if p.present]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for pid, secs in sorted(out.items()):
            self.recoveries.append((fault.kind, pid, secs))
        slow = ", ".join("%s %s" % (pid, "never" if v is None else "%.1f s" % v) for pid, v in sorted(out.items())
                         if v is None or v > RECOVERY_GOAL)
        worst = max((v if v is not None else float("inf")) for v in out.values()) if out else 0
        log("  every proxy served again within %.1f s%s" % (worst, "; slow: " + slow if slow else ""))

    def api_sampler(self):
        while not self.stop.wait(0.25):
            if self.paused.is_set():
                continue
            t = time.monotonic()
            try:
                st, _, _ = self.request("GET", "/tunnels", timeout=30)
            except OSError:
                continue
            if not self.paused.is_set() and st == 200:
                self.api_ms.append((time.monotonic() - t) * 1000)

    # --- faults ---

    def run_fault(self, kind):
        rng = self.rng
        if kind == "sleep-wake":
            p = rng.choice([p for p in self.proxies.values() if p.present])
            f = self.begin(kind, [p.id], p.id)
            self.request("POST", "/tunnels/%s/sleep" % p.id)
            time.sleep(rng.uniform(1, 5))
            self.request("POST", "/tunnels/%s/wake" % p.id)
        elif kind == "redefine":
            p = rng.choice([p for p in self.proxies.values() if p.present])
            f = self.begin(kind, [p.id], p.id)
            p.variant ^= 1
            self.define(p)
            time.sleep(2)
        elif kind == "delete":
            p = rng.choice([p for p in self.proxies.values() if p.present])
            f = self.begin(kind, [p.id], p.id)
            p.present = False
            self.request("DELETE", "/tunnels/" + p.id)
            time.sleep(rng.uniform(2, 10))
            self.define(p)
        elif kind == "kill-server":
            name = self.next_server(kind)
            srv = self.servers[name]
            f = self.begin(kind, [p.id for p in self.proxies.values() if p.server is srv], name)
            if name == "wg":
                srv.stop_wireguard()
                time.sleep(rng.uniform(2, 8))
                srv.start_wireguard()
            else:
                srv.stop()
                time.sleep(rng.uniform(2, 8))
                srv.start()
        elif kind == "silent-server":
            name = self.next_server(kind)
            srv = self.servers[name]
            f = self.begin(kind, [p.id for p in self.proxies.values() if p.server is srv], name)
            pid = srv.procs["wireguard" if name == "wg" else "openvpn"].pid
            os.kill(pid, signal.SIGSTOP)
            try:
                time.sleep(rng.uniform(10, 40) * self.scale)
            finally:
                os.kill(pid, signal.SIGCONT)
        elif kind == "drop-10%":
            name = self.next_server(kind)
            srv = self.servers[name]
            f = self.begin(kind, [p.id for p in self.proxies.values() if p.server is srv], name)
            self.drop(srv, name)
            try:
                time.sleep(rng.uniform(15, 45) * self.scale)
            finally:
                self.undrop()
        elif kind == "forged-datagrams":
            f = self.begin(kind, [], "")
            f.detail = self.forge()
        elif kind == "api-burst":
            f = self.begin(kind, [], "")
            self.burst()
        elif kind == "pause-engine":
            f = self.begin(kind, list(self.proxies), "%d s" % self.pause_s)
            self.paused.set()
            os.kill(self.engine.proc.pid, signal.SIGSTOP)
            try:
                time.sleep(self.pause_s)
            finally:
                os.kill(self.engine.proc.pid, signal.SIGCONT)
                resumed = time.monotonic()
                self.paused.clear()
            self.time_recovery(f, resumed)
        elif kind == "address-change":
            f = self.begin(kind, list(self.proxies), "")
            changed = time.monotonic()
            for srv in self.servers.values():
                self.move_host(srv)
            self.time_recovery(f, changed)
        f.end = time.monotonic()
        log("fault %s %s ended after %.1f s" % (kind, f.detail, f.end - f.start))

    def next_server(self, kind):
        """Each server in turn, in an order drawn from the seed, so that
        every fault reaches every server."""
        turn = self.turns.setdefault(kind, [])
        if not turn:
            turn.extend(sorted(self.servers))
            self.rng.shuffle(turn)
        return turn.pop()

    def begin(self, kind, proxies, detail):
        f = Fault(kind, proxies, detail)
        self.faults.append(f)
        log("fault %s %s" % (kind, detail))
        return f

    def drop(self, srv, name):
        """Loses 10% of the datagrams each way, where they arrive."""
        port = 51820 if name == "wg" else srv.port
        table = "qs_soak_%d" % os.getpid()
        rule = "numgen random mod 100 < 10 drop"
        # Recorded before it exists, so that a failure half-way is undone too.
        self.nft_tables.append((srv, table))
        srv.nsh("nft add table inet %s && nft add chain inet %s input '{ type filter hook input priority 0; }'"
                " && nft add rule inet %s input udp dport %d '%s'" % (table, table, table, port, rule))
        self.nft_tables.append((None, table))
        wgnet.sh("nft add table inet %s && nft add chain inet %s input '{ type filter hook input priority 0; }'"
                 " && nft add rule inet %s input ip saddr %s udp sport %d '%s'"
                 % (table, table, table, srv.server_ip, port, rule))

    def undrop(self):
        while self.nft_tables:
            srv, table = self.nft_tables.pop()
            cmd = "nft delete table inet %s" % table
            (srv.nsh(cmd, check=False) if srv else wgnet.sh(cmd, check=False))

    def move_host(self, srv):
        """Gives the host's end of the server's link another address, as a
        move to another network does; the old one goes away."""
        old = srv.host_ip
        base, last = old.rsplit(".", 1)
        new = "%s.%d" % (base, 3 if last == "2" else 2)
        # The new address must take over the link's route when the old one
        # goes, or the kernel drops both.
        wgnet.sh("sysctl -qw net.ipv4.conf.%s.promote_secondaries=1" % srv.veth)
        wgnet.sh("ip addr add %s/24 dev %s && ip addr del %s/24 dev %s" % (new, srv.veth, old, srv.veth))
        srv.host_ip = new

    def fence(self):
        """A blackhole under each server's link route: should that route
        ever go, traffic for the server stays on this machine."""
        for srv in self.servers.values():
            net = srv.server_ip.rsplit(".", 1)[0] + ".0/24"
            wgnet.sh("ip route add blackhole %s metric 4242" % net)
            self.fenced.append(net)

    def engine_sockets(self):
        """The engine's UDP sockets: (local port, peer address, peer port)."""
        out = subprocess.run(["ss", "-H", "-u", "-a", "-n", "-p"], stdout=subprocess.PIPE, text=True).stdout
        socks = []
        for line in out.splitlines():
            if "pid=%d," % self.engine.proc.pid not in line:
                continue
            f = line.split()
            local, peer = f[3], f[4]
            lport = int(local.rsplit(":", 1)[1])
            paddr, pport = peer.rsplit(":", 1)
            socks.append((lport, paddr, pport))
        return socks

    def forge(self):
        """Random, mangled and replayed datagrams from each server's address
        and port at the engine's sockets."""
        socks = self.engine_sockets()
        sent = 0
        for name, srv in sorted(self.servers.items()):
            port = 51820 if name == "wg" else srv.port
            ports = sorted({lport for lport, _, _ in socks})
            if not ports:
                continue
            r = srv.nsh("python3 -c %s %s %d %s %s %d" % (shquote(FORGER), srv.peer_veth, port, srv.host_ip,
                                                        ",".join(map(str, ports)), self.rng.randrange(1 << 30)),
                        check=False)
            sent += int(r or 0)
        return "%d datagrams at %d sockets" % (sent, len(socks))

    def burst(self):
        ids = list(self.proxies)

        def one(i):
            r = random.Random(i)
            for _ in range(25):
                t = time.monotonic()
                choice = r.randrange(5)
                try:
                    if choice == 0:
                        self.request("GET", "/tunnels")
                    elif choice == 1:
                        self.request("GET", "/tunnels/" + r.choice(ids))
                    elif choice == 2:
                        self.request("GET", "/health")
                    elif choice == 3:
                        self.request("GET", "/tunnels", auth=False)
                    else:
                        self.request("PUT", "/tunnels/soak-bogus", body=b'{"listen": 5')
                except OSError:
                    continue
                self.burst_ms.append((time.monotonic() - t) * 1000)

        threads = [threading.Thread(target=one, args=(self.rng.randrange(1 << 30),)) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    # --- the run ---

    def run(self):
        total = MINUTES * 60
        self.scale = min(1.0, total / 600)
        self.pause_s = int(OPTS.get("pause", 120 if total >= 600 else max(5, int(total / 8))))
        kinds = KINDS
        start = time.monotonic()
        quarters = [start + total * q / 4 for q in (1, 2, 3, 4)]
        workers = [threading.Thread(target=self.worker, args=(n,), daemon=True) for n in range(WORKERS)]
        for t in workers + [threading.Thread(target=self.api_sampler, daemon=True)]:
            t.start()
        cycle = []
        next_fault = start + min(20, total / 6)
        while time.monotonic() < start + total:
            now = time.monotonic()
            if quarters and now >= quarters[0] and len(quarters) > 1:
                self.sample("quarter %d" % (5 - len(quarters)))
                quarters.pop(0)
            self.check_engine()
            if now >= next_fault and now < start + total - max(15, total / 10):
                if not cycle:
                    cycle = kinds[:]
                    self.rng.shuffle(cycle)
                kind = cycle.pop()
                if kind == "pause-engine" and now + self.pause_s + 30 > start + total:
                    kind = cycle.pop() if cycle else "api-burst"
                self.run_fault(kind)
                next_fault = time.monotonic() + self.rng.uniform(5, 20) * self.scale + 2
                self.progress()
            time.sleep(0.2)
        self.sample("quarter 4")
        self.stop.set()
        for t in workers:
            t.join(timeout=90)

    def sample(self, label):
        pid = self.engine.proc.pid
        self.samples.append((label, rss_kib(pid), fds(pid)))
        log("%s: RSS %d KiB, %d descriptors" % (label, self.samples[-1][1], self.samples[-1][2]))

    def progress(self):
        with self.lock:
            ok = sum(1 for r in self.results if r[3])
            log("  transfers: %d completed, %d failed" % (ok, len(self.results) - ok))

    def check_engine(self):
        if self.engine.proc.poll() is None:
            return
        self.crashes += 1
        log("the engine exited (%s): restarting it" % self.engine.proc.returncode)
        self.start_engine()
        for p in self.proxies.values():
            if p.present:
                self.define(p)

    def finish(self):
        """Deletes every proxy and waits for the descriptors to settle."""
        self.check_engine()
        for p in self.proxies.values():
            if p.present:
                self.request("DELETE", "/tunnels/" + p.id)
                p.present = False
        pid = self.engine.proc.pid
        start_fds = self.samples[0][2]
        deadline = time.monotonic() + 15
        while fds(pid) != start_fds and time.monotonic() < deadline:
            time.sleep(0.2)
        self.samples.append(("end, proxies deleted", rss_kib(pid), fds(pid)))
        code = self.engine.stop(timeout=30)
        if code not in (0, None):
            self.crashes += 1
            log("the engine exited with %s at the end" % code)

    def close(self):
        if self.engine and self.engine.proc.poll() is None:
            os.kill(self.engine.proc.pid, signal.SIGCONT)
            self.engine.stop()
        self.undrop()
        for net in self.fenced:
            wgnet.sh("ip route del blackhole %s metric 4242" % net, check=False)
        for srv in (self.wg, self.ova, self.ovc):
            if srv is None:
                continue
            for proc in srv.procs.values():
                try:
                    os.kill(proc.pid, signal.SIGCONT)
                except (OSError, ProcessLookupError):
                    pass
            srv.close()

    # --- the report ---

    def report(self):
        with open(self.stderr_path, errors="replace") as f:
            reports = len(SANITIZER.findall(f.read()))
        done = [r for r in self.results]
        failed = [r for r in done if not r[3]]
        unexplained = []
        by_reason = collections.Counter()
        for t0, t1, pid, ok, reason, _ in failed:
            kinds = sorted({f.kind for f in self.faults if f.covers(pid, t0, t1)})
            by_reason[(reason, ", ".join(kinds) or "no fault")] += 1
            if not kinds:
                unexplained.append((t0, pid, reason))
        print()
        print("soak: %.0f minutes, seed %d, %d workers, %s" % (MINUTES, SEED, WORKERS, BINARY_PATH))
        print("faults: %s" % ", ".join("%s %d" % kv for kv in sorted(collections.Counter(
            f.kind for f in self.faults).items())))
        print("transfers: %d started, %d completed, %d failed (%d with no fault active)"
              % (len(done), len(done) - len(failed), len(failed), len(unexplained)))
        for (reason, kinds), n in sorted(by_reason.items(), key=lambda kv: -kv[1]):
            print("  %5d  %-28s during: %s" % (n, reason, kinds))
        for t0, pid, reason in unexplained[:20]:
            print("  unexplained: %s at %.1f s: %s" % (pid, t0 - T0, reason))
        verified = sum(r[5] for r in done)
        print("bytes verified: %d (%.1f MB); bytes corrupted: %d" % (verified, verified / 1e6, self.corrupted))
        print("engine memory and descriptors:")
        for label, rss, n in self.samples:
            print("  %-22s RSS %7d KiB  %4d descriptors" % (label, rss, n))
        print("API latency, GET /tunnels every 250 ms under load: median %.1f ms, p99 %.1f ms (%d requests)"
              % (pct(self.api_ms, 0.5), pct(self.api_ms, 0.99), len(self.api_ms)))
        if self.burst_ms:
            print("API latency in bursts (16 clients at once): median %.1f ms, p99 %.1f ms (%d requests)"
                  % (pct(self.burst_ms, 0.5), pct(self.burst_ms, 0.99), len(self.burst_ms)))
        slow = []
        for kind in ("pause-engine", "address-change"):
            rows = [(pid, s) for k, pid, s in self.recoveries if k == kind]
            if not rows:
                continue
            worst = [s for _, s in rows]
            print("after %s (%d proxy checks): new connection served in median %.1f s, worst %s"
                  % (kind, len(rows), statistics.median([s if s is not None else 99 for s in worst]),
                     "never" if None in worst else "%.1f s" % max(worst)))
            slow += [(kind, pid, s) for pid, s in rows if s is None or s > RECOVERY_GOAL]
        print("engine crashes: %d; sanitizer reports: %d" % (self.crashes, reports))

        misses = []
        if self.corrupted:
            misses.append("corrupted bytes")
        if self.crashes or reports:
            misses.append("crashes or sanitizer reports")
        if unexplained:
            misses.append("failures with no fault active")
        if slow:
            misses.append("proxies not serving within %d s: %s" % (RECOVERY_GOAL, slow))
        start_fds, end_fds = self.samples[0][2], self.samples[-1][2]
        if end_fds != start_fds:
            misses.append("descriptors %d at the end against %d at the start" % (end_fds, start_fds))
        q1 = next((rss for label, rss, _ in self.samples if label == "quarter 1"), None)
        q4 = next((rss for label, rss, _ in self.samples if label == "quarter 4"), None)
        if q1 and q4:
            growth = (q4 - q1) / q1 * 100
            judged = MINUTES >= 30
            print("memory at the end against the first quarter: %+.1f%%%s"
                  % (growth, "" if judged else " (not judged in runs under 30 minutes)"))
            if judged and growth > 5:
                misses.append("memory grew %.1f%%" % growth)
        print("goals: " + ("all met" if not misses else "MISSED: " + "; ".join(misses)))
        return not misses


# Runs in a server's namespace: captures what the server sends for a while,
# then replays it, sends it mangled and sends random bytes, all from the
# server's own address and port, at the engine's ports.
FORGER = r"""
import random, socket, struct, sys, time
dev, sport, dst, ports, seed = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4].split(","), int(sys.argv[5])
rng = random.Random(seed)
# Only a tap on every protocol sees what leaves.
cap = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
cap.bind((dev, 0x0003))
cap.settimeout(0.2)
seen = []
end = time.time() + 2
while time.time() < end and len(seen) < 300:
    try:
        pkt, addr = cap.recvfrom(65535)
    except socket.timeout:
        continue
    if addr[2] != socket.PACKET_OUTGOING:
        continue
    ip = pkt[14:]
    if pkt[12:14] != b"\x08\x00" or len(ip) < 28 or ip[9] != 17:
        continue
    ihl = (ip[0] & 15) * 4
    sp, dp = struct.unpack("!HH", ip[ihl:ihl + 4])
    if sp == sport:
        seen.append((dp, ip[ihl + 8:]))
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
n = 0
def send(dp, payload):
    global n
    raw.sendto(struct.pack("!HHHH", sport, dp, 8 + len(payload), 0) + payload, (dst, 0))
    n += 1
for dp, payload in seen:
    send(dp, payload)
    send(dp, payload)
    cut = rng.randrange(1, max(2, len(payload)))
    send(dp, payload[:cut] + rng.randbytes(len(payload) - cut))
    send(dp, payload[:rng.randrange(len(payload) + 1)])
for p in ports:
    for _ in range(200):
        send(int(p), rng.randbytes(rng.randrange(0, 1500)))
print(n)
"""


def shquote(s):
    return "'" + s.replace("'", "'\"'\"'") + "'"


def main():
    if not (wgnet.available() and ovpnnet.available()):
        sys.exit("needs root, /dev/net/tun, wireguard-go, wireguard-tools, dnsmasq and openvpn")
    if subprocess.run("command -v nft", shell=True, stdout=subprocess.DEVNULL).returncode != 0:
        sys.exit("needs nftables")
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
    # Stopped by a signal, it still removes what it made.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    print("soak: %.1f minutes, seed %d (python3 bench/soak.py --seed=%d %s)" % (MINUTES, SEED, SEED, ARGS[0] if ARGS
                                                                               else "60"), flush=True)
    fd, stderr_path = tempfile.mkstemp(prefix="qs-soak-stderr-")
    os.close(fd)
    soak = Soak(stderr_path)
    ok = False
    try:
        soak.setup()
        log("servers and %d proxies defined; running" % len(soak.proxies))
        soak.run()
        soak.finish()
        ok = soak.report()
    finally:
        soak.close()
        with open(stderr_path, errors="replace") as f:
            tail = f.read()[-4000:]
        if tail.strip() and not ok:
            print("--- the engine's standard error (end) ---\n" + tail)
        os.remove(stderr_path)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
