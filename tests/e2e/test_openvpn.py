"""OpenVPN proxies through the executable, against openvpn 2.6 in a network
namespace of the test's own.

The silent-server case takes about 70 s. The five-minute case (an idle
tunnel, and a connection through a server renegotiating every 30 s) runs
only with QS_SLOW_TESTS=1."""

import hashlib
import json
import os
import queue
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))

import ovpnnet  # noqa: E402
import webserver  # noqa: E402
from enginehelper import Engine, free_port, http_get, http_response, recv_exact, socks_connect  # noqa: E402

SLOW = os.environ.get("QS_SLOW_TESTS") == "1"
WRONG = "not-the-password-4711"


def http_upload(sock, host, body):
    """POSTs body to the web server's /upload; returns its answer, which is
    "<length> <sha256>"."""
    sock.sendall(("POST /upload HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                  % (host, len(body))).encode())
    sock.sendall(body)
    line, answer = http_response(sock)
    return line, answer.decode().strip()


def upload_answer(body):
    return "%d %s" % (len(body), hashlib.sha256(body).hexdigest())


# What transfer() moves: the web server's path for it and the bytes it sends.
KINDS = {
    "pattern": ("/bytes/%d", webserver.pattern),
    "text": ("/text/%d", webserver.text),  # shrinks when a server compresses it
    "noise": ("/noise/%d", webserver.noise),  # does not
}


class Events:
    """Every event the engine has written, kept, with waits on them."""

    def __init__(self, engine):
        self.e = engine
        self.seen = []

    def _pull(self, timeout):
        try:
            self.seen.append(self.e.next_event(timeout=timeout))
            return True
        except queue.Empty:
            return False

    def wait(self, pred, timeout, start=0):
        """Waits until an event from index start on satisfies pred; returns
        (its index, the event). start lets a wait skip what came before."""
        deadline = time.time() + timeout
        i = start
        while True:
            while i < len(self.seen):
                if pred(self.seen[i]):
                    return i, self.seen[i]
                i += 1
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("no matching event in %g s; since then: %s" % (
                    timeout, json.dumps(self.seen[start:], indent=None)[-4000:]))
            self._pull(min(left, 1))

    def wait_log(self, pid, text, timeout, start=0):
        return self.wait(lambda ev: ev["event"] == "log" and ev.get("id") == pid and text in ev["msg"],
                         timeout, start)

    def collect(self, seconds):
        """Keeps reading for this long (an observation window)."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            self._pull(max(0.01, min(1, deadline - time.time())))

    def logs(self, pid, start=0):
        return [ev["msg"] for ev in self.seen[start:] if ev["event"] == "log" and ev.get("id") == pid]


class Base(unittest.TestCase):
    def setUp(self):
        self.e = Engine()
        self.ev = Events(self.e)

    def tearDown(self):
        self.assertEqual(self.e.stop(), 0)

    def put(self, pid, spec):
        st, _, out = self.e.request("PUT", "/tunnels/" + pid, spec)
        return st, json.loads(out)

    def status(self, pid):
        return json.loads(self.e.request("GET", "/tunnels/" + pid)[2])

    def put_up(self, pid, spec):
        """PUTs an always-on proxy and checks it came up."""
        st, out = self.put(pid, spec)
        self.assertEqual(st, 200, out)
        self.assertEqual(self.status(pid)["state"], "up")

    def transfer(self, port, host, get=1000000, up=1000000, kind="pattern"):
        """Fetches get bytes and uploads up bytes of a kind in KINDS through
        the proxy on port; both are checked byte for byte."""
        path, make = KINDS[kind]
        s, rep = socks_connect(port, host=host, dport=80)
        self.assertEqual(rep, 0)
        line, body = http_get(s, host, path % get)
        s.close()
        self.assertEqual(line, "HTTP/1.1 200 OK")
        self.assertEqual(len(body), get)
        self.assertTrue(body == make(get), "the fetched bytes differ")
        data = make(up)[::-1]
        s, rep = socks_connect(port, host=host, dport=80)
        self.assertEqual(rep, 0)
        line, answer = http_upload(s, host, data)
        s.close()
        self.assertEqual(line, "HTTP/1.1 200 OK")
        self.assertEqual(answer, upload_answer(data))


@unittest.skipUnless(ovpnnet.available(), "needs root, /dev/net/tun, openvpn, openssl and dnsmasq")
class OpenVPNProxy(Base):
    """One default server: tls-auth, AES-256-GCM, peer-id, pushed DNS."""

    @classmethod
    def setUpClass(cls):
        cls.srv = ovpnnet.OvpnServer()

    @classmethod
    def tearDownClass(cls):
        cls.srv.close()

    def test_fetch_and_upload_by_address_and_by_name(self):
        port, mark = free_port(), len(self.srv.log())
        self.assertEqual(self.put("p", self.srv.spec("127.0.0.1:%d" % port, idle=30))[0], 200)
        self.assertEqual(self.status("p")["state"], "idle")
        # By address: 3 MB each way, every byte checked.
        self.transfer(port, self.srv.tunnel_ip, get=3000000, up=3000000)
        # By name, resolved by the DNS server the server pushed.
        s, rep = socks_connect(port, host="web.test", dport=80)
        self.assertEqual(rep, 0)
        line, body = http_get(s, "web.test", "/bytes/100000")
        s.close()
        self.assertEqual(body, webserver.pattern(100000))
        st = self.status("p")
        self.assertEqual(st["state"], "up")
        self.assertGreater(st["rx"], 3000000)
        self.assertGreater(st["tx"], 3000000)
        self.assertGreater(st["lastActive"], time.time() - 60)
        self.assertEqual(st["reconnects"], 0)
        self.assertNotIn("code", st)
        self.ev.collect(0.2)
        msgs = self.ev.logs("p")
        self.assertTrue(any(m.startswith("connected in") for m in msgs), msgs)
        self.assertIn("data channel up: ip 10.89.", "\n".join(msgs))
        # The server numbers its clients: other tests of the class may come first.
        self.assertRegex("\n".join(msgs), r"cipher AES-256-GCM, peer-id \d+, keys from the TLS exporter, dns \[%s\]" % self.srv.tunnel_ip)
        # The secrets never reach the events.
        for ev in self.ev.seen:
            self.assertNotIn(self.srv.password, json.dumps(ev))
        # One session for all of it.
        self.assertEqual(self.srv.sessions(mark), 1)

    def test_sleep_and_delete_tell_the_server_the_client_left(self):
        # Otherwise each wake would hold one more address and one more place
        # under the server's max-clients until its own time-out.
        port, mark = free_port(), len(self.srv.log())
        self.assertEqual(self.put("x", self.srv.spec("127.0.0.1:%d" % port, idle=30))[0], 200)
        for _ in range(2):
            self.transfer(port, self.srv.tunnel_ip, get=10000, up=10000)
            self.assertEqual(self.e.request("POST", "/tunnels/x/sleep")[0], 200)
        self.transfer(port, self.srv.tunnel_ip, get=10000, up=10000)
        self.assertEqual(self.e.request("DELETE", "/tunnels/x")[0], 200)
        deadline = time.time() + 5
        while self.srv.log()[mark:].count("OCC exit message received") < 3 and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.srv.log()[mark:].count("OCC exit message received"), 3, self.srv.log()[mark:])

    def test_wrong_password_fails_once_as_auth_failed(self):
        port = free_port()
        mark = len(self.srv.log())
        t0 = time.time()
        st, out = self.put("bad", self.srv.spec("127.0.0.1:%d" % port, idle=0, password=WRONG))
        self.assertLess(time.time() - t0, 20)
        self.assertEqual(st, 502, out)
        self.assertEqual(out["code"], "AUTH_FAILED")
        self.assertTrue(out["error"].startswith("AUTH_FAILED: the server refused the username or password"),
                        out["error"])
        self.assertEqual(out["status"]["state"], "error")
        # No loop: nothing dials the server again.
        self.ev.collect(10)
        self.assertEqual(self.srv.sessions(mark), 1, self.srv.log()[mark:])
        self.assertEqual(self.srv.count("Username/Password verification failed", mark), 1)
        self.assertFalse([m for m in self.ev.logs("bad") if "reconnect attempt" in m])
        st = self.status("bad")
        self.assertEqual((st["state"], st["code"]), ("error", "AUTH_FAILED"))
        self.assertNotIn(WRONG, json.dumps(self.ev.seen))
        # An on-demand proxy refuses its client (a general failure) with the
        # same code.
        port2 = free_port()
        self.assertEqual(self.put("bad2", self.srv.spec("127.0.0.1:%d" % port2, idle=30, password=WRONG))[0], 200)
        s, rep = socks_connect(port2, host=self.srv.tunnel_ip, dport=80)
        s.close()
        self.assertNotEqual(rep, 0)
        self.assertEqual(self.status("bad2")["code"], "AUTH_FAILED")

    def test_several_servers_the_first_ones_dead_unreachable_or_silent(self):
        # Each kind of server a start passes over, then the real one; the
        # next start goes to the one that answered.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        closed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        closed.bind(("127.0.0.1", 0))
        closed_port = closed.getsockname()[1]
        closed.close()
        closed_tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        closed_tcp.bind(("127.0.0.1", 0))
        closed_tcp_port = closed_tcp.getsockname()[1]
        closed_tcp.close()
        # An address on the server's link that nobody holds: no route off
        # the machine, and no answer.
        nobody = self.srv.server_ip.rsplit(".", 1)[0] + ".77"
        real = "remote %s %d\n" % (self.srv.server_ip, self.srv.port)
        # UDP and TCP servers mix in one list.
        servers = ("remote localhost %d\nremote %s %d\nremote 127.0.0.1 %d\nremote 127.0.0.1 %d tcp\n%s"
                   "server-poll-timeout 2\n" % (closed_port, nobody, self.srv.port, silent.getsockname()[1],
                                                closed_tcp_port, real))
        profile = self.srv.profile()
        self.assertIn(real, profile)
        profile = profile.replace(real, servers)
        port, mark = free_port(), len(self.ev.seen)
        try:
            self.assertEqual(self.put("multi", self.srv.spec("127.0.0.1:%d" % port, idle=30, profile=profile))[0], 200)
            t0 = time.time()
            self.transfer(port, self.srv.tunnel_ip, get=100000, up=100000)
            took = time.time() - t0
            self.ev.collect(0.2)
            msgs = self.ev.logs("multi", mark)
            tried = [m for m in msgs if m.startswith("remote ")]
            self.assertEqual(len(tried), 4, msgs)
            self.assertTrue(tried[0].startswith("remote localhost:%d (udp): udp: " % closed_port), tried)
            self.assertTrue(tried[1].startswith("remote %s:%d (udp): " % (nobody, self.srv.port)), tried)
            self.assertTrue(tried[2].startswith("remote 127.0.0.1:%d (udp): no answer to the reset"
                                                % silent.getsockname()[1]), tried)
            self.assertTrue(tried[3].startswith("remote 127.0.0.1:%d (tcp): tcp: connect 127.0.0.1:%d: "
                                                % (closed_tcp_port, closed_tcp_port)), tried)
            self.assertTrue(tried[3].endswith("; trying %s:%d (udp)" % (self.srv.server_ip, self.srv.port)), tried)
            self.assertLess(took, 15)
            # The next start goes straight to the server that answered.
            self.assertEqual(self.e.request("POST", "/tunnels/multi/sleep")[0], 200)
            mark = len(self.ev.seen)
            self.assertEqual(self.e.request("POST", "/tunnels/multi/wake")[0], 200)
            self.ev.collect(0.2)
            self.assertFalse([m for m in self.ev.logs("multi", mark) if m.startswith("remote ")],
                             self.ev.logs("multi", mark))
            self.transfer(port, self.srv.tunnel_ip, get=10000, up=10000)
        finally:
            silent.close()

    def test_profile_lines_that_shape_the_session(self):
        # Each case: lines put in the profile (the server's own line may be
        # replaced), the definition's login, and a log line that must show.
        real = "remote %s %d\n" % (self.srv.server_ip, self.srv.port)
        dns = self.srv.tunnel_ip
        login = "<auth-user-pass>\n%s\n%s\n</auth-user-pass>\n" % (self.srv.username, self.srv.password)
        cases = [
            # The pushed DNS server filtered out; the profile's own answers.
            ("pull-filter and the profile's DNS", ['pull-filter ignore "dhcp-option DNS"', "dhcp-option DNS " + dns],
             None, None, "dns []"),
            ("route-nopull and 2.6's dns line", ["route-nopull", "dns server 0 address %s:53" % dns], None, None,
             "dns []"),
            ("TLS 1.3 suite and group", ["tls-ciphersuites TLS_AES_128_GCM_SHA256", "tls-groups secp384r1"], None,
             None, "TLS up: TLS 1.3 TLS_AES_128_GCM_SHA256"),
            # Two blocks in random order: the udp6 one skipped, the UDP one used.
            ("connection blocks", ["remote-random"],
             "<connection>\nremote %s 443 udp6\n</connection>\n<connection>\nremote %s\nport %d\n</connection>\n"
             % (self.srv.server_ip, self.srv.server_ip, self.srv.port), None, "skipping remote"),
            # The login inline, the definition's left empty.
            ("inline login", [login], None, "", "data channel up"),
        ]
        for name, extra, servers, password, want in cases:
            with self.subTest(case=name):
                profile = self.srv.profile(extra=extra)
                if servers is not None:
                    profile = profile.replace(real, servers)
                port, mark = free_port(), len(self.ev.seen)
                spec = self.srv.spec("127.0.0.1:%d" % port, idle=30, profile=profile)
                if password is not None:
                    spec["openvpn"]["username"] = spec["openvpn"]["password"] = password
                self.assertEqual(self.put("shape", spec)[0], 200)
                s, rep = socks_connect(port, host="web.test", dport=80)
                self.assertEqual(rep, 0, self.ev.logs("shape", mark))
                self.assertEqual(http_get(s, "web.test", "/")[0], "HTTP/1.1 200 OK")
                s.close()
                self.transfer(port, self.srv.tunnel_ip, get=10000, up=10000)
                self.ev.collect(0.2)
                self.assertIn(want, "\n".join(self.ev.logs("shape", mark)))
                self.assertEqual(self.e.request("DELETE", "/tunnels/shape")[0], 200)
        # A pushed option the profile rejects ends the start, with its name.
        st, out = self.put("rejected", self.srv.spec("127.0.0.1:%d" % free_port(), idle=0,
                                                     extra=['pull-filter reject "ifconfig"']))
        self.assertEqual(st, 502, out)
        self.assertIn("the server pushed ifconfig, which the profile's pull-filter rejects", out["error"])

    def test_a_profile_without_a_server_takes_the_definitions(self):
        real = "remote %s %d\n" % (self.srv.server_ip, self.srv.port)
        template = self.srv.profile().replace(real, "")
        port = free_port()
        self.assertEqual(self.put("tmpl", self.srv.spec("127.0.0.1:%d" % port, idle=30, profile=template,
                                                        remote=self.srv.server_ip, port=self.srv.port))[0], 200)
        self.transfer(port, self.srv.tunnel_ip, get=10000, up=10000)
        st, out = self.put("tmpl2", self.srv.spec("127.0.0.1:%d" % free_port(), idle=0, profile=template))
        self.assertEqual(st, 502, out)
        self.assertEqual((out["code"], out["error"]), ("CONFIG", "profile: the profile names no remote server"))

    def test_a_client_key_the_security_level_refuses_fails_at_once_unless_the_profile_allows_it(self):
        weak = self.srv.weak_client()
        t0 = time.time()
        st, out = self.put("weak", self.srv.spec("127.0.0.1:%d" % free_port(), idle=0, cert=weak))
        self.assertLess(time.time() - t0, 5)
        self.assertEqual(st, 502, out)
        self.assertEqual(out["code"], "CONFIG")
        self.assertIn("client certificate unusable: TLS security level 2 refuses its key as too short", out["error"])
        # "tls-cert-profile legacy" (level 1) takes it, as OpenVPN 2.6 does by default.
        port = free_port()
        self.assertEqual(self.put("weak2", self.srv.spec("127.0.0.1:%d" % port, idle=30, cert=weak,
                                                         extra=["tls-cert-profile legacy"]))[0], 200)
        self.transfer(port, self.srv.tunnel_ip, get=10000, up=10000)

    def test_server_name_checks(self):
        cases = [
            ("server- name-prefix", None),
            ("server-01 name", None),
            ("client- name-prefix", 'server certificate CN "server-01" does not start with "client-"'),
            ("Server- name-prefix", 'server certificate CN "server-01" does not start with "Server-"'),
        ]
        for i, (verify, fault) in enumerate(cases):
            with self.subTest(verify=verify):
                pid = "v%d" % i
                port = free_port()
                t0 = time.time()
                st, out = self.put(pid, self.srv.spec("127.0.0.1:%d" % port, idle=0, verify=verify))
                if fault is None:
                    self.assertEqual(st, 200, out)
                    self.transfer(port, self.srv.tunnel_ip, get=100000, up=100000)
                else:
                    self.assertLess(time.time() - t0, 10)
                    self.assertEqual(st, 502, out)
                    self.assertEqual(out["status"]["state"], "error")
                    self.assertTrue(out["error"].startswith("TLS handshake: "), out["error"])
                    self.assertIn(fault, out["error"])
                    # A server that is not the one named: no time-out, though
                    # the text names the handshake.
                    self.assertEqual(out["code"], "START_FAILED")
                self.assertEqual(self.e.request("DELETE", "/tunnels/" + pid)[0], 200)


@unittest.skipUnless(ovpnnet.available(), "needs root, /dev/net/tun, openvpn, openssl and dnsmasq")
class OpenVPNImpostor(Base):
    """openvpn 2.6 presenting a client certificate of the profile's CA, as
    anyone holding a provider's shared client certificate could from the
    path: refused with or without a line on the server's purpose, before the
    credentials leave."""

    CASES = [
        (None, "server certificate is not meant for a TLS server "
               "(its extended key usage lacks TLS server authentication)"),
        ("remote-cert-tls server", "server certificate is not marked for TLS server use (remote-cert-tls server)"),
        ("ns-cert-type server", "server certificate is not marked for TLS server use (ns-cert-type server)"),
    ]

    def test_a_client_certificate_posing_as_the_server_is_refused(self):
        with ovpnnet.OvpnServer(impostor=True) as srv:
            for i, (purpose, fault) in enumerate(self.CASES):
                with self.subTest(purpose=purpose):
                    pid = "i%d" % i
                    st, out = self.put(pid, srv.spec("127.0.0.1:%d" % free_port(), idle=0, verify=None,
                                                     purpose=purpose))
                    self.assertEqual(st, 502, out)
                    self.assertEqual(out["code"], "START_FAILED")
                    self.assertEqual(out["error"], "TLS handshake: " + fault)
                    self.assertEqual(out["status"]["state"], "error")
                    self.assertEqual(self.e.request("DELETE", "/tunnels/" + pid)[0], 200)
            # An on-demand proxy's client gets a general failure, not a
            # time-out (which would tell it to wait and try again).
            port = free_port()
            self.assertEqual(self.put("od", srv.spec("127.0.0.1:%d" % port, idle=30, verify=None))[0], 200)
            s, rep = socks_connect(port, host=srv.tunnel_ip, dport=80)
            s.close()
            self.assertEqual(rep, 5)
            self.assertEqual(self.status("od")["code"], "START_FAILED")
            self.assertEqual(self.e.request("DELETE", "/tunnels/od")[0], 200)
            # The credentials never reached the impostor.
            self.assertEqual(srv.logins(), 0)


@unittest.skipUnless(ovpnnet.available(), "needs root, /dev/net/tun, openvpn, openssl and dnsmasq")
class OpenVPNPinnedServer(Base):
    """A self-signed server that profiles pin by its fingerprint
    (peer-fingerprint), with no CA."""

    def test_the_pinned_server_serves_and_any_other_is_refused(self):
        with ovpnnet.OvpnServer(self_signed=True) as srv:
            good = srv.fingerprint("selfsigned")
            cases = [
                ("pinned", [good], None),
                ("one of several", [srv.fingerprint("server"), good], None),
                # The CA's leaf with the name the profile checks: not pinned.
                ("another certificate", [srv.fingerprint("server")],
                 "server certificate fingerprint %s matches no peer-fingerprint" % good.upper()),
            ]
            for i, (name, pins, fault) in enumerate(cases):
                with self.subTest(case=name):
                    pid, port = "f%d" % i, free_port()
                    st, out = self.put(pid, srv.spec("127.0.0.1:%d" % port, idle=0, pin=pins, ca=False))
                    if fault is None:
                        self.assertEqual(st, 200, out)
                        self.transfer(port, srv.tunnel_ip, get=1000000, up=1000000)
                    else:
                        self.assertEqual(st, 502, out)
                        self.assertEqual((out["code"], out["error"]), ("START_FAILED", "TLS handshake: " + fault))
                    self.assertEqual(self.e.request("DELETE", "/tunnels/" + pid)[0], 200)
            # Two sessions logged in; the refused one never sent the credentials.
            self.assertEqual(srv.logins(), 2)


@unittest.skipUnless(ovpnnet.available(), "needs root, /dev/net/tun, openvpn, openssl and dnsmasq")
class OpenVPNServerVariants(Base):
    """One server per variant; data both ways through an always-on proxy,
    and the cipher and peer id the session settled on."""

    # (name, server options, profile overrides, cipher, peer id)
    VARIANTS = [
        ("no tls-auth", {"tls_auth": False}, {}, "AES-256-GCM", 0),
        ("AES-128-GCM pushed", {"ciphers": "AES-128-GCM"}, {}, "AES-128-GCM", 0),
        ("CHACHA20-POLY1305 pushed", {"ciphers": "CHACHA20-POLY1305"}, {}, "CHACHA20-POLY1305", 0),
        # Servers whose only cipher is CBC with an HMAC; the profile names it.
        ("AES-256-CBC, SHA1", {"ciphers": "AES-256-CBC"}, {"extra": ["data-ciphers AES-256-GCM:AES-256-CBC"]},
         "AES-256-CBC", 0),
        ("AES-256-CBC, SHA256", {"ciphers": "AES-256-CBC", "extra": ["auth SHA256"]},
         {"auth": "SHA256", "extra": ["data-ciphers AES-256-GCM:AES-256-CBC"]}, "AES-256-CBC", 0),
        ("AES-128-CBC, SHA512, cipher line, fragment 1000", {"ciphers": "AES-128-CBC", "extra": ["auth SHA512"],
                                                             "fragment": 1000},
         {"auth": "SHA512", "cipher": "AES-128-CBC"}, "AES-128-CBC", 0),
        ("AES-192-CBC, SHA256, no peer-id", {"ciphers": "AES-192-CBC", "extra": ["auth SHA256"], "peer_id": False},
         {"auth": "SHA256", "cipher": "AES-192-CBC"}, "AES-192-CBC", -1),
        ("no peer-id", {"peer_id": False}, {}, "AES-256-GCM", -1),
        ("comp-lzo both sides", {"comp_lzo": True}, {}, "AES-256-GCM", 0),
        ("fragment 1300", {"fragment": 1300}, {}, "AES-256-GCM", 0),
        ("fragment 576", {"fragment": 576}, {}, "AES-256-GCM", 0),
        ("compress pushed", {"compress": ""}, {}, "AES-256-GCM", 0),
        ("compress stub pushed", {"compress": "stub"}, {}, "AES-256-GCM", 0),
        ("compress stub-v2 pushed", {"compress": "stub-v2"}, {}, "AES-256-GCM", 0),
        # Providers' profiles: a login and no client certificate; the
        # tls-auth direction on its own line.
        ("no client certificate", {"certless": True}, {"client_cert": False}, "AES-256-GCM", 0),
        ("tls-auth direction on its line", {}, {"direction_on_line": True}, "AES-256-GCM", 0),
        ("tls-crypt", {"tls_auth": False, "tls_crypt": True}, {}, "AES-256-GCM", 0),
        # A key of the client's own, wrapped by the server's.
        ("tls-crypt-v2", {"tls_auth": False, "tls_crypt_v2": True}, {}, "AES-256-GCM", 0),
        ("tls-crypt-v2 over TCP, no client certificate", {"tls_auth": False, "tls_crypt_v2": True, "proto": "tcp",
                                                          "certless": True}, {"client_cert": False}, "AES-256-GCM", 0),
        # One TCP connection, every packet behind its length.
        ("TCP", {"proto": "tcp"}, {}, "AES-256-GCM", 0),
        ("TCP, tls-crypt, comp-lzo", {"proto": "tcp", "tls_auth": False, "tls_crypt": True, "comp_lzo": True}, {},
         "AES-256-GCM", 0),
        # The framing from the profile alone: the server pushes none.
        ("compress stub-v2 in the profile", {"extra": ["compress stub-v2"]}, {"extra": ["compress stub-v2"]},
         "AES-256-GCM", 0),
        ("compress stub in the profile", {"extra": ["compress stub"]}, {"extra": ["compress stub"]},
         "AES-256-GCM", 0),
        ("tls-crypt, no client certificate", {"tls_auth": False, "tls_crypt": True, "certless": True},
         {"client_cert": False}, "AES-256-GCM", 0),
        # A small mssfix: the stack's segments shrink to fit.
        ("mssfix 700 in the profile", {}, {"extra": ["mssfix 700"]}, "AES-256-GCM", 0),
        # The profile's data-ciphers bound what the server may pick.
        ("data-ciphers in the profile", {}, {"cipher": "AES-128-GCM", "extra": ["data-ciphers AES-128-GCM"]},
         "AES-128-GCM", 0),
        # An installer's TLS lines, its cipher by the standard name.
        ("TLS lines of an installer", {"tls_auth": False, "tls_crypt": True},
         {"extra": ["tls-version-min 1.2", "tls-version-max 1.2", "tls-cipher TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256",
                    "tls-cert-profile preferred"]}, "AES-256-GCM", 0),
    ]

    def test_variants(self):
        for i, (name, server, profile, cipher, peer) in enumerate(self.VARIANTS):
            with self.subTest(variant=name):
                with ovpnnet.OvpnServer(**server) as srv:
                    pid, port, mark = "x%d" % i, free_port(), len(self.ev.seen)
                    st, out = self.put(pid, srv.spec("127.0.0.1:%d" % port, idle=0, **profile))
                    self.assertEqual(st, 200, (out, srv.log()[-3000:]))
                    self.transfer(port, srv.tunnel_ip, get=1000000, up=1000000)
                    s, rep = socks_connect(port, host="web.test", dport=80)
                    self.assertEqual(rep, 0)
                    self.assertEqual(http_get(s, "web.test", "/")[0], "HTTP/1.1 200 OK")
                    s.close()
                    self.ev.collect(0.2)
                    up = [m for m in self.ev.logs(pid, mark) if m.startswith("data channel up:")]
                    self.assertEqual(len(up), 1, self.ev.logs(pid, mark))
                    self.assertIn("cipher %s, peer-id %d," % (cipher, peer), up[0])
                    # openvpn 2.6 in server mode keys the data channel by the
                    # TLS exporter once the client announces it; its
                    # point-to-point mode (no peer-id) by the PRF.
                    self.assertIn("keys from the %s" % ("PRF" if peer < 0 else "TLS exporter"), up[0])
                    # Over UDP openvpn 2.6 keeps no state for a tls-crypt-v2
                    # client until it has the wrapped key a second time.
                    control = [m for m in self.ev.logs(pid, mark) if m.startswith("control channel up")]
                    self.assertEqual(server.get("tls_crypt_v2", False) and server.get("proto", "udp") == "udp",
                                     control[0].endswith("the wrapped client key sent again as it asked"), control)
                    st = self.status(pid)
                    self.assertEqual((st["state"], st["reconnects"]), ("up", 0))
                    self.assertFalse([m for m in self.ev.logs(pid, mark) if "dropped data packet" in m])
                    self.assertEqual(self.e.request("DELETE", "/tunnels/" + pid)[0], 200)

    # Servers that compress what they send (the client decompresses, and
    # never compresses): (name, server options, profile overrides)
    COMPRESSING = [
        ("comp-lzo adaptive", {"comp_lzo": "adaptive"}, {}),
        ("comp-lzo yes", {"comp_lzo": "yes"}, {}),
        ("compress lzo", {"compress": "lzo"}, {}),
        ("compress lz4", {"compress": "lz4"}, {}),
        ("compress lz4-v2", {"compress": "lz4-v2"}, {}),
        ("comp-lzo adaptive, fragment 576", {"comp_lzo": "adaptive", "fragment": 576}, {}),
        # The framing from the profile alone: the server pushes none.
        ("compress lz4-v2 in the profile", {"extra": ["compress lz4-v2", "allow-compression yes"]},
         {"extra": ["compress lz4-v2"]}),
    ]

    def test_compressing_servers(self):
        for i, (name, server, profile) in enumerate(self.COMPRESSING):
            with self.subTest(variant=name):
                with ovpnnet.OvpnServer(**server) as srv:
                    pid, port, mark, smark = "c%d" % i, free_port(), len(self.ev.seen), len(srv.log())
                    st, out = self.put(pid, srv.spec("127.0.0.1:%d" % port, idle=0, **profile))
                    self.assertEqual(st, 200, (out, srv.log()[-3000:]))
                    # Text first: an adaptive server that has just seen noise
                    # stops compressing for a while.
                    rx = self.status(pid)["rx"]
                    self.transfer(port, srv.tunnel_ip, get=1000000, up=1000000, kind="text")
                    # Fewer bytes arrived than the text fetched, acknowledgements
                    # of the upload included: the server did compress.
                    self.assertLess(self.status(pid)["rx"] - rx, 1000000)
                    self.transfer(port, srv.tunnel_ip, get=1000000, up=1000000, kind="noise")
                    self.ev.collect(0.2)
                    st = self.status(pid)
                    self.assertEqual((st["state"], st["reconnects"]), ("up", 0))
                    self.assertFalse([m for m in self.ev.logs(pid, mark) if "dropped data packet" in m])
                    # Nor did the server drop what the client framed.
                    complaints = [l for l in srv.log()[smark:].splitlines()
                                  if "error" in l.lower() or "bad " in l.lower()]
                    self.assertFalse(complaints)
                    self.assertEqual(self.e.request("DELETE", "/tunnels/" + pid)[0], 200)

    def test_without_pushed_dns_names_fail_and_addresses_work(self):
        # The fallback DNS server is asked inside the tunnel, where nothing
        # answers it: the namespace has no route off the machine.
        with ovpnnet.OvpnServer(dns=False) as srv:
            port = free_port()
            self.put_up("p", srv.spec("127.0.0.1:%d" % port, idle=0))
            self.ev.collect(0.2)
            self.assertIn("dns []", "\n".join(self.ev.logs("p")))
            s, rep = socks_connect(port, host="web.test", dport=80, timeout=60)
            s.close()
            self.assertNotEqual(rep, 0)
            self.transfer(port, srv.tunnel_ip, get=100000, up=100000)


def check_pattern(data, offset):
    """Whether data is what /bytes/N sends from offset on."""
    block = webserver.BLOCK
    at = offset % len(block)
    while data:
        n = min(len(data), len(block) - at)
        if data[:n] != block[at:at + n]:
            return False
        data, at = data[n:], 0
    return True


class StreamingDownload(threading.Thread):
    """One SOCKS5 connection that streams /bytes/N and checks every byte as
    it comes, until stopped; at most rate bytes a second when given."""

    def __init__(self, port, host, rate=None):
        super().__init__(daemon=True)
        self.s, rep = socks_connect(port, host=host, dport=80)
        assert rep == 0, rep
        self.s.sendall(b"GET /bytes/100000000000 HTTP/1.1\r\nHost: x\r\n\r\n")
        self.rate, self.got, self.error, self.stop = rate, 0, None, threading.Event()

    def run(self):
        try:
            self.s.settimeout(30)
            head = b""
            while b"\r\n\r\n" not in head:
                head += self.s.recv(4096)
            head, body = head.split(b"\r\n\r\n", 1)
            t0 = time.time()
            while not self.stop.is_set():
                if not check_pattern(body, self.got):
                    self.error = "corrupted bytes at %d" % self.got
                    return
                self.got += len(body)
                while self.rate and self.got > self.rate * (time.time() - t0) and not self.stop.is_set():
                    time.sleep(0.05)
                body = self.s.recv(1 << 18)
                if not body:
                    self.error = "the connection ended after %d bytes" % self.got
                    return
        except OSError as e:
            self.error = "%s after %d bytes" % (e, self.got)
        finally:
            self.s.close()


class StreamingUpload(threading.Thread):
    """One SOCKS5 connection that uploads body after body (kept alive),
    each checked by the server's answer, until stopped."""

    def __init__(self, port, host, size=4000000):
        super().__init__(daemon=True)
        self.s, rep = socks_connect(port, host=host, dport=80)
        assert rep == 0, rep
        self.host, self.size, self.sent, self.error, self.stop = host, size, 0, None, threading.Event()

    def answer(self):
        """One answer on the kept-alive connection: (status line, body)."""
        data = b""
        while b"\r\n\r\n" not in data:
            d = self.s.recv(4096)
            if not d:
                raise OSError("the connection ended")
            data += d
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        length = next(int(h.split(":", 1)[1]) for h in lines if h.lower().startswith("content-length:"))
        while len(body) < length:
            d = self.s.recv(4096)
            if not d:
                raise OSError("the connection ended")
            body += d
        return lines[0], body

    def run(self):
        try:
            self.s.settimeout(30)
            i = 0
            while not self.stop.is_set():
                body = webserver.noise(self.size + i)
                self.s.sendall(("POST /upload HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n"
                                % (self.host, len(body))).encode() + body)
                line, answer = self.answer()
                if line != "HTTP/1.1 200 OK" or answer.decode().strip() != upload_answer(body):
                    self.error = "upload %d answered %r %r" % (i, line, answer)
                    return
                self.sent += len(body)
                i += 1
        except OSError as e:
            self.error = "%s after %d bytes" % (e, self.sent)
        finally:
            self.s.close()


@unittest.skipUnless(ovpnnet.available(), "needs root, /dev/net/tun, openvpn, openssl and dnsmasq")
class OpenVPNRenegotiation(Base):
    """Servers that renegotiate their keys every few seconds: the session
    goes on with each new key, and the connections through it never notice."""

    def renegotiations(self, pid, start=0):
        return [m for m in self.ev.logs(pid, start) if m.startswith("renegotiated key ")]

    def test_connections_at_full_speed_both_ways_live_through_renegotiations(self):
        for name, server in (("tls-auth", {}), ("tls-crypt", {"tls_auth": False, "tls_crypt": True}),
                             ("tls-crypt-v2-tcp", {"tls_auth": False, "tls_crypt_v2": True, "proto": "tcp"})):
            with self.subTest(wrapper=name), ovpnnet.OvpnServer(reneg_sec=4, **server) as srv:
                pid, port, mark = "r-" + name, free_port(), len(self.ev.seen)
                self.put_up(pid, srv.spec("127.0.0.1:%d" % port, idle=0))
                down = StreamingDownload(port, srv.tunnel_ip)
                up = StreamingUpload(port, srv.tunnel_ip)
                down.start()
                up.start()
                i = mark
                for _ in range(3):
                    i, _ = self.ev.wait_log(pid, "renegotiated key ", 15, i)
                    i += 1
                self.ev.collect(1)
                down.stop.set()
                up.stop.set()
                down.join(40)
                up.join(40)
                self.assertIsNone(down.error)
                self.assertIsNone(up.error)
                self.assertGreater(down.got, 1000000)
                self.assertGreater(up.sent, 1000000)
                st = self.status(pid)
                self.assertEqual((st["state"], st["reconnects"]), ("up", 0))
                logs = self.ev.logs(pid, mark)
                self.assertFalse([m for m in logs if "tunnel ended" in m or "dropped" in m], logs)
                self.assertGreaterEqual(len(self.renegotiations(pid, mark)), 3)
                # One session: its hard reset was the only one.
                self.assertEqual(srv.count("Peer Connection Initiated"), 1, srv.log()[-3000:])
                self.assertEqual(self.e.request("DELETE", "/tunnels/" + pid)[0], 200)

    def test_a_server_token_stands_in_for_a_password_changed_meanwhile(self):
        # With auth-gen-token the server checks only its token after the
        # first key: a password changed since (or a one-time one) must not
        # be sent again.
        # (openvpn wants the token's renewal, reneg-sec here, at least twice its hand-window.)
        with ovpnnet.OvpnServer(reneg_sec=4, extra=["auth-gen-token", "hand-window 2"]) as srv:
            port = free_port()
            self.put_up("p", srv.spec("127.0.0.1:%d" % port, idle=0))
            srv.set_password("changed meanwhile")
            # Traffic goes on meanwhile: the server sends each renewed token
            # when it next has something to do for this client.
            deadline = time.time() + 30
            while len([m for m in self.ev.logs("p") if m.startswith("renegotiated key ")]) < 3:
                self.assertLess(time.time(), deadline, self.ev.logs("p"))
                self.transfer(port, srv.tunnel_ip, get=100000, up=100000)
                self.ev.collect(0.3)
            st = self.status("p")
            self.assertEqual((st["state"], st["reconnects"]), ("up", 0))
            self.assertFalse([m for m in self.ev.logs("p") if "auth-token " in m and "[hidden]" not in m])

    def test_a_refused_reconnect_stops_the_loop(self):
        # The password changes on the server: the next renegotiation is
        # refused, the session ends, and the reconnect that follows gets
        # AUTH_FAILED, which ends the loop.
        with ovpnnet.OvpnServer(reneg_sec=10) as srv:
            port = free_port()
            self.put_up("p", srv.spec("127.0.0.1:%d" % port, idle=0))
            srv.set_password("changed meanwhile")
            _, ev = self.ev.wait(lambda ev: ev["event"] == "state" and ev["status"]["id"] == "p"
                                 and ev["status"].get("code") == "AUTH_FAILED", 90)
            self.assertEqual(ev["status"]["state"], "error")
            mark = len(srv.log())
            self.ev.collect(12)
            self.assertEqual(srv.sessions(mark), 0, srv.log()[mark:])
            msgs = self.ev.logs("p")
            self.assertTrue(any("reconnecting" in m for m in msgs), msgs)
            self.assertFalse([m for m in msgs if "reconnect attempt" in m], msgs)
            st = self.status("p")
            self.assertEqual((st["state"], st["code"]), ("error", "AUTH_FAILED"))


def read_to_end(s, timeout):
    """True when the peer ends the connection (close or reset) in time."""
    s.settimeout(timeout)
    try:
        while s.recv(1 << 20):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


@unittest.skipUnless(ovpnnet.available(), "needs root, /dev/net/tun, openvpn, openssl and dnsmasq")
class OpenVPNServerGone(Base):
    def start_download(self, srv, port):
        self.put_up("p", srv.spec("127.0.0.1:%d" % port, idle=0))
        s, rep = socks_connect(port, host=srv.tunnel_ip, dport=80)
        self.assertEqual(rep, 0)
        s.sendall(b"GET /bytes/2000000000 HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(len(recv_exact(s, 1 << 20)), 1 << 20)
        return s

    def test_a_closed_port_reported_by_the_system_ends_no_session(self):
        # A stopped server's port is closed: the system reports the next
        # datagrams as undeliverable. Anyone on the path can forge such a
        # report, so once the server has answered it ends nothing; the
        # silence limit decides (the next test).
        with ovpnnet.OvpnServer() as srv:
            port = free_port()
            s = self.start_download(srv, port)
            srv.stop()
            i, _ = self.ev.wait_log("p", "dropped report of the server unreachable: udp: connection refused", 15)
            self.ev.collect(1)
            self.assertFalse([m for m in self.ev.logs("p", i) if "tunnel ended" in m], self.ev.logs("p", i))
            st = self.status("p")
            self.assertEqual((st["state"], st["reconnects"]), ("up", 0))
            s.close()

    def test_a_new_address_of_this_machine_ends_the_session_at_once_and_the_proxy_reconnects(self):
        # As on moving to another network: the address the tunnel's socket
        # sends from goes away, another takes over the route to the server.
        with ovpnnet.OvpnServer() as srv:
            port = free_port()
            s = self.start_download(srv, port)
            net = srv.server_ip.rsplit(".", 1)[0] + ".0/24"
            # Should the link's route ever go, the server's traffic stays here.
            ovpnnet.sh("ip route add blackhole %s metric 4242" % net)
            try:
                new = srv.host_ip.rsplit(".", 1)[0] + ".3"
                ovpnnet.sh("sysctl -qw net.ipv4.conf.%s.promote_secondaries=1" % srv.veth)
                ovpnnet.sh("ip addr add %s/24 dev %s && ip addr del %s/24 dev %s"
                           % (new, srv.veth, srv.host_ip, srv.veth))
                t0 = time.time()
                i, _ = self.ev.wait_log("p", "tunnel ended (udp: sending: network is unreachable (this machine's "
                                        "address changed)), reconnecting", 15)
                self.assertTrue(read_to_end(s, 10), "the relay through the ended tunnel stayed open")
                s.close()
                self.ev.wait_log("p", "connected in", 20, i)
                self.assertLess(time.time() - t0, 20)
                self.transfer(port, srv.tunnel_ip, get=200000, up=200000)
            finally:
                ovpnnet.sh("ip route del blackhole %s metric 4242" % net, check=False)

    def test_over_tcp_a_restarted_server_ends_the_session_at_once_and_the_proxy_reconnects(self):
        # Over TCP the server's end of the connection says what silence
        # says over UDP, only at once.
        with ovpnnet.OvpnServer(proto="tcp") as srv:
            port = free_port()
            s = self.start_download(srv, port)
            t0 = time.time()
            srv.stop()
            srv.start()
            i, _ = self.ev.wait_log("p", "tunnel ended (tcp: the server closed the connection), reconnecting", 15)
            self.assertLess(time.time() - t0, 15)
            self.assertTrue(read_to_end(s, 10), "the relay through the ended tunnel stayed open")
            s.close()
            self.ev.wait_log("p", "connected in", 45, i)
            st = self.status("p")
            self.assertEqual((st["state"], st["reconnects"]), ("up", 1))
            self.transfer(port, srv.tunnel_ip, get=2000000, up=2000000)
            self.assertEqual(srv.sessions(), 2)

    def test_a_silent_server_ends_the_session_after_60_s_and_the_proxy_reconnects(self):
        # Slow, about 70 s: a frozen server keeps its port, so only the
        # silence tells.
        with ovpnnet.OvpnServer() as srv:
            port = free_port()
            s = self.start_download(srv, port)
            srv.pause()
            t0 = time.time()
            i, _ = self.ev.wait_log("p", "tunnel ended (the server stopped answering), reconnecting", 80)
            took = time.time() - t0
            self.assertGreater(took, 58)
            self.assertLess(took, 70)
            self.assertTrue(read_to_end(s, 10), "the relay through the ended tunnel stayed open")
            s.close()
            st = self.status("p")
            self.assertNotEqual(st["state"], "up")
            self.assertEqual(st["reconnects"], 1)
            srv.resume()
            self.ev.wait_log("p", "connected in", 45, i)
            st = self.status("p")
            self.assertEqual((st["state"], st["reconnects"]), ("up", 1))
            self.transfer(port, srv.tunnel_ip, get=200000, up=200000)
            self.assertEqual(srv.sessions(), 2)


@unittest.skipUnless(ovpnnet.available(), "needs root, /dev/net/tun, openvpn, openssl and dnsmasq")
@unittest.skipUnless(SLOW, "takes five minutes; set QS_SLOW_TESTS=1")
class OpenVPNFiveMinutes(Base):
    """Two five-minute watches at once: an idle tunnel to a server that pings
    once a minute, and one TCP connection streaming through a tunnel to a
    server that renegotiates every 30 s."""

    def test_an_idle_tunnel_stays_up_and_a_connection_lives_through_renegotiations(self):
        with ovpnnet.OvpnServer(keepalive=(60, 300)) as idle, ovpnnet.OvpnServer(reneg_sec=30) as reneg:
            port, rport = free_port(), free_port()
            self.put_up("p", idle.spec("127.0.0.1:%d" % port, idle=0))
            self.put_up("r", reneg.spec("127.0.0.1:%d" % rport, idle=0))
            self.transfer(port, idle.tunnel_ip, get=100000, up=100000)
            down = StreamingDownload(rport, reneg.tunnel_ip, rate=2000000)
            down.start()
            deadline = time.time() + 305
            while time.time() < deadline:
                self.ev.collect(5)
                ended = [m for m in self.ev.logs("p") + self.ev.logs("r") if "tunnel ended" in m]
                self.assertFalse(ended, ended)
                self.assertIsNone(down.error)
            down.stop.set()
            down.join(40)
            self.assertIsNone(down.error)
            print("streamed %d bytes through %d renegotiations" % (
                down.got, len([m for m in self.ev.logs("r") if m.startswith("renegotiated key ")])))
            self.assertGreater(down.got, 200 * 1000000)
            self.assertGreaterEqual(len([m for m in self.ev.logs("r") if m.startswith("renegotiated key ")]), 9)
            for pid, srv in (("p", idle), ("r", reneg)):
                st = self.status(pid)
                self.assertEqual((st["state"], st["reconnects"]), ("up", 0))
                self.assertEqual(srv.count("Peer Connection Initiated"), 1)
            self.assertGreater(self.status("p")["lastActive"], time.time() - 65)
            self.transfer(port, idle.tunnel_ip, get=100000, up=100000)


if __name__ == "__main__":
    unittest.main()
