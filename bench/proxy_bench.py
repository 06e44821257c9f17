"""WireGuard proxies through the engine executable, against wireguard-go in
network namespaces (root): throughput of one SOCKS5 download and upload side
by side with a wireguard-go client plus curl over the kernel's TCP to the
same server, the time from a SOCKS5 CONNECT on a sleeping proxy to the first
byte of the answer, and the engine's resident memory with 200 idle proxies
with 20 always-on tunnels up and with 1,000 relayed connections open, and its
CPU use while idle.

    python3 bench/proxy_bench.py [MB per transfer, default 200]
"""

import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests/support"))
sys.path.insert(0, os.path.join(ROOT, "tests/e2e"))

import wgnet  # noqa: E402
from enginehelper import Engine, free_port, socks_connect  # noqa: E402

MB = int(sys.argv[1]) if len(sys.argv) > 1 else 200
N = MB * 1000 * 1000


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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


def main():
    if not wgnet.available():
        sys.exit("needs root, /dev/net/tun, wireguard-go, wireguard-tools and dnsmasq")
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
    srv = wgnet.WgServer(clients=22)  # 0: the engine's proxy, 1: the wireguard-go client, 2..21: many tunnels
    client_ns, cv = "qs-e%dc" % os.getpid(), "qsec%d" % os.getpid()
    client_pid = None
    upload = "/dev/shm/qs-bench-%d" % os.getpid()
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
        for _ in range(100):
            r = subprocess.run(["ip", "netns", "exec", client_ns, "wg", "set", wgc, "private-key", key, "peer",
                                srv.server_pub, "endpoint", "10.94.0.1:51820", "allowed-ips", "10.0.0.0/24"],
                               stderr=subprocess.DEVNULL)
            if r.returncode == 0:
                break
            time.sleep(0.05)
        os.remove(key)
        wgnet.sh("ip -n %s addr add 10.0.0.3/24 dev %s && ip -n %s link set %s up" % (client_ns, wgc, client_ns, wgc))
        with open(upload, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(N // len(block)):
                f.write(block)
            f.write(block[:N % len(block)])

        e = Engine()
        port = free_port()
        e.request("PUT", "/tunnels/bench", srv.spec("127.0.0.1:%d" % port, idle=300))
        ours = ["--socks5-hostname", "127.0.0.1:%d" % port]
        native = ["ip", "netns", "exec", client_ns]
        curl([], ours + ["http://10.0.0.1/"])  # bring the tunnel up
        curl(native, ["http://10.0.0.1/"])

        print("proxy benchmark: %d MB per transfer, curl, one TCP connection (MB = 1e6 bytes)" % MB)
        print("%-52s %8s %14s" % ("path", "MB/s", "CPU s per GB"))
        res = {}
        for what, url, extra in (("download", "http://10.0.0.1/bytes/%d" % N, []),
                                 ("upload", "http://10.0.0.1/upload", ["--data-binary", "@" + upload])):
            c0 = cpu_s(e.proc.pid)
            o, _ = curl([], ours + extra + [url])
            oc = (cpu_s(e.proc.pid) - c0) / (N / 1e9)
            c0 = cpu_s(client_pid)
            n, _ = curl(native, extra + [url])
            nc = (cpu_s(client_pid) - c0) / (N / 1e9)
            res[what] = (o, n)
            print("%-52s %8.0f %14.2f" % (what + ", SOCKS5 through the engine (engine CPU)", o, oc))
            print("%-52s %8.0f %14.2f" % (what + ", wireguard-go client + kernel TCP (its CPU)", n, nc))
            print("%-52s %8.2f" % (what + " ratio engine / wireguard-go", o / n))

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
        if os.path.exists(upload):
            os.remove(upload)
        srv.close()


if __name__ == "__main__":
    main()
