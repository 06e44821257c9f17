"""Load: the engine executable with many proxies and connections (root).

    python3 bench/load_bench.py [--proxies=200] [--conns=1000] [--seconds=20]

Against one wireguard-go server in a network namespace, with a TCP echo
server inside its tunnel:
- 200 proxies, each with its own key, and 1,000 SOCKS5 connections spread
  across them, all open at once, each sending 1 KiB a second and reading
  the echo: the engine's resident memory and CPU, the echoes' round trip
  and the API's answer time (GET /tunnels and GET /tunnels/ID) meanwhile;
- the most SOCKS5 connections per second one proxy accepts and relays
  through its tunnel: clients in parallel, each opening a connection to the
  echo server, exchanging one line and closing it, for the whole period.
"""

import json
import os
import resource
import selectors
import socket
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests/support"))
sys.path.insert(0, os.path.join(ROOT, "tests/e2e"))

import wgnet  # noqa: E402
from enginehelper import Engine, free_port, recv_exact, socks_connect  # noqa: E402
from procstat import cpu_s, rss_kib  # noqa: E402

OPTS = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--") and "=" in a)
PROXIES = int(OPTS.get("proxies", "200"))
CONNS = int(OPTS.get("conns", "1000"))
SECONDS = float(OPTS.get("seconds", "20"))
ECHO_PORT = 7


def pct(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))] if s else float("nan")


def api_sampler(e, ids, stop, out):
    i = 0
    while not stop.wait(0.1):
        path = "/tunnels" if i % 2 == 0 else "/tunnels/" + ids[i % len(ids)]
        t = time.perf_counter()
        st, _, _ = e.request("GET", path)
        if st == 200:
            out.append((time.perf_counter() - t) * 1000)
        i += 1


def distinct_ports(n):
    """n free ports, none twice (free_port() alone may repeat one)."""
    held = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        held.append(s)
    ports = [s.getsockname()[1] for s in held]
    for s in held:
        s.close()
    return ports


def many(e, srv):
    ports = distinct_ports(PROXIES)
    t0 = time.perf_counter()
    for i, port in enumerate(ports):
        st, _, body = e.request("PUT", "/tunnels/p%d" % i, srv.spec("127.0.0.1:%d" % port, idle=300, client=i))
        if st not in (200, 201):
            raise RuntimeError("PUT p%d: %d %s" % (i, st, body[:200]))
    defined = time.perf_counter() - t0
    idle_rss = rss_kib(e.proc.pid)
    # Open the connections, one proxy after another (each wakes its tunnel).
    conns = []
    t0 = time.perf_counter()
    for k in range(CONNS):
        s, rep = socks_connect(ports[k % PROXIES], host="10.0.0.1", dport=ECHO_PORT)
        if rep != 0:
            raise RuntimeError("connection %d refused: reply %r" % (k, rep))
        s.setblocking(False)
        conns.append(s)
    opened = time.perf_counter() - t0
    print("%-58s %8.2f s (%d proxies defined in %.2f s)" % ("%d connections opened" % CONNS, opened, PROXIES,
                                                             defined))

    # Each connection sends 1 KiB a second, spread over the second, and
    # reads its echo back.
    sel = selectors.DefaultSelector()
    line = os.urandom(1024)
    state = {}
    for i, s in enumerate(conns):
        state[s] = {"due": time.perf_counter() + i / CONNS, "sent_at": None, "got": 0}
        sel.register(s, selectors.EVENT_READ)
    rtts, api_ms, lost = [], [], 0
    stop = threading.Event()
    sampler = threading.Thread(target=api_sampler, args=(e, ["p%d" % i for i in range(PROXIES)], stop, api_ms))
    sampler.start()
    c0, w0 = cpu_s(e.proc.pid), time.perf_counter()
    end = w0 + SECONDS
    peak = 0
    while time.perf_counter() < end:
        now = time.perf_counter()
        for s, st in state.items():
            if st["sent_at"] is None and now >= st["due"]:
                try:
                    s.send(line)
                    st["sent_at"], st["got"] = now, 0
                except BlockingIOError:
                    pass
        for key, _ in sel.select(timeout=0.01):
            s = key.fileobj
            st = state[s]
            try:
                d = s.recv(65536)
            except (BlockingIOError, ConnectionResetError):
                continue
            if not d:
                sel.unregister(s)
                lost += 1
                continue
            st["got"] += len(d)
            if st["sent_at"] is not None and st["got"] >= len(line):
                t = time.perf_counter()
                rtts.append((t - st["sent_at"]) * 1000)
                st["due"], st["sent_at"] = st["sent_at"] + 1.0, None
        peak = max(peak, rss_kib(e.proc.pid)) if int(now * 10) % 10 == 0 else peak
    cpu = (cpu_s(e.proc.pid) - c0) / (time.perf_counter() - w0) * 100
    stop.set()
    sampler.join()
    busy_rss = rss_kib(e.proc.pid)
    ups = [s["state"] for s in json.loads(e.request("GET", "/tunnels")[2])].count("up")
    print("%-58s %8d KiB (%d KiB with the proxies defined and asleep)" % (
        "resident memory, %d connections over %d tunnels" % (CONNS, ups), max(busy_rss, peak), idle_rss))
    print("%-58s %8.1f %% of a core" % ("engine CPU, each connection 1 KiB/s each way", cpu))
    print("%-58s %8.1f ms median, %.1f ms p99 (%d echoes, %d connections lost)" % (
        "echo round trip", statistics.median(rtts), pct(rtts, 0.99), len(rtts), lost))
    print("%-58s %8.1f ms median, %.1f ms p99 (%d requests)" % (
        "API answer time meanwhile (list of %d, and one proxy)" % PROXIES, statistics.median(api_ms),
        pct(api_ms, 0.99), len(api_ms)))
    for s in conns:
        s.close()
    for i in range(PROXIES):
        e.request("DELETE", "/tunnels/p%d" % i)


def rate(e, srv):
    port = free_port()
    e.request("PUT", "/tunnels/rate", srv.spec("127.0.0.1:%d" % port, idle=300, client=0))
    s, rep = socks_connect(port, host="10.0.0.1", dport=ECHO_PORT)  # the tunnel up first
    s.close()
    stop = threading.Event()
    counts, errors = [], []

    def client():
        n = 0
        while not stop.is_set():
            try:
                s, rep = socks_connect(port, host="10.0.0.1", dport=ECHO_PORT, timeout=10)
                if rep == 0:
                    s.sendall(b"ping\n")
                    if recv_exact(s, 5) == b"ping\n":
                        n += 1
                    else:
                        errors.append("no echo")
                else:
                    errors.append("reply %r" % rep)
                s.close()
            except OSError as ex:
                errors.append(type(ex).__name__)
        counts.append(n)

    for clients in (4, 16):
        counts.clear()
        stop.clear()
        threads = [threading.Thread(target=client) for _ in range(clients)]
        c0, w0 = cpu_s(e.proc.pid), time.perf_counter()
        for t in threads:
            t.start()
        time.sleep(SECONDS / 2)
        stop.set()
        for t in threads:
            t.join()
        took = time.perf_counter() - w0
        cpu = (cpu_s(e.proc.pid) - c0) / took * 100
        print("%-58s %8.0f per s (engine CPU %.0f %% of a core; %d failed)" % (
            "SOCKS5 connections relayed by one proxy, %d clients" % clients, sum(counts) / took, cpu, len(errors)))
    e.request("DELETE", "/tunnels/rate")


def main():
    if not wgnet.available():
        sys.exit("needs root, /dev/net/tun, wireguard-go, wireguard-tools and dnsmasq")
    resource.setrlimit(resource.RLIMIT_NOFILE, (16384, 16384))
    srv = wgnet.WgServer(clients=PROXIES)
    e = None
    try:
        srv.start("echo", ["sh", "-c", "ulimit -n 16384; exec python3 %s echo 10.0.0.1 %d" % (
            os.path.join(ROOT, "tests/support/tcp_peer.py"), ECHO_PORT)])
        for _ in range(200):
            if srv.nsh("python3 -c 'import socket; socket.create_connection((\"10.0.0.1\", %d), 1)'" % ECHO_PORT,
                       check=False) is not None:
                break
            time.sleep(0.05)
        e = Engine()
        print("load benchmark: %d proxies against one wireguard-go server, %d connections, %g s" % (
            PROXIES, CONNS, SECONDS))
        many(e, srv)
        rate(e, srv)
    finally:
        if e:
            e.stop()
        srv.close()


if __name__ == "__main__":
    main()
