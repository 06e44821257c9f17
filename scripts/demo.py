"""Drives the engine the way the desktop application does and narrates it."""

import atexit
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
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tests/support"))
import ovpnnet  # noqa: E402
import wgnet  # noqa: E402


def show(title):
    print("\n== " + title, flush=True)


if not wgnet.available() or not ovpnnet.available():
    sys.exit("the demonstration needs root, /dev/net/tun, wireguard-go, wireguard-tools, openvpn, openssl and dnsmasq")
show("a WireGuard server in a network namespace of its own (wireguard-go, a web server and a DNS server "
     "behind it, no route off the machine)")
server = wgnet.WgServer()
atexit.register(server.close)
print("server endpoint %s, tunnel address 10.0.0.1, web.test -> 10.0.0.1" % server.endpoint)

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

show("define an on-demand WireGuard proxy: its SOCKS5 listener opens at once, the tunnel when a client needs it")
s = socket.socket()
s.bind(("127.0.0.1", 0))
socks_port = s.getsockname()[1]
s.close()
spec = server.spec("127.0.0.1:%d" % socks_port, idle=300)
shown = json.loads(json.dumps(spec))
shown["wireguard"]["privateKey"] = "(the client's private key)"
print("definition:", json.dumps(shown))
call("PUT", "/tunnels/demo", spec)


def curl(url, extra=(), port=None):
    t0 = time.time()
    out = subprocess.run(["curl", "-sS", "--max-time", "60", "--socks5-hostname",
                          "127.0.0.1:%d" % (port or socks_port)]
                         + list(extra) + [url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return out.stdout.strip(), time.time() - t0


show("curl fetches http://web.test/ through the SOCKS5 port: the name is resolved by the DNS server inside the "
     "tunnel, and the first client brings the tunnel up")
page, took = curl("http://web.test/")
print(page)
print("(%.0f ms, handshake included)" % (took * 1000))
time.sleep(0.3)

show("a second fetch, 50 MB, through the tunnel that is now up")
out, took = curl("http://web.test/bytes/50000000", ["-o", "/dev/null", "-w", "%{size_download} bytes"])
print("%s in %.2f s (%.0f MB/s)" % (out, took, 50 / took))

show("status: up, bytes received and sent, last handshake")
call("GET", "/tunnels/demo")

show("put the tunnel to sleep; the listener stays open, the next client wakes it")
call("POST", "/tunnels/demo/sleep")
call("GET", "/tunnels/demo")
page, took = curl("http://10.0.0.1/")
print(page, "(%.0f ms, woken)" % (took * 1000))

show("an OpenVPN server in a namespace of its own (openvpn 2.6 with its own PKI, tls-auth key and password "
     "check; a web server and a DNS server behind it; no route off the machine)")
ovpn = ovpnnet.OvpnServer()
atexit.register(ovpn.close)
print("server %s:%d, tunnel address %s, web.test -> %s" % (ovpn.server_ip, ovpn.port, ovpn.tunnel_ip, ovpn.tunnel_ip))

show("define an always-on OpenVPN proxy from the profile's text: the PUT answers once the tunnel is up")
s = socket.socket()
s.bind(("127.0.0.1", 0))
ovpn_port = s.getsockname()[1]
s.close()
spec = ovpn.spec("127.0.0.1:%d" % ovpn_port, idle=0)
shown = json.loads(json.dumps(spec))
shown["openvpn"]["profile"] = "(%d lines: remote, certificates, key, tls-auth key)" % spec["openvpn"]["profile"].count("\n")
shown["openvpn"]["password"] = "(the password)"
print("definition:", json.dumps(shown))
call("PUT", "/tunnels/office", spec)

show("curl fetches http://web.test/ through the OpenVPN proxy, the name resolved by the DNS server the server pushed")
page, took = curl("http://web.test/", port=ovpn_port)
print(page)
print("(%.0f ms)" % (took * 1000))
out, took = curl("http://web.test/bytes/50000000", ["-o", "/dev/null", "-w", "%{size_download} bytes"], port=ovpn_port)
print("50 MB: %s in %.2f s (%.0f MB/s)" % (out, took, 50 / took))
call("GET", "/tunnels/office")

show("delete the proxies, then close the engine's standard input: it closes everything and exits")
call("DELETE", "/tunnels/office")
call("DELETE", "/tunnels/demo")
proc.stdin.close()
print("exit status:", proc.wait(timeout=10))
