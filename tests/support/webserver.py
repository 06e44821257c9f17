"""A small web server for tunnel tests, demos and benchmarks.

webserver.py HOST PORT

GET /            a short page
GET /bytes/N     N bytes of a fixed pattern (see pattern())
GET /text/N      N bytes of numbered lines of text (see text())
GET /noise/N     N pseudo-random bytes (see noise())
POST /upload     reads the body; answers "<length> <sha256>"
"""

import hashlib
import http.server
import random
import socketserver
import sys

BLOCK = hashlib.sha256(b"quelstra").digest() * 2048  # 64 KiB


def pattern(n):
    """The bytes /bytes/N sends, for checking what arrived."""
    reps, rest = divmod(n, len(BLOCK))
    return BLOCK * reps + BLOCK[:rest]


def text(n):
    """The bytes /text/N sends: numbered lines of words, which compress as
    text does, packet by packet."""
    line = b"%07d: the quick brown fox jumps over the lazy dog, then naps in the sun\n"
    count = n // (len(line % 0)) + 1
    return b"".join(line % i for i in range(count))[:n]


def noise(n):
    """The bytes /noise/N sends: pseudo-random, which no compression
    shrinks."""
    return random.Random(n).randbytes(n)


BODIES = {"/text/": text, "/noise/": noise}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/bytes/"):
            n = int(self.path[len("/bytes/"):])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            reps, rest = divmod(n, len(BLOCK))
            try:
                for _ in range(reps):
                    self.wfile.write(BLOCK)
                self.wfile.write(BLOCK[:rest])
            except OSError:
                pass
            return
        for prefix, make in BODIES.items():
            if self.path.startswith(prefix):
                body = make(int(self.path[len(prefix):]))
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    pass
                return
        body = b"<html><body><h1>Hello from inside the tunnel</h1></body></html>\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        h = hashlib.sha256()
        total = 0
        while left > 0:
            d = self.rfile.read(min(left, 1 << 20))
            if not d:
                break
            h.update(d)
            total += len(d)
            left -= len(d)
        body = ("%d %s\n" % (total, h.hexdigest())).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 4096


if __name__ == "__main__":
    Server((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
