"""Drives the engine the way the desktop application does and narrates it."""

import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time

binary = sys.argv[1] if len(sys.argv) > 1 else "build/src/quelstra-vpn"
token = os.urandom(16).hex()


def show(title):
    print("\n== " + title, flush=True)


show("start the engine with QS_VPN_TOKEN set; its first event says where the API listens")
proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        env=dict(os.environ, QS_VPN_TOKEN=token))
ready = json.loads(proc.stdout.readline())
print("event:", json.dumps(ready, separators=(",", ":")))


def pump():
    for line in proc.stdout:
        print("event:", line.decode().rstrip(), flush=True)


threading.Thread(target=pump, daemon=True).start()


def call(method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", ready["port"], timeout=60)
    c.request(method, path, body=json.dumps(body) if body is not None else None,
              headers={"Authorization": "Bearer " + token})
    r = c.getresponse()
    data = r.read().decode().rstrip()
    print("%s %s -> %d %s" % (method, path, r.status, data), flush=True)
    time.sleep(0.2)
    return data


show("a request without the token is refused")
c = http.client.HTTPConnection("127.0.0.1", ready["port"])
c.request("GET", "/health")
r = c.getresponse()
print("GET /health (no token) -> %d %s" % (r.status, r.read().decode().rstrip()))

show("define an on-demand proxy: its SOCKS5 listener opens at once, the tunnel only when a client needs it")
s = socket.socket()
s.bind(("127.0.0.1", 0))
socks_port = s.getsockname()[1]
s.close()
call("PUT", "/tunnels/demo", {
    "listen": "127.0.0.1:%d" % socks_port, "type": "wireguard", "idle": 300,
    "wireguard": {"privateKey": "(secret: never logged)", "address": "10.0.0.2/32",
                  "peerPublicKey": "peer", "endpoint": "127.0.0.1:51820"}})

show("a SOCKS5 client connects; the engine tries to bring the tunnel up")
cl = socket.create_connection(("127.0.0.1", socks_port))
cl.sendall(b"\x05\x01\x00")
print("method selection:", cl.recv(2).hex())
cl.sendall(b"\x05\x01\x00\x03\x0bexample.com\x00\x50")
rep = cl.recv(10)
print("reply:", rep.hex(), "(code %d: this build has no tunnel back-end yet, so the start fails)" % rep[1])
cl.close()
time.sleep(0.3)

show("status, list and health")
call("GET", "/tunnels/demo")
call("GET", "/tunnels")
call("GET", "/health")

show("delete the proxy, then close the engine's standard input: it closes everything and exits")
call("DELETE", "/tunnels/demo")
proc.stdin.close()
print("exit status:", proc.wait(timeout=10))
