"""A TCP peer for namespace tests and benchmarks.

tcp_peer.py echo HOST PORT      echoes every connection, half-closing back
tcp_peer.py source HOST PORT N  sends N bytes to every connection, then closes
tcp_peer.py sink HOST PORT      reads every connection to its end, then answers the byte count
tcp_peer.py hold HOST PORT      accepts and keeps connections open
"""

import socket
import sys
import threading


def serve(mode, host, port, n=0):
    ls = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((host, port))
    ls.listen(4096)
    held = []
    block = bytes(1 << 20)

    def handle(c):
        try:
            if mode == "echo":
                while True:
                    d = c.recv(1 << 16)
                    if not d:
                        c.shutdown(socket.SHUT_WR)
                        break
                    c.sendall(d)
            elif mode == "source":
                left = n
                while left > 0:
                    k = min(left, len(block))
                    c.sendall(block[:k])
                    left -= k
                c.shutdown(socket.SHUT_WR)
                c.recv(1)
            elif mode == "sink":
                total = 0
                buf = bytearray(1 << 20)
                while True:
                    k = c.recv_into(buf)
                    if not k:
                        break
                    total += k
                c.sendall(str(total).encode())
                c.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        finally:
            if mode != "hold":
                c.close()

    while True:
        c, _ = ls.accept()
        if mode == "hold":
            held.append(c)
            continue
        threading.Thread(target=handle, args=(c,), daemon=True).start()


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 0)
