"""The executable driven from outside, as the desktop application drives it."""

import json
import os
import re
import socket
import subprocess
import threading
import time
import unittest

from enginehelper import BINARY, TOKEN, Engine, free_port, socks_connect

FATAL = b'{"event":"fatal","msg":"QS_VPN_TOKEN missing"}\n'
READY = re.compile(rb'^\{"event":"ready","port":(\d+),"version":"d91e4f9"\}\n$')
UNAUTHORIZED = b'{"code":"UNAUTHORIZED"}\n'
EMPTY_STATUS = ('{"id":"","listen":"","state":"","since":0,"lastActive":0,"lastUsed":0,'
                '"rx":0,"tx":0,"conns":0,"open":0,"reconnects":0}')


def wg_spec(listen, idle=30, **extra):
    spec = {"listen": listen, "type": "wireguard", "idle": idle,
            "wireguard": {"privateKey": "c2VjcmV0LXByaXZhdGUta2V5LXNob3VsZC1ub3Qtc2hvdw==",
                          "address": "10.0.0.2/32", "peerPublicKey": "peer", "endpoint": "127.0.0.1:9"}}
    spec.update(extra)
    return spec


class Startup(unittest.TestCase):
    def run_engine(self, env_token, stdin=b""):
        env = {k: v for k, v in os.environ.items() if k != "QS_VPN_TOKEN"}
        if env_token is not None:
            env["QS_VPN_TOKEN"] = env_token
        return subprocess.run([BINARY], input=stdin, capture_output=True, env=env, timeout=20)

    def test_token_too_short_or_missing_is_fatal_with_status_2(self):
        for token in ["0123456789abcde", "", None]:
            with self.subTest(token=token):
                r = self.run_engine(token)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, FATAL)

    def test_sixteen_bytes_and_stdin_already_at_end(self):
        r = self.run_engine("0123456789abcdef")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, READY)

    def test_end_of_input_closes_every_proxy_and_exits_0(self):
        e = Engine()
        port = free_port()
        st, _, body = e.request("PUT", "/tunnels/a", wg_spec("127.0.0.1:%d" % port))
        self.assertEqual(st, 200, body)
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        self.assertEqual(e.stop(), 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=5)
        self.assertRegex(e.ready_line, READY)


class Api(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.e = Engine()

    @classmethod
    def tearDownClass(cls):
        assert cls.e.stop() == 0

    def test_guard_refuses_before_routing(self):
        cases = [
            ("valid token with an Origin", {"Authorization": "Bearer " + TOKEN, "Origin": "http://x"}),
            ("lower-case scheme", {"Authorization": "bearer " + TOKEN}),
            ("two spaces", {"Authorization": "Bearer  " + TOKEN}),
            ("token alone", {"Authorization": TOKEN}),
            ("wrong token", {"Authorization": "Bearer " + TOKEN[:-1] + "X"}),
            ("token with a suffix", {"Authorization": "Bearer " + TOKEN + "x"}),
            ("missing", {}),
        ]
        for name, headers in cases:
            for path in ["/health", "/no/such/path", "/tunnels/x"]:
                with self.subTest(name=name, path=path):
                    st, h, body = self.e.request("GET", path, headers=headers, auth=False)
                    self.assertEqual(st, 401)
                    self.assertEqual(body, UNAUTHORIZED)
                    self.assertEqual(h["Content-Type"], "application/json")

    def test_routes_answer_exact_bodies(self):
        st, h, body = self.e.request("GET", "/health")
        self.assertEqual((st, h["Content-Type"]), (200, "application/json"))
        health = json.loads(body)
        self.assertEqual(list(health), ["ok", "tunnels", "version"])
        self.assertEqual(health["version"], "d91e4f9")
        self.assertTrue(body.endswith(b"}\n"))
        self.assertEqual(self.e.request("GET", "/tunnels/never")[::2], (404, b'{"code":"NOT_FOUND"}\n'))
        self.assertEqual(self.e.request("POST", "/tunnels/never/sleep")[::2], (404, b'{"code":"NOT_FOUND"}\n'))
        self.assertEqual(self.e.request("DELETE", "/tunnels/never")[::2], (200, b'{"ok":true}\n'))
        st, _, body = self.e.request("POST", "/tunnels/never/wake")
        self.assertEqual(st, 502)
        self.assertEqual(body.decode(),
                         '{"code":"START_FAILED","error":"proxy removed","status":%s}\n' % EMPTY_STATUS)

    def test_router_answers_for_unmatched_requests(self):
        st, h, body = self.e.request("GET", "/nope")
        self.assertEqual((st, body), (404, b"404 page not found\n"))
        for method, path, allow in [("POST", "/health", "GET, HEAD"), ("PATCH", "/tunnels/x", "DELETE, GET, HEAD, PUT"),
                                    ("GET", "/tunnels/x/wake", "POST"), ("DELETE", "/tunnels", "GET, HEAD")]:
            with self.subTest(method=method, path=path):
                st, h, body = self.e.request(method, path)
                self.assertEqual(st, 405)
                self.assertEqual(h["Allow"], allow)
        st, h, body = self.e.request("HEAD", "/health")
        self.assertEqual((st, body), (200, b""))
        self.assertEqual(h["Content-Type"], "application/json")
        self.assertEqual(self.e.request("GET", "/tunnels/")[0], 404)
        self.assertEqual(self.e.request("GET", "/tunnels/a/b/wake")[0], 404)

    def test_put_get_list_delete_and_events(self):
        e = Engine()
        try:
            st, _, body = e.request("GET", "/tunnels")
            self.assertEqual((st, body), (200, b"[]\n"))
            port = free_port()
            spec = wg_spec("127.0.0.1:%d" % port, user="u", **{"pass": "hunter2"})
            st, h, body = e.request("PUT", "/tunnels/my%20proxy%2F1", spec)
            self.assertEqual(st, 200, body)
            status = json.loads(body)
            self.assertEqual(list(status), ["id", "listen", "state", "since", "lastActive", "lastUsed", "rx", "tx",
                                            "conns", "open", "reconnects"])
            self.assertEqual(status["id"], "my proxy/1")
            self.assertEqual(status["state"], "idle")
            evs = e.events_until(lambda ev: ev["event"] == "state")
            log = [ev for ev in evs if ev["event"] == "log"]
            self.assertEqual(len(log), 1)
            self.assertEqual(list(log[0]), ["event", "id", "msg"])
            self.assertTrue(log[0]["msg"].startswith('put {"listen":"127.0.0.1:%d","user":"u","type":"wireguard"' % port))
            self.assertNotIn("hunter2", log[0]["msg"])
            self.assertNotIn("c2VjcmV0", log[0]["msg"])
            self.assertIn('"privateKey":""', log[0]["msg"])
            state_line = [l for l in e.raw if b'"event":"state"' in l][0]
            self.assertEqual(state_line, b'{"event":"state","status":' + body[:-1] + b"}\n")

            # The same definition again: nothing changes, no event.
            st, _, body2 = e.request("PUT", "/tunnels/my%20proxy%2F1", spec)
            self.assertEqual((st, body2), (200, body))
            evs = e.drain()
            self.assertEqual([ev["event"] for ev in evs], ["log"])

            st, _, listed = e.request("GET", "/tunnels")
            self.assertEqual(listed, b"[" + body[:-1] + b"]\n")
            self.assertEqual(e.request("GET", "/tunnels/my%20proxy%2F1")[2], body)
            self.assertEqual(json.loads(e.request("GET", "/health")[2])["tunnels"], 1)
            self.assertEqual(e.request("DELETE", "/tunnels/my%20proxy%2F1")[::2], (200, b'{"ok":true}\n'))
            self.assertEqual(e.drain(), [])  # deleting emits nothing
            self.assertEqual(e.request("GET", "/tunnels")[2], b"[]\n")
        finally:
            self.assertEqual(e.stop(), 0)

    def test_put_refusals(self):
        cases = [
            ("extra key", b'{"listen":"127.0.0.1:0","type":"wireguard","foo":1}', 'json: unknown field \\"foo\\"'),
            ("nested extra key", b'{"wireguard":{"privateKey":"k","x":1}}', 'json: unknown field \\"x\\"'),
            ("empty", b"", "EOF"),
            ("cut", b'{"listen":', "unexpected EOF"),
            ("wrong type", b'{"idle":"5"}', "json: cannot unmarshal string into Go struct field Spec.idle of type int"),
            ("not json", b"hello", "invalid character 'h' looking for beginning of value"),
        ]
        for name, body, msg in cases:
            with self.subTest(name=name):
                st, h, out = self.e.request("PUT", "/tunnels/bad", body)
                self.assertEqual(st, 400)
                self.assertEqual(out.decode(), '{"code":"CONFIG","error":"%s"}\n' % msg)
        self.assertEqual(self.e.request("GET", "/tunnels/bad")[0], 404)

    def test_put_with_trailing_text_and_odd_key_case_is_accepted(self):
        body = b'{"LISTEN":"127.0.0.1:0","Type":"wireguard","idle":5} and then some {'
        st, _, out = self.e.request("PUT", "/tunnels/trailing", body)
        self.assertEqual(st, 200, out)
        self.assertEqual(json.loads(out)["state"], "idle")
        self.e.request("DELETE", "/tunnels/trailing")

    def test_put_failure_reports_the_status(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        addr = "127.0.0.1:%d" % taken.getsockname()[1]
        try:
            st, _, out = self.e.request("PUT", "/tunnels/busy", wg_spec(addr))
            self.assertEqual(st, 502)
            failure = json.loads(out)
            self.assertEqual(list(failure), ["code", "error", "status"])
            self.assertEqual(failure["code"], "PORT_BUSY")
            self.assertEqual(failure["error"], "listen tcp %s: bind: address already in use" % addr)
            self.assertEqual(failure["status"]["state"], "error")
            self.assertEqual(failure["status"]["code"], failure["code"])
            self.assertEqual(failure["status"]["error"], failure["error"])
            st, _, out = self.e.request("PUT", "/tunnels/alwayson", wg_spec("127.0.0.1:0", idle=0, type="sstp"))
            self.assertEqual(st, 502)
            self.assertEqual(json.loads(out)["error"], 'unknown tunnel type "sstp"')
            self.assertEqual(json.loads(out)["code"], "START_FAILED")
        finally:
            taken.close()
            self.e.request("DELETE", "/tunnels/busy")
            self.e.request("DELETE", "/tunnels/alwayson")


class Robustness(unittest.TestCase):
    def setUp(self):
        self.e = Engine()

    def tearDown(self):
        self.assertEqual(self.e.stop(), 0)

    def assertStillServing(self):
        self.assertEqual(self.e.request("GET", "/health")[0], 200)

    def test_bad_requests_get_answers_and_others_are_still_served(self):
        auth = ("Authorization: Bearer %s\r\n" % TOKEN).encode()
        cases = [
            ("garbage", b"\x00\x01\x02 not http\r\n\r\n", b"HTTP/1.1 400"),
            ("bad version", b"GET /health HTTP/9\r\n\r\n", b"HTTP/1.1 400"),
            ("huge header", b"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n",
             b"HTTP/1.1 431"),
            ("bad escape", b"GET /tunnels/%zz HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n", b"HTTP/1.1 400"),
        ]
        for name, data, want in cases:
            with self.subTest(name=name):
                out = self.e.raw_request(data)
                self.assertTrue(out.startswith(want), out[:200])
                self.assertStillServing()

    def test_a_header_that_never_ends_is_cut_after_ten_seconds(self):
        slow = socket.create_connection(("127.0.0.1", self.e.port), timeout=30)
        slow.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
        t0 = time.time()
        self.assertStillServing()
        self.assertEqual(slow.recv(100), b"")
        self.assertGreaterEqual(time.time() - t0, 9)
        self.assertLess(time.time() - t0, 20)
        slow.close()

    def test_body_over_one_mebibyte_is_refused_as_config(self):
        spec = json.dumps(wg_spec("127.0.0.1:0")).encode()
        big = b'{"listen":"127.0.0.1:0","type":"wireguard","user":"' + b"u" * (1 << 20) + b'"}'
        st, _, out = self.e.request("PUT", "/tunnels/big", big)
        self.assertEqual(st, 400)
        self.assertEqual(json.loads(out)["code"], "CONFIG")
        self.assertEqual(json.loads(out)["error"], "unexpected EOF")
        # A value that ends inside the limit is read even if padding follows.
        st, _, out = self.e.request("PUT", "/tunnels/padded", spec + b" " * (2 << 20))
        self.assertEqual(st, 200, out[:200])
        self.assertStillServing()

    def test_invalid_utf8_is_replaced_in_answers_and_events(self):
        body = b'{"listen":"127.0.0.1:0","type":"wg\xff\xfe","idle":0}'
        st, _, out = self.e.request("PUT", "/tunnels/bad%FFid", body)
        self.assertEqual(st, 502)
        self.assertIn(b'"id":"bad\\ufffdid"', out)
        self.assertEqual(json.loads(out)["error"], 'unknown tunnel type "wg\ufffd\ufffd"')
        evs = self.e.events_until(lambda ev: ev["event"] == "state")
        self.assertEqual(evs[-1]["status"]["id"], "bad\ufffdid")
        self.assertStillServing()

    def test_every_event_is_one_line(self):
        st, _, _ = self.e.request("PUT", "/tunnels/line%0Afeed%3Cb%3E", wg_spec("127.0.0.1:0"))
        self.assertEqual(st, 200)
        self.e.events_until(lambda ev: ev["event"] == "state")
        lines = [l for l in self.e.raw if b"line" in l]
        self.assertTrue(lines)
        for l in lines:
            self.assertEqual(l.count(b"\n"), 1)
            self.assertIn(b"line\\nfeed\\u003cb\\u003e", l)

    def test_a_parent_that_stops_reading_does_not_stall_the_engine(self):
        # About 1.6 MB of events (long ids) against a pipe of 64 KiB and a
        # queue of 1 MiB: the requests are still answered, the oldest events
        # give way, and what arrives is whole and in order, up to the newest.
        self.e.reading.clear()
        spec = wg_spec("127.0.0.1:0")
        pad = "q" * 3000
        for i in range(250):
            pid = "p%03d-%s" % (i, pad)
            self.assertEqual(self.e.request("PUT", "/tunnels/" + pid, spec, timeout=10)[0], 200)
            self.assertEqual(self.e.request("DELETE", "/tunnels/" + pid, timeout=10)[0], 200)
        self.assertEqual(self.e.request("PUT", "/tunnels/final", spec, timeout=10)[0], 200)
        self.assertStillServing()
        self.e.reading.set()
        evs = self.e.events_until(lambda ev: ev["event"] == "log" and ev["id"] == "final", timeout=30)
        puts = [int(ev["id"][1:4]) for ev in evs
                if ev["event"] == "log" and ev["id"] != "final" and ev["msg"].startswith("put ")]
        self.assertEqual(puts, sorted(set(puts)))
        self.assertLess(len(puts), 250)
        self.assertEqual(puts[-1], 249)

    def test_many_connections_at_once(self):
        errors = []

        def hit():
            try:
                for _ in range(20):
                    if self.e.request("GET", "/tunnels")[0] != 200:
                        errors.append("status")
            except Exception as x:  # noqa
                errors.append(repr(x))

        threads = [threading.Thread(target=hit) for _ in range(8)]
        idle = [socket.create_connection(("127.0.0.1", self.e.port)) for _ in range(20)]  # silent clients
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for s in idle:
            s.close()
        self.assertEqual(errors, [])


class Socks(unittest.TestCase):
    def test_a_tunnel_that_cannot_start_refuses_clients_and_remembers_the_failure(self):
        e = Engine()
        try:
            port = free_port()
            self.assertEqual(e.request("PUT", "/tunnels/p", wg_spec("127.0.0.1:%d" % port))[0], 200)
            e.drain()
            results = []

            def client():
                s, rep = socks_connect(port)
                results.append(rep)
                s.close()

            threads = [threading.Thread(target=client) for _ in range(5)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(results, [5] * 5)
            evs = e.drain(0.3)
            failed = [ev for ev in evs if ev["event"] == "log" and ev["msg"].startswith("connect failed: ")]
            self.assertEqual(len(failed), 1)
            self.assertEqual(failed[0]["msg"], 'connect failed: private key: not a WireGuard key')
            st = json.loads(e.request("GET", "/tunnels/p")[2])
            self.assertEqual((st["state"], st["code"]), ("error", "CONFIG"))
            self.assertEqual((st["open"], st["conns"]), (0, 0))
            self.assertGreater(st["lastUsed"], 0)
            # The wake route sees the remembered failure too.
            stw, _, out = e.request("POST", "/tunnels/p/wake")
            self.assertEqual(stw, 502)
            self.assertEqual(json.loads(out)["code"], "CONFIG")
            time.sleep(3.2)
            s, rep = socks_connect(port)
            s.close()
            self.assertEqual(rep, 5)
            evs = e.drain(0.3)
            self.assertEqual(len([ev for ev in evs if ev["event"] == "log" and "connect failed" in ev["msg"]]), 1)
        finally:
            self.assertEqual(e.stop(), 0)

    def test_credentials_are_required_when_set(self):
        e = Engine()
        try:
            port = free_port()
            spec = wg_spec("127.0.0.1:%d" % port, user="alice", **{"pass": "pw"})
            self.assertEqual(e.request("PUT", "/tunnels/p", spec)[0], 200)
            s, rep = socks_connect(port)  # offers no authentication
            self.assertIsNone(rep)
            s.close()
            s, rep = socks_connect(port, user="alice", password="wrong")
            self.assertIsNone(rep)
            s.close()
            s, rep = socks_connect(port, user="alice", password="pw")
            self.assertEqual(rep, 5)  # authenticated; the tunnel cannot start here
            s.close()
        finally:
            self.assertEqual(e.stop(), 0)


if __name__ == "__main__":
    unittest.main()
