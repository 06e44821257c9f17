"""OpenVPN proxies through the engine executable, against openvpn 2.6 in a
network namespace (root): throughput of one SOCKS5 download and upload side
by side with the native openvpn client plus curl over the kernel's TCP to
the same server, directly and through a relay that adds 10 or 50 ms of round
trip (and 1% loss); the time from a SOCKS5 CONNECT on a sleeping proxy to
the first byte of the answer against the native client's time from start to
"Initialization Sequence Completed"; and the engine's resident memory with
20 always-on OpenVPN tunnels.

    python3 bench/openvpn_bench.py [--throughput] [--rows=direct,10,50,50-loss,wrappers,reneg,tcp,cbc]
                                   [--only=upload|download] [--seconds=60] [MB]

The "wrappers" row (not run by default) compares a tls-auth and a tls-crypt
server: the same transfers, alternating, medians of 5.

The "reneg" row (not run by default) measures what key renegotiations do to
running transfers: against a tls-auth and then a tls-crypt server that
renegotiates every 10 s, a download alone, an upload alone, then both at
once, each at full speed on one connection for --seconds (60 by default),
every byte checked; it prints per direction the median and lowest
one-second rates, the lowest second around each renegotiation, the
renegotiations and reconnects seen, connections lost and bytes corrupted,
and for each direction alone whether no second fell below half the median
with no connection lost.

The "tcp" rows (not run by default) do the same against a server on TCP:
directly, through a TCP relay in this process that holds each direction's
bytes for half of 10 or 50 ms, and at 50 ms with 1% of the segments to and
from the server lost on its veth (nftables, a table of our own). The loss
row is for the record: TCP carried in TCP suffers under loss with either
client. The last column counts the TCP segments resent here / in the
server's namespace, where openvpn's and the web server's (inside the
tunnel) are counted together.

The "cbc" rows (not run by default) are the direct row against a server
whose one data cipher is AES-256-CBC with HMAC-SHA256, the engine and the
native client on the same profile, followed by the AES-256-GCM direct row
for reference.
"""

import hashlib
import json
import os
import queue
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests/support"))
sys.path.insert(0, os.path.join(ROOT, "tests/e2e"))

import ovpnnet  # noqa: E402
from enginehelper import Engine, free_port, socks_connect  # noqa: E402
from proxy_bench import (ARGS, OPTS, ROWS, THROUGHPUT_ONLY, Relay, TcpRelay, UploadFiles, cpu_s, curl,  # noqa: E402
                         rss_kib, udp_errors)
from webserver import BLOCK  # noqa: E402

MB = int(ARGS[0]) if ARGS else 200
DISTANCES = ((10, 0, min(MB, 100)), (50, 0, min(MB, 100)), (50, 0.01, min(MB, 20)))
RELAY_PORT = 1195


HEADER = "%-62s %8s %14s %14s %18s"
ROW = "%-62s %8.1f %14.2f %14.2f %18s"


def tcp_retransmits(ns=None):
    """Segments TCP resent so far in a namespace."""
    cmd = (["ip", "netns", "exec", ns] if ns else []) + ["cat", "/proc/net/snmp"]
    rows = [line.split() for line in subprocess.run(cmd, stdout=subprocess.PIPE, text=True).stdout.splitlines()
            if line.startswith("Tcp:")]
    return int(dict(zip(rows[0][1:], rows[1][1:]))["RetransSegs"])


def transfer_rows(e, port, native, srv, where, size, upload_file, tcp=False):
    """A download and an upload of size MB through the engine's proxy on port
    and through the native client, each pair followed by its ratio. The last
    column: UDP buffer drops at the sender / the receiver, or over TCP the
    segments resent here / by the server's side."""
    web = "http://%s" % srv.tunnel_ip
    ours = ["--socks5-hostname", "127.0.0.1:%d" % port]
    n = size * 1000 * 1000
    for what, url, extra in (("download", web + "/bytes/%d" % n, []),
                             ("upload", web + "/upload", None)):
        if OPTS.get("only", what) != what:
            continue
        extra = extra if extra is not None else ["--data-binary", "@" + upload_file(n)]
        got = {}
        for who, pid, argv in (("ours", e.proc.pid, ours), ("native", native.proc.pid, [])):
            spid = srv.procs["openvpn"].pid
            c0, s0 = cpu_s(pid), cpu_s(spid)
            if tcp:
                here0, srv0 = tcp_retransmits(), tcp_retransmits(srv.ns)
            else:
                here0, srv0 = udp_errors(), udp_errors(srv.ns)
            r, _ = curl([], argv + extra + [url])
            if tcp:
                drops = (tcp_retransmits() - here0, tcp_retransmits(srv.ns) - srv0)
            else:
                here1, srv1 = udp_errors(), udp_errors(srv.ns)
                drops = (here1[1] - here0[1], srv1[0] - srv0[0]) if what == "upload" else \
                    (srv1[1] - srv0[1], here1[0] - here0[0])
            got[who] = r
            print(ROW % (
                "%s %s, %s" % (what, where, "SOCKS5 through the engine" if who == "ours"
                               else "openvpn client + kernel TCP"),
                r, (cpu_s(pid) - c0) / (n / 1e9), (cpu_s(spid) - s0) / (n / 1e9), "%d / %d" % drops))
        print("%-62s %8.2f" % ("%s %s, ratio engine / openvpn" % (what, where), got["ours"] / got["native"]))


class Pair:
    """An engine proxy and a native openvpn client on the same profile of one
    server, for the rows of a server of their own. One native client at a
    time, so the kernel's route to the server's tunnel subnet is its."""

    def __init__(self, e, srv, name):
        self.e, self.srv, self.name = e, srv, name
        self.port = free_port()
        self.native = None
        self.mark = 0

    def use(self, profile):
        """(Re)points both at profile; both carry a request before it returns."""
        self.drop_native()
        self.mark = len(self.srv.log())
        st, _, out = self.e.request("PUT", "/tunnels/" + self.name,
                                    self.srv.spec("127.0.0.1:%d" % self.port, idle=300, profile=profile))
        if st != 200:
            raise RuntimeError("PUT %s: %d %s" % (self.name, st, out))
        self.native = ovpnnet.NativeClient(self.srv, profile=profile).start()
        self.native.wait_ready()
        route = ovpnnet.sh("ip -4 route get " + self.srv.tunnel_ip)
        if "dev %s " % self.native.dev not in route + " ":
            raise RuntimeError("the server's tunnel subnet is routed elsewhere: " + route)
        web = "http://%s/" % self.srv.tunnel_ip
        curl([], ["--socks5-hostname", "127.0.0.1:%d" % self.port, web])
        curl([], [web])
        return self

    def ciphers(self):
        """The data ciphers the server pushed since use(), one per client,
        and what the native client says it uses."""
        pushed = re.findall(r"PUSH_REPLY,.*?,(cipher [^,']+)", self.srv.log()[self.mark:])
        native = re.findall(r"Data Channel: (cipher '[^']*'(?:, auth '[^']*')?)", self.native.log())
        return "server pushed %s; native client: %s" % (
            ", ".join("%d x %s" % (pushed.count(c), c) for c in sorted(set(pushed))) or "no cipher",
            native[-1] if native else "no data channel line")

    def drop_native(self):
        if self.native:
            self.native.close()
            self.native = None

    def close(self):
        self.drop_native()
        self.e.request("DELETE", "/tunnels/" + self.name)


class TcpLoss:
    """Loses a share of the TCP segments to and from a server's port where
    they cross its namespace's end of the veth pair, both ways, in a netdev
    table of our own. Meanwhile both ends of the pair send one segment per
    packet, so that a loss is one segment and not a whole offload batch;
    connections made before take no notice of that."""

    def __init__(self, srv, share):
        self.srv, self.table = srv, "qs_loss_%d" % os.getpid()
        self.devs = [(None, srv.veth), (srv.ns, srv.peer_veth)]
        self.segs = {}
        self.made = False
        try:
            for ns, dev in self.devs:
                self.segs[dev] = self._gso_segs(ns, dev)
                self._ip(ns, "link set dev %s gso_max_segs 1" % dev)
            per = int(round(share * 10000))
            rules = ("table netdev {t} {{\n"
                     "  chain to_server {{ type filter hook ingress device {d} priority 0;\n"
                     "    tcp dport {p} counter\n"
                     "    tcp dport {p} numgen random mod 10000 < {n} counter drop\n"
                     "  }}\n"
                     "  chain from_server {{ type filter hook egress device {d} priority 0;\n"
                     "    tcp sport {p} counter\n"
                     "    tcp sport {p} numgen random mod 10000 < {n} counter drop\n"
                     "  }}\n"
                     "}}\n").format(t=self.table, d=srv.peer_veth, p=srv.port, n=per)
            subprocess.run(["ip", "netns", "exec", srv.ns, "nft", "-f", "-"], input=rules, text=True, check=True)
            self.made = True
        except BaseException:
            self.close()
            raise

    @staticmethod
    def _ip(ns, args):
        return ovpnnet.sh("ip %s%s" % ("-n %s " % ns if ns else "", args))

    def _gso_segs(self, ns, dev):
        return json.loads(self._ip(ns, "-j -d link show dev " + dev))[0]["gso_max_segs"]

    def close(self):
        """Removes the table, restores the pair; returns a line of counters."""
        line = "nothing dropped"
        if self.made:
            out = self.srv.nsh("nft list table netdev " + self.table, check=False) or ""
            c = [int(x) for x in re.findall(r"counter packets (\d+)", out)]
            if len(c) == 4:
                line = ("loss: %d of %d segments to the server dropped, %d of %d from it, between the relay and the "
                        "server (a hop with no delay of its own)" % (c[1], c[0], c[3], c[2]))
            self.srv.nsh("nft delete table netdev " + self.table, check=False)
            self.made = False
        for ns, dev in self.devs:
            if dev in self.segs:
                self._ip(ns, "link set dev %s gso_max_segs %d" % (dev, self.segs.pop(dev)))
        return line


def tcp_rows(e, upload_file):
    """OpenVPN over TCP: the engine against the native client on a TCP
    server, directly and through the TCP delay relay."""
    srv = ovpnnet.OvpnServer(proto="tcp")
    pair = Pair(e, srv, "tcp")
    try:
        print(HEADER % ("path (OpenVPN over TCP)", "MB/s", "CPU s per GB", "server's", "TCP resent segs"))
        pair.use(srv.profile())
        transfer_rows(e, pair.port, pair.native, srv, "TCP direct", MB, upload_file, tcp=True)
        for rtt, loss, size in DISTANCES:
            relay = TcpRelay((srv.server_ip, srv.port), rtt)
            lossy = None
            try:
                if loss:
                    lossy = TcpLoss(srv, loss)
                pair.use(srv.profile(remote="127.0.0.1", port=relay.port))
                if loss:
                    print("    the loss row is for the record only: TCP inside TCP suffers under loss either way")
                transfer_rows(e, pair.port, pair.native, srv, "TCP %d ms%s" % (
                    rtt, ", %g%% loss" % (loss * 100) if loss else ""), size, upload_file, tcp=True)
            finally:
                pair.drop_native()
                print("    " + relay.close())
                if lossy:
                    print("    " + lossy.close())
    finally:
        pair.close()
        srv.close()


def cbc_rows(e, srv, upload_file):
    """The direct link with AES-256-CBC and HMAC-SHA256, then with
    AES-256-GCM (srv) for reference; engine and native client on one
    profile each."""
    cbc = ovpnnet.OvpnServer(ciphers="AES-256-CBC", extra=["auth SHA256"])
    try:
        print(HEADER % ("path (data cipher, direct link)", "MB/s", "CPU s per GB", "server's", "UDP buffer drops"))
        for where, server, profile in (
                ("AES-256-CBC/SHA256", cbc,
                 cbc.profile(auth="SHA256", extra=["data-ciphers AES-256-GCM:AES-256-CBC"])),
                ("AES-256-GCM", srv, srv.profile())):
            pair = Pair(e, server, "cipher")
            try:
                pair.use(profile)
                print("    " + pair.ciphers())
                transfer_rows(e, pair.port, pair.native, server, where, MB, upload_file)
            finally:
                pair.close()
    finally:
        cbc.close()


def wrappers(e, srv, upload_file, runs=5):
    """The same transfers through a tls-auth and a tls-crypt server: only
    control packets differ, so the data rate should too little to see.
    Runs alternate between the two; medians are printed."""
    size = min(MB, 50) * 1000 * 1000
    crypt = ovpnnet.OvpnServer(tls_auth=False, tls_crypt=True)
    try:
        ports = {}
        for name, server in (("tls-auth", srv), ("tls-crypt", crypt)):
            ports[name] = free_port()
            e.request("PUT", "/tunnels/w-" + name, server.spec("127.0.0.1:%d" % ports[name], idle=300))
        webs = {"tls-auth": "http://%s" % srv.tunnel_ip, "tls-crypt": "http://%s" % crypt.tunnel_ip}
        for name in ports:
            curl([], ["--socks5-hostname", "127.0.0.1:%d" % ports[name], webs[name] + "/"])
        print("control-packet wrapper, %d MB per transfer, median of %d alternating runs" % (size // 1000000, runs))
        for what in ("download", "upload"):
            rates = {"tls-auth": [], "tls-crypt": []}
            for _ in range(runs):
                for name in rates:
                    url = webs[name] + ("/bytes/%d" % size if what == "download" else "/upload")
                    extra = [] if what == "download" else ["--data-binary", "@" + upload_file(size)]
                    r, _ = curl([], ["--socks5-hostname", "127.0.0.1:%d" % ports[name]] + extra + [url])
                    rates[name].append(r)
            for name in rates:
                print("%-62s %8.1f MB/s (runs %s)" % ("%s %s" % (what, name), statistics.median(rates[name]),
                                                        " ".join("%.0f" % r for r in rates[name])))
            print("%-62s %8.2f" % ("%s ratio tls-crypt / tls-auth" % what,
                                   statistics.median(rates["tls-crypt"]) / statistics.median(rates["tls-auth"])))
        for name in ports:
            e.request("DELETE", "/tunnels/w-" + name)
    finally:
        crypt.close()


class Flow:
    """One direction of the renegotiation row: bytes per whole second from
    t0, connections lost, bytes corrupted."""

    def __init__(self, t0, seconds):
        self.t0, self.seconds = t0, seconds
        self.bins = [0] * seconds
        self.lost = self.corrupted = 0
        self.errors = []

    def count(self, n):
        i = int(time.monotonic() - self.t0)
        if 0 <= i < self.seconds:
            self.bins[i] += n

    def over(self):
        return time.monotonic() >= self.t0 + self.seconds

    def run(self, once):
        # A lost connection is counted and replaced, so the rest of the
        # window is still measured.
        while not self.over():
            try:
                once()
            except (OSError, ValueError) as err:
                if self.over():
                    return
                self.lost += 1
                self.errors.append("%.1f s: %s" % (time.monotonic() - self.t0, err))
                time.sleep(0.1)  # a proxy refusing at once would otherwise be hammered


def _open(port, host):
    s, rep = socks_connect(port, host=host, dport=80, timeout=20)
    if rep != 0:
        s.close()
        raise OSError("SOCKS5 reply %r" % rep)
    return s


def _head(s, buf=b""):
    """Reads an HTTP answer's head; returns (status line, Content-Length,
    the bytes after the head)."""
    while b"\r\n\r\n" not in buf:
        d = s.recv(1 << 16)
        if not d:
            raise OSError("connection ended")
        buf += d
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = [int(x.split(":", 1)[1]) for x in lines if x.lower().startswith("content-length:")]
    return lines[0], (length[0] if length else 0), rest


def download(flow, port, host):
    s = _open(port, host)
    try:
        s.sendall(b"GET /bytes/%d HTTP/1.1\r\nHost: x\r\n\r\n" % 10 ** 13)
        line, _, data = _head(s)
        if " 200 " not in line:
            raise ValueError(line)
        # The pattern repeats every len(BLOCK) bytes: any offset of it plus
        # one receive fits in this.
        pat = BLOCK * ((1 << 18) // len(BLOCK) + 2)
        pos = 0
        while not flow.over():
            if not data:
                data = s.recv(1 << 18)
                if not data:
                    raise OSError("connection ended")
            off = pos % len(BLOCK)
            want = pat[off:off + len(data)]
            if data != want:
                flow.corrupted += sum(a != b for a, b in zip(data, want))
            pos += len(data)
            flow.count(len(data))
            data = b""
    finally:
        s.close()


def upload(flow, port, host, body, answer):
    s = _open(port, host)
    try:
        # A small send buffer keeps what is counted close to what went into
        # the tunnel, so a stall shows in its second.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 18)
        head = b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body)
        view = memoryview(body)
        while not flow.over():
            s.sendall(head)
            i = 0
            while i < len(body):
                if flow.over():
                    return
                n = s.send(view[i:i + (1 << 18)])
                flow.count(n)
                i += n
            line, length, got = _head(s)
            while len(got) < length:
                d = s.recv(length - len(got))
                if not d:
                    raise OSError("connection ended")
                got += d
            if " 200 " not in line:
                raise ValueError(line)
            if got.strip() != answer:
                flow.corrupted += len(body)
    finally:
        s.close()


def reneg(e, seconds):
    """Transfers on one connection each through servers that renegotiate
    keys every 10 s: a download alone, an upload alone, then both at once;
    per-second rates around each renegotiation."""
    body = os.urandom(16 << 20)
    answer = b"%d %s" % (len(body), hashlib.sha256(body).hexdigest().encode())
    print("key renegotiation: %d s per transfer, server reneg-sec 10 (MB/s per whole second, MB = 1e6 bytes)"
          % seconds)
    for name, kw in (("tls-auth", {}), ("tls-crypt", {"tls_auth": False, "tls_crypt": True})):
        for mode in (("download",), ("upload",), ("download", "upload")):
            reneg_run(e, seconds, name, kw, mode, body, answer)


def reneg_run(e, seconds, name, kw, mode, body, answer):
    # Both at once is shown, not judged: a saturated server serves the
    # download first (see the README).
    judged = len(mode) == 1
    label = "%s, %s" % (name, " and ".join(mode) + (" at once" if not judged else " alone"))
    srv = ovpnnet.OvpnServer(reneg_sec=10, **kw)
    pid = "r-%s-%s" % (name, "-".join(mode))
    try:
        port = free_port()
        st, _, out = e.request("PUT", "/tunnels/" + pid, srv.spec("127.0.0.1:%d" % port, idle=0))
        if st != 200:
            raise RuntimeError("PUT %s: %d %s" % (pid, st, out))
        reconnects0 = json.loads(e.request("GET", "/tunnels/" + pid)[2])["reconnects"]
        seen, stop = [], threading.Event()

        def read_events():
            while not stop.is_set():
                try:
                    seen.append((time.monotonic(), e.next_event(timeout=0.2)))
                except queue.Empty:
                    pass
                except EOFError:
                    return

        reader = threading.Thread(target=read_events, daemon=True)
        reader.start()
        # A second to get both going before anything is counted.
        t0 = time.monotonic() + 1
        flows = {what: Flow(t0, seconds) for what in mode}
        start = {"download": lambda f: lambda: download(f, port, srv.tunnel_ip),
                 "upload": lambda f: lambda: upload(f, port, srv.tunnel_ip, body, answer)}
        workers = [threading.Thread(target=f.run, args=(start[what](f),)) for what, f in flows.items()]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        stop.set()
        reader.join()
        reconnects = json.loads(e.request("GET", "/tunnels/" + pid)[2])["reconnects"] - reconnects0
        logs = [(t - t0, ev["msg"]) for t, ev in seen
                if ev["event"] == "log" and ev.get("id") == pid and 0 <= t - t0 < seconds]
        switches = [(t, int(m.group(1))) for t, msg in logs
                    for m in [re.search(r"renegotiated key \d+ in (\d+) ms", msg)] if m]
        # What would explain a lost connection or a reconnect.
        others = [(t, msg) for t, msg in logs if any(w in msg for w in ("tunnel ended", "reconnect", "fail"))]

        print("%s: renegotiations at %s s, taking %s ms" % (
            label, " ".join("%.1f" % t for t, _ in switches) or "-",
            " ".join("%d" % ms for _, ms in switches) or "-"))
        for t, msg in others[:8]:
            print("    %.1f s: %s" % (t, msg))
        ok = True
        for what, f in flows.items():
            rates = [b / 1e6 for b in f.bins]
            med = statistics.median(rates)
            low = min(range(seconds), key=lambda i: rates[i])
            near = [min(rates[i] for i in range(seconds) if i + 1 > t - 1 and i < t + 1) for t, _ in switches]
            ok = ok and med > 0 and min(rates) >= med / 2 and f.lost == 0
            print("%-62s %8.2f MB/s" % ("%s %s, median second" % (what, name), med))
            print("%-62s %8.2f MB/s (second %d, %.2f of the median)" % (
                "%s %s, lowest second" % (what, name), rates[low], low, rates[low] / med if med else 0))
            print("%-62s %8s MB/s" % ("%s %s, lowest second within 1 s of each switch" % (what, name),
                                      " ".join("%.2f" % r for r in near) or "-"))
            print("%-62s %8s" % ("%s %s, renegotiations / reconnects / lost / corrupted" % (what, name),
                                 "%d / %d / %d / %d" % (len(switches), reconnects, f.lost, f.corrupted)))
            for err in f.errors[:5]:
                print("    lost at " + err)
        if judged:
            print("%-62s %8s" % ("%s goal: no second below half the median, none lost" % label,
                                 "PASS" if ok else "FAIL"))
        e.request("DELETE", "/tunnels/" + pid)
    finally:
        srv.close()


def main():
    if not ovpnnet.available():
        sys.exit("needs root, /dev/net/tun, openvpn and dnsmasq")
    srv = ovpnnet.OvpnServer()
    upload_file = UploadFiles("qs-obench")
    native = None
    e = None

    def start_native(port=None):
        c = ovpnnet.NativeClient(srv, profile=srv.profile(port=port)).start()
        t0 = time.perf_counter()
        c.wait_ready()
        return c, (time.perf_counter() - t0) * 1000

    try:
        e = Engine()
        port = free_port()
        spec = lambda **kw: srv.spec("127.0.0.1:%d" % port, idle=300, **kw)  # noqa: E731
        e.request("PUT", "/tunnels/bench", spec())
        ours = ["--socks5-hostname", "127.0.0.1:%d" % port]
        web = "http://%s" % srv.tunnel_ip
        native, _ = start_native()
        curl([], ours + [web + "/"])  # bring the tunnel up
        curl([], [web + "/"])

        print("OpenVPN proxy benchmark: curl, one TCP connection (MB = 1e6 bytes); distance rows go through a "
              "delay relay")
        print(HEADER % ("path", "MB/s", "CPU s per GB", "server's", "UDP buffer drops"))

        def rows(where, size):
            transfer_rows(e, port, native, srv, where, size, upload_file)

        if "direct" in ROWS:
            rows("direct", MB)
        for rtt, loss, size in DISTANCES:
            if "%d%s" % (rtt, "-loss" if loss else "") not in ROWS:
                continue
            relay = Relay(srv.ns, "0.0.0.0:%d" % RELAY_PORT, "%s:%d" % (srv.server_ip, srv.port), rtt, loss)
            try:
                native.close()
                native, _ = start_native(RELAY_PORT)
                e.request("PUT", "/tunnels/bench", spec(port=RELAY_PORT))
                curl([], ours + [web + "/"])
                rows("%d ms%s" % (rtt, ", %g%% loss" % (loss * 100) if loss else ""), size)
            finally:
                print("    " + relay.close())
        if "tcp" in ROWS or "cbc" in ROWS:
            # Their own native clients route the tunnel subnets from now on.
            native.close()
            native = None
        if "tcp" in ROWS:
            tcp_rows(e, upload_file)
        if "cbc" in ROWS:
            cbc_rows(e, srv, upload_file)
        if "wrappers" in ROWS:
            wrappers(e, srv, upload_file)
        if "reneg" in ROWS:
            reneg(e, int(OPTS.get("seconds", 60)))
        if THROUGHPUT_ONLY:
            return
        e.request("PUT", "/tunnels/bench", spec())
        if native:
            native.close()
            native = None

        # Start-up: the native client from its start to "Initialization
        # Sequence Completed", against a sleeping proxy from CONNECT to the
        # first byte of an answer fetched through it.
        natives = []
        for _ in range(7):
            c, ms = start_native()
            natives.append(ms)
            c.close()

        def first_byte_ms():
            e.request("POST", "/tunnels/bench/sleep")
            t0 = time.perf_counter()
            s, _ = socks_connect(port, host=srv.tunnel_ip, dport=80)
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            s.recv(1)
            took = (time.perf_counter() - t0) * 1000
            s.close()
            return took

        ourt = sorted(first_byte_ms() for _ in range(7))
        natives.sort()
        print("%-62s %8.1f ms (median of 7; min %.1f, max %.1f)" %
              ("sleeping proxy: CONNECT to first byte", statistics.median(ourt), ourt[0], ourt[-1]))
        print("%-62s %8.1f ms (median of 7; min %.1f, max %.1f)" %
              ("native client: start to Initialization Sequence Completed", statistics.median(natives),
               natives[0], natives[-1]))
        print("%-62s %8.2f" % ("start-up ratio engine / openvpn", statistics.median(ourt) / statistics.median(natives)))
        e.request("DELETE", "/tunnels/bench")
        e.stop()

        # Memory: 20 always-on OpenVPN tunnels up in a fresh engine, nothing relayed.
        e = Engine()
        time.sleep(0.3)
        before = rss_kib(e.proc.pid)
        for i in range(20):
            e.request("PUT", "/tunnels/on%d" % i, srv.spec("127.0.0.1:0", idle=0))
        states = [json.loads(e.request("GET", "/tunnels/on%d" % i)[2]) for i in range(20)]
        up = [st["state"] for st in states].count("up")
        for st in states:
            if st["state"] != "up":
                print("    %s: %s %s %s" % (st["id"], st["state"], st.get("code", ""), st.get("error", "")))
        time.sleep(1)
        after = rss_kib(e.proc.pid)
        print("%-62s %8d KiB (%d KiB before, %.0f KiB per tunnel; %d up)" %
              ("resident memory, 20 always-on OpenVPN tunnels", after, before, (after - before) / 20, up))
        c0 = cpu_s(e.proc.pid)
        time.sleep(10)
        print("%-62s %8.2f %% of a core (10 s)" % ("idle engine, 20 always-on OpenVPN tunnels: CPU",
                                                  (cpu_s(e.proc.pid) - c0) * 10))
        for i in range(20):
            e.request("DELETE", "/tunnels/on%d" % i)
        after_delete = rss_kib(e.proc.pid)
        print("%-62s %8d KiB" % ("resident memory after deleting them", after_delete))
    finally:
        if e:
            e.stop()
        if native:
            native.close()
        upload_file.close()
        srv.close()


if __name__ == "__main__":
    main()
