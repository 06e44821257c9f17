"""Starts the engine executable as the desktop application does and talks to
it: a token in the environment, events on standard output, HTTP on the
announced loopback port, end of standard input to stop it."""

import http.client
import ipaddress
import json
import os
import queue
import socket
import struct
import subprocess
import threading
import time

BINARY = os.environ.get("QS_VPN_BINARY", os.path.join(os.path.dirname(__file__), "../../build/src/quelstra-vpn"))
TOKEN = "0123456789abcdef-test-token"


class Engine:
    def __init__(self, token=TOKEN, stdin=subprocess.PIPE, binary=None, stderr=None):
        env = dict(os.environ)
        env["QS_VPN_TOKEN"] = token
        self.token = token
        self.proc = subprocess.Popen([binary or BINARY], stdin=stdin, stdout=subprocess.PIPE, stderr=stderr, env=env)
        self.lines = queue.Queue()
        self.raw = []
        # Cleared, the reader stops taking lines: a parent that stopped reading.
        self.reading = threading.Event()
        self.reading.set()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        first = self.next_event(timeout=10)
        assert first["event"] == "ready", first
        self.ready_line = self.raw[0]
        self.port = first["port"]

    def _read(self):
        for line in self.proc.stdout:
            self.raw.append(line)
            self.lines.put(line)
            self.reading.wait()
        self.lines.put(None)

    def next_event(self, timeout=5):
        line = self.lines.get(timeout=timeout)
        if line is None:
            raise EOFError("engine output ended")
        return json.loads(line)

    def events_until(self, pred, timeout=10):
        """Collects events until one satisfies pred; returns all collected."""
        seen = []
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                ev = self.next_event(timeout=max(0.01, deadline - time.time()))
            except queue.Empty:
                break
            seen.append(ev)
            if pred(ev):
                return seen
        raise AssertionError("no matching event; saw %r" % seen)

    def drain(self, wait=0.2):
        time.sleep(wait)
        out = []
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return out
            if line is None:
                return out
            out.append(json.loads(line))

    def request(self, method, path, body=None, headers=None, auth=True, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        h = {}
        if auth:
            h["Authorization"] = "Bearer " + self.token
        if headers:
            h.update(headers)
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        conn.request(method, path, body=body, headers=h)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, dict(resp.getheaders()), data

    def raw_request(self, data, timeout=15):
        """Sends raw bytes and returns everything the server answers."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        try:
            s.sendall(data)
            out = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except (ConnectionResetError, socket.timeout):
                    break
                if not chunk:
                    break
                out += chunk
            return out
        finally:
            s.close()

    def stop(self, timeout=10):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except Exception:
                pass
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self._reader.join(timeout=5)
            self.proc.stdout.close()


def socks_connect(port, host="example.com", dport=80, user=None, password=None, timeout=30):
    """Returns (socket, reply code or None)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if user is None and password is None:
        s.sendall(b"\x05\x01\x00")
    else:
        s.sendall(b"\x05\x01\x02")
    sel = recv_exact(s, 2)
    if len(sel) != 2 or sel[1] == 0xFF:
        return s, None
    if sel[1] == 2:
        u, p = (user or "").encode(), (password or "").encode()
        s.sendall(b"\x01" + bytes([len(u)]) + u + bytes([len(p)]) + p)
        st = recv_exact(s, 2)
        if st != b"\x01\x00":
            return s, None
    try:
        ip = ipaddress.ip_address(host)
        addr = (b"\x01" if ip.version == 4 else b"\x04") + ip.packed
    except ValueError:
        addr = b"\x03" + bytes([len(host.encode())]) + host.encode()
    s.sendall(b"\x05\x01\x00" + addr + struct.pack(">H", dport))
    rep = recv_exact(s, 10)
    return s, (rep[1] if len(rep) == 10 else None)


def http_response(sock):
    """Reads an answer until the server closes; returns (status line, body)."""
    data = b""
    while True:
        d = sock.recv(1 << 16)
        if not d:
            break
        data += d
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body


def http_get(sock, host, path):
    """Sends a GET on a connected socket; returns (status line, body)."""
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)).encode())
    return http_response(sock)


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        try:
            chunk = s.recv(n - len(out))
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        out += chunk
    return out


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p
