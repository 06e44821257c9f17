"""WireGuard proxies through the engine executable, against wireguard-go in
network namespaces (root): throughput of one SOCKS5 download and upload side
by side with a wireguard-go client plus curl over the kernel's TCP to the
same server, directly and again through a relay that adds 10 or 50 ms of
round trip (and 1% loss), with the UDP buffer losses at both ends; the time from a SOCKS5 CONNECT on a sleeping proxy to the first
byte of the answer, and the engine's resident memory with 200 idle proxies
with 20 always-on tunnels up and with 1,000 relayed connections open, and its
CPU use while idle.

    python3 bench/proxy_bench.py [--throughput] [MB per transfer, default 200]

--throughput: the throughput rows alone.
--rows=direct,10,50,50-loss and --only=upload|download pick throughput rows
(for working on one of them).
"""

import collections
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests/support"))
sys.path.insert(0, os.path.join(ROOT, "tests/e2e"))

import wgnet  # noqa: E402
from procstat import cpu_s, rss_kib  # noqa: E402,F401 (also used by importers)
from enginehelper import Engine, free_port, socks_connect  # noqa: E402

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
THROUGHPUT_ONLY = "--throughput" in sys.argv
OPTS = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
ROWS = OPTS.get("rows", "direct,10,50,50-loss").split(",")
MB = int(ARGS[0]) if ARGS else 200
N = MB * 1000 * 1000
RELAY = os.environ.get("QS_DELAY_RELAY", os.path.join(ROOT, "build/tests/qs_delay_relay"))
# Round trip (ms), loss, MB per transfer: long enough to leave slow start behind.
DISTANCES = ((10, 0, min(MB, 100)), (50, 0, min(MB, 100)), (50, 0.01, min(MB, 20)))


def curl(prefix, args):
    t0 = time.time()
    out = subprocess.run(prefix + ["curl", "-sS", "--max-time", "300", "-o", "/dev/null", "-w",
                                   "%{size_download} %{size_upload}"] + args,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    took = time.time() - t0
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    down, up = (float(x) for x in out.stdout.split())
    return max(down, up) / took / 1e6, took


def udp_errors(ns=None):
    """(receive-buffer errors, send-buffer errors) of UDP in a namespace."""
    cmd = (["ip", "netns", "exec", ns] if ns else []) + ["cat", "/proc/net/snmp"]
    rows = [line.split() for line in subprocess.run(cmd, stdout=subprocess.PIPE, text=True).stdout.splitlines()
            if line.startswith("Udp:")]
    named = dict(zip(rows[0][1:], (int(x) for x in rows[1][1:])))
    return named["RcvbufErrors"], named["SndbufErrors"]


class Relay:
    """The delay relay in a server's namespace, in front of its UDP port."""

    def __init__(self, ns, listen, target, rtt_ms, loss):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, RELAY, listen, target,
                                      str(rtt_ms / 2), str(loss)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()  # it listens once it says so
        if not line.startswith("ready"):
            raise RuntimeError("delay relay did not start: " + self.proc.stderr.read())

    def close(self):
        self.proc.terminate()
        return self.proc.communicate(timeout=10)[1].strip()


class TcpRelay:
    """A delay relay for TCP, run in this process: each connection to it gets
    one of its own to target, and every byte either side sends is written
    on to the other side half the round trip after it arrived. Nothing is
    lost here; what a side does not take in time waits in the relay, up to
    cap bytes per direction, and then in the sending side's socket. It
    listens once constructed; port is where."""

    def __init__(self, target, rtt_ms, listen=("127.0.0.1", 0), cap=64 << 20):
        self.target, self.delay, self.cap = target, rtt_ms / 2000.0, cap
        self.lock = threading.Lock()
        self.socks, self.threads = [], []
        self.conns, self.moved, self.late, self.most_held = 0, [0, 0], [], 0
        self.closing = False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(listen)
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self._thread(self._accept)

    def _thread(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        with self.lock:
            self.threads.append(t)
        t.start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return  # closed
            try:
                server = socket.create_connection(self.target, timeout=10)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            with self.lock:
                if self.closing:
                    client.close()
                    server.close()
                    return
                self.socks += [client, server]
                self.conns += 1
            for s in (client, server):
                # What is due goes out at once, not after the previous
                # segment's acknowledgement.
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._thread(self._pipe, client, server, 0)
            self._thread(self._pipe, server, client, 1)

    def _pipe(self, src, dst, way):
        # This thread reads and stamps; a writer releases what is due.
        q, cond = collections.deque(), threading.Condition()
        state = {"held": 0, "dead": False}

        def kill():
            with cond:
                state["dead"] = True
                cond.notify_all()
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        def write():
            try:
                while True:
                    with cond:
                        while not q and not state["dead"]:
                            cond.wait()
                        if state["dead"]:
                            return
                        due = q[0][0]
                    wait = due - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                    now = time.monotonic()
                    if wait > 0:
                        # How late the timer fires; a writer behind a slow
                        # reader is late for another reason, counted in
                        # most_held.
                        self.late.append(now - due)
                    out, eof = [], False
                    with cond:
                        while q and q[0][0] <= now:
                            data = q.popleft()[1]
                            if not data:
                                eof = True
                                break
                            out.append(data)
                        n = sum(len(d) for d in out)
                        state["held"] -= n
                        cond.notify_all()
                    if out:
                        dst.sendall(b"".join(out))
                        self.moved[way] += n
                    if eof:
                        dst.shutdown(socket.SHUT_WR)
                        return
            except OSError:
                kill()

        self._thread(write)
        try:
            while True:
                data = src.recv(1 << 18)
                t = time.monotonic()
                with cond:
                    while state["held"] > self.cap and not state["dead"]:
                        cond.wait()
                    if state["dead"]:
                        return
                    q.append((t + self.delay, data))
                    state["held"] += len(data)
                    self.most_held = max(self.most_held, state["held"])
                    cond.notify_all()
                if not data:
                    return
        except OSError:
            kill()

    def close(self):
        """Ends every connection; returns a line of counters."""
        with self.lock:
            self.closing = True
            socks = list(self.socks)
        for s in [self.sock] + socks:
            try:
                s.shutdown(socket.SHUT_RDWR)  # wakes a blocked accept or recv
            except OSError:
                pass
        with self.lock:
            threads = list(self.threads)
        for t in threads:
            t.join(5)
        for s in [self.sock] + socks:
            s.close()
        late = sorted(self.late) or [0.0]
        return ("tcp relay: %d connections; forwarded %.1f MB to the target, %.1f MB back; held %.1f ms each way, "
                "timer late by %.2f ms at the median, %.2f ms at the 99th percentile; at most %.1f MB held" % (
                    self.conns, self.moved[0] / 1e6, self.moved[1] / 1e6, self.delay * 1000,
                    late[len(late) // 2] * 1000, late[int(len(late) * 0.99)] * 1000, self.most_held / 1e6))


class UploadFiles:
    """Random files to upload, one per size, written on first use in /dev/shm
    and removed by close()."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.paths = {}

    def __call__(self, n):
        if n not in self.paths:
            self.paths[n] = "/dev/shm/%s-%d-%d" % (self.prefix, os.getpid(), n)
            with open(self.paths[n], "wb") as f:
                block = os.urandom(1 << 20)
                for _ in range(n // len(block)):
                    f.write(block)
                f.write(block[:n % len(block)])
        return self.paths[n]

    def close(self):
        for path in self.paths.values():
            os.remove(path)
        self.paths.clear()


def main():
    if not wgnet.available():
        sys.exit("needs root, /dev/net/tun, wireguard-go, wireguard-tools and dnsmasq")
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
    srv = wgnet.WgServer(clients=22)  # 0: the engine's proxy, 1: the wireguard-go client, 2..21: many tunnels
    client_ns, cv = "qs-e%dc" % os.getpid(), "qsec%d" % os.getpid()
    client_pid = None
    upload_file = UploadFiles("qs-bench")

    e = None
    try:
        # The wireguard-go client in a namespace of its own, linked to the server's.
        wgnet.sh("ip netns add " + client_ns)
        wgnet.sh("ip link add %sa type veth peer name %sb" % (cv, cv))
        wgnet.sh("ip link set %sa netns %s && ip link set %sb netns %s" % (cv, client_ns, cv, srv.ns))
        wgnet.sh("ip -n %s addr add 10.94.0.2/24 dev %sa && ip -n %s link set %sa up && ip -n %s link set lo up"
                 % (client_ns, cv, client_ns, cv, client_ns))
        srv.nsh("ip addr add 10.94.0.1/24 dev %sb && ip link set %sb up" % (cv, cv))
        wgc = "qsecw%d" % (os.getpid() % 100000)
        p = subprocess.Popen(["ip", "netns", "exec", client_ns, "wireguard-go", "-f", wgc],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        client_pid = p.pid
        key = "/dev/shm/qs-bench-key-%d" % os.getpid()
        with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(srv.clients[1][0] + "\n")
        try:
            wgnet.wait_wireguard_go(wgc, p)
            subprocess.run(["ip", "netns", "exec", client_ns, "wg", "set", wgc, "private-key", key, "peer",
                            srv.server_pub, "endpoint", "10.94.0.1:51820", "allowed-ips", "10.0.0.0/24"], check=True)
        finally:
            os.remove(key)
        wgnet.sh("ip -n %s addr add 10.0.0.3/24 dev %s && ip -n %s link set %s up" % (client_ns, wgc, client_ns, wgc))

        e = Engine()
        port = free_port()
        e.request("PUT", "/tunnels/bench", srv.spec("127.0.0.1:%d" % port, idle=300))
        ours = ["--socks5-hostname", "127.0.0.1:%d" % port]
        native = ["ip", "netns", "exec", client_ns]
        curl([], ours + ["http://10.0.0.1/"])  # bring the tunnel up
        curl(native, ["http://10.0.0.1/"])

        print("proxy benchmark: curl, one TCP connection (MB = 1e6 bytes); distance rows go through a delay relay")
        print("%-58s %8s %14s %18s" % ("path", "MB/s", "CPU s per GB", "UDP buffer drops"))

        def set_endpoint(endpoint):
            e.request("PUT", "/tunnels/bench", srv.spec("127.0.0.1:%d" % port, idle=300, endpoint=endpoint))
            subprocess.run(native + ["wg", "set", wgc, "peer", srv.server_pub, "endpoint",
                                     endpoint.replace(srv.server_ip, "10.94.0.1")], check=True)
            curl([], ours + ["http://10.0.0.1/"])  # both tunnels up before timing
            curl(native, ["http://10.0.0.1/"])

        def rows(where, size):
            n = size * 1000 * 1000
            for what, url, extra in (("download", "http://10.0.0.1/bytes/%d" % n, []),
                                     ("upload", "http://10.0.0.1/upload", None)):
                if OPTS.get("only", what) != what:
                    continue
                extra = extra if extra is not None else ["--data-binary", "@" + upload_file(n)]
                got = {}
                for who, pid, prefix, argv, ns in (("ours", e.proc.pid, [], ours, None),
                                                   ("native", client_pid, native, [], client_ns)):
                    c0, here0, srv0 = cpu_s(pid), udp_errors(ns), udp_errors(srv.ns)
                    r, _ = curl(prefix, argv + extra + [url])
                    here1, srv1 = udp_errors(ns), udp_errors(srv.ns)
                    # Where a burst is lost: the sender's send buffer, the receiver's receive buffer.
                    drops = (here1[1] - here0[1], srv1[0] - srv0[0]) if what == "upload" else \
                        (srv1[1] - srv0[1], here1[0] - here0[0])
                    got[who] = r
                    print("%-58s %8.1f %14.2f %18s" % (
                        "%s %s, %s" % (what, where, "SOCKS5 through the engine" if who == "ours"
                                       else "wireguard-go client + kernel TCP"),
                        r, (cpu_s(pid) - c0) / (n / 1e9), "%d / %d" % drops))
                print("%-58s %8.2f" % ("%s %s, ratio engine / wireguard-go" % (what, where),
                                       got["ours"] / got["native"]))

        if "direct" in ROWS:
            rows("direct", MB)
        for rtt, loss, size in DISTANCES:
            if "%d%s" % (rtt, "-loss" if loss else "") not in ROWS:
                continue
            relay = Relay(srv.ns, "0.0.0.0:51821", "127.0.0.1:51820", rtt, loss)
            try:
                set_endpoint("%s:51821" % srv.server_ip)
                rows("%d ms%s" % (rtt, ", %g%% loss" % (loss * 100) if loss else ""), size)
            finally:
                print("    " + relay.close())
        set_endpoint(srv.endpoint)
        if THROUGHPUT_ONLY:
            return

        # CONNECT to the first byte of the answer, on a sleeping proxy and on
        # one whose tunnel is up.
        def first_byte_ms(asleep):
            if asleep:
                e.request("POST", "/tunnels/bench/sleep")
                # wireguard-go ignores a peer's initiations that follow each
                # other within 20 ms; a real sleep lasts longer than that.
                time.sleep(0.1)
            t0 = time.perf_counter()
            s, _ = socks_connect(port, host="10.0.0.1", dport=80)
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            s.recv(1)
            took = (time.perf_counter() - t0) * 1000
            s.close()
            return took

        for asleep, what in ((True, "sleeping proxy"), (False, "tunnel up")):
            times = sorted(first_byte_ms(asleep) for _ in range(15))
            print("%-52s %8.1f ms (median of 15; min %.1f, max %.1f)" %
                  (what + ": CONNECT to first byte", statistics.median(times), times[0], times[-1]))
        # An always-on tunnel with nothing to carry: what the engine costs idle.
        e.request("PUT", "/tunnels/bench", srv.spec("127.0.0.1:%d" % port, idle=0, keepalive=25))
        time.sleep(1)
        c0 = cpu_s(e.proc.pid)
        time.sleep(10)
        print("%-52s %8.2f %% of a core (10 s)" % ("idle engine, one always-on tunnel: CPU", (cpu_s(e.proc.pid) - c0) * 10))
        e.request("DELETE", "/tunnels/bench")
        e.stop()

        # Memory: 200 defined idle proxies.
        e = Engine()
        time.sleep(0.3)
        base = rss_kib(e.proc.pid)
        for i in range(200):
            e.request("PUT", "/tunnels/idle%d" % i, srv.spec("127.0.0.1:0", idle=300))
        time.sleep(0.3)
        idle = rss_kib(e.proc.pid)
        print("%-52s %8d KiB (%d KiB at start, %.1f KiB per proxy)" %
              ("resident memory, 200 idle proxies", idle, base, (idle - base) / 200))
        for i in range(200):
            e.request("DELETE", "/tunnels/idle%d" % i)

        # Memory: 20 always-on tunnels up (each its own key), nothing relayed.
        before = rss_kib(e.proc.pid)
        for i in range(20):
            e.request("PUT", "/tunnels/on%d" % i, srv.spec("127.0.0.1:0", idle=0, client=2 + i))
        time.sleep(1)
        up = [json.loads(e.request("GET", "/tunnels/on%d" % i)[2])["state"] for i in range(20)].count("up")
        after = rss_kib(e.proc.pid)
        print("%-52s %8d KiB (%d KiB before, %.0f KiB per tunnel; %d up)" %
              ("resident memory, 20 always-on tunnels", after, before, (after - before) / 20, up))
        for i in range(20):
            e.request("DELETE", "/tunnels/on%d" % i)

        # Memory: 1,000 relayed connections open through one tunnel.
        srv.start("hold", ["python3", os.path.join(ROOT, "tests/support/tcp_peer.py"), "hold", "10.0.0.1", "9"])
        time.sleep(0.5)
        port = free_port()
        e.request("PUT", "/tunnels/many", srv.spec("127.0.0.1:%d" % port, idle=300))
        socks_connect(port, host="10.0.0.1", dport=9)[0].close()
        time.sleep(0.3)
        before = rss_kib(e.proc.pid)
        conns = []
        for _ in range(1000):
            s, rep = socks_connect(port, host="10.0.0.1", dport=9)
            if rep != 0:
                raise RuntimeError("connection refused: reply %r" % rep)
            conns.append(s)
        time.sleep(0.5)
        st = json.loads(e.request("GET", "/tunnels/many")[2])
        after = rss_kib(e.proc.pid)
        print("%-52s %8d KiB (%d KiB with the tunnel up, %.1f KiB per connection; conns %d)" %
              ("resident memory, 1,000 relayed connections", after, before, (after - before) / 1000, st["conns"]))
        for s in conns:
            s.close()
    finally:
        if e:
            e.stop()
        if client_pid:
            subprocess.run(["kill", str(client_pid)])
        subprocess.run(["ip", "netns", "del", client_ns], stderr=subprocess.DEVNULL)
        try:
            os.remove("/var/run/wireguard/%s.sock" % ("qsecw%d" % (os.getpid() % 100000)))
        except FileNotFoundError:
            pass
        upload_file.close()
        srv.close()


if __name__ == "__main__":
    main()
