"""WireGuard proxies through the executable, against wireguard-go in a
network namespace of the test's own."""

import json
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))

import wgnet  # noqa: E402
import webserver  # noqa: E402
from enginehelper import Engine, free_port, http_get, recv_exact, socks_connect  # noqa: E402


def status(e, pid):
    return json.loads(e.request("GET", "/tunnels/" + pid)[2])


@unittest.skipUnless(wgnet.available(), "needs root, /dev/net/tun, wireguard-go, wireguard-tools and dnsmasq")
class WireGuardProxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = wgnet.WgServer(clients=3)

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def setUp(self):
        self.e = Engine()

    def tearDown(self):
        self.assertEqual(self.e.stop(), 0)

    def put(self, pid, spec):
        st, _, out = self.e.request("PUT", "/tunnels/" + pid, spec)
        return st, json.loads(out)

    def test_fetch_by_address_and_by_name_then_sleep_and_wake(self):
        port = free_port()
        self.assertEqual(self.put("p", self.srv.spec("127.0.0.1:%d" % port, idle=30))[0], 200)
        self.assertEqual(status(self.e, "p")["state"], "idle")
        # By address: 3 MB, every byte checked.
        s, rep = socks_connect(port, host="10.0.0.1", dport=80)
        self.assertEqual(rep, 0)
        line, body = http_get(s, "10.0.0.1", "/bytes/3000000")
        s.close()
        self.assertEqual(line, "HTTP/1.1 200 OK")
        self.assertEqual(body, webserver.pattern(3000000))
        # By name, resolved by the DNS server inside the tunnel.
        s, rep = socks_connect(port, host="web.test", dport=80)
        self.assertEqual(rep, 0)
        line, body = http_get(s, "web.test", "/bytes/100000")
        s.close()
        self.assertEqual(body, webserver.pattern(100000))
        # A name nobody knows fails (a general failure), and the tunnel stays up.
        s, rep = socks_connect(port, host="nowhere.test", dport=80)
        s.close()
        self.assertEqual(rep, 5)
        st = status(self.e, "p")
        self.assertEqual(st["state"], "up")
        self.assertGreater(st["rx"], 3000000)
        self.assertGreater(st["tx"], 0)
        self.assertGreater(st["lastActive"], time.time() - 60)
        self.assertNotIn("code", st)  # omitted when empty

        # Asleep on request; the next client wakes it.
        self.assertEqual(self.e.request("POST", "/tunnels/p/sleep")[0], 200)
        self.assertEqual(status(self.e, "p")["state"], "idle")
        s, rep = socks_connect(port, host="10.0.0.1", dport=80)
        self.assertEqual(rep, 0)
        self.assertEqual(http_get(s, "10.0.0.1", "/")[0], "HTTP/1.1 200 OK")
        s.close()
        self.assertEqual(status(self.e, "p")["state"], "up")
        evs = self.e.drain(0.2)
        msgs = [ev["msg"] for ev in evs if ev["event"] == "log"]
        self.assertTrue(any("connected in" in m for m in msgs), msgs)

    def test_an_idle_tunnel_sleeps_by_itself(self):
        port = free_port()
        self.assertEqual(self.put("p", self.srv.spec("127.0.0.1:%d" % port, idle=1, client=1))[0], 200)
        s, rep = socks_connect(port, host="10.0.0.1", dport=80)
        self.assertEqual(rep, 0)
        http_get(s, "10.0.0.1", "/")
        s.close()
        self.assertEqual(status(self.e, "p")["state"], "up")
        # Idle for 1 s, seen by the reaper within its 5 s period.
        deadline = time.time() + 10
        while time.time() < deadline and status(self.e, "p")["state"] == "up":
            time.sleep(0.2)
        self.assertEqual(status(self.e, "p")["state"], "idle")
        s, rep = socks_connect(port, host="web.test", dport=80)
        self.assertEqual(rep, 0)
        self.assertEqual(http_get(s, "web.test", "/")[0], "HTTP/1.1 200 OK")
        s.close()

    def test_bad_definitions_fail_at_once_as_config(self):
        good = self.srv.spec("127.0.0.1:0", idle=0, client=2)["wireguard"]
        cases = [
            ({"address": "10.0.0.4"}, "address: netip.ParsePrefix(\"10.0.0.4\"): no '/'"),
            ({"privateKey": "bm90IGEga2V5"}, "private key: not a WireGuard key"),
            ({"peerPublicKey": good["peerPublicKey"][:-4]}, "peer key: not a WireGuard key"),
            ({"presharedKey": "AAAA"}, "preshared key: not a WireGuard key"),
        ]
        for change, msg in cases:
            with self.subTest(change=change):
                w = dict(good, **change)
                t0 = time.time()
                st, out = self.put("bad", {"listen": "127.0.0.1:0", "type": "wireguard", "idle": 0, "wireguard": w})
                self.assertLess(time.time() - t0, 2)
                self.assertEqual(st, 502)
                self.assertEqual((out["code"], out["error"]), ("CONFIG", msg))
                self.assertEqual(out["status"]["state"], "error")
        # Secrets never reach the events.
        for ev in self.e.drain(0.2):
            self.assertNotIn(good["privateKey"], json.dumps(ev))

    def test_a_wrong_peer_key_times_out_after_twelve_seconds(self):
        _, other = wgnet.keypair()
        spec = self.srv.spec("127.0.0.1:0", idle=0, client=2, peerPublicKey=other)
        t0 = time.time()
        st, out = self.put("wrong", spec)
        took = time.time() - t0
        self.assertEqual(st, 502)
        self.assertEqual(out["code"], "TIMEOUT")
        self.assertEqual(out["error"], "the server stopped answering: no WireGuard handshake with the server")
        self.assertGreater(took, 11.5)
        self.assertLess(took, 15)

    def test_deleting_the_proxy_mid_transfer_closes_the_client(self):
        port = free_port()
        self.assertEqual(self.put("p", self.srv.spec("127.0.0.1:%d" % port, idle=0, client=2))[0], 200)
        s, rep = socks_connect(port, host="10.0.0.1", dport=80)
        self.assertEqual(rep, 0)
        s.sendall(b"GET /bytes/2000000000 HTTP/1.1\r\nHost: x\r\n\r\n")
        recv_exact(s, 1 << 20)
        self.assertEqual(self.e.request("DELETE", "/tunnels/p")[0], 200)
        s.settimeout(5)
        ended = False
        try:
            while s.recv(1 << 20):
                pass
            ended = True
        except ConnectionResetError:
            ended = True
        s.close()
        self.assertTrue(ended)
        self.assertEqual(self.e.request("GET", "/tunnels/p")[0], 404)


if __name__ == "__main__":
    unittest.main()
