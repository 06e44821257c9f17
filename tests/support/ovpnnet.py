"""An OpenVPN 2.6 server in a network namespace of its own, for tests, the
demo and the benchmarks: openvpn as a UDP server on the namespace's end of a
veth pair, with a PKI, a tls-auth key and a user/password check made for the
instance; a web server (see webserver.py) and a DNS server that knows
web.test, both on the server's tunnel address. The host reaches the
namespace over the veth pair; the namespace has no route off the machine.
Everything is created under names of its own and removed by close().

NativeClient runs the openvpn client itself in the host namespace against
such a server, on a tun device of its own, taking no route and no DNS
setting from the server beyond its own tunnel subnet."""

import itertools
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time

from wgnet import sh  # noqa: F401 (also used by importers)

HERE = os.path.dirname(os.path.abspath(__file__))
_counter = itertools.count()

USERNAME = "quelstra"
PASSWORD = "correct horse battery staple"
PORT = 1194

# A CA of the openssl CLI with one extension section per kind of leaf; every
# certificate is valid from 2020 to 2049 so a test machine's clock never
# matters.
CA_CONF = """[ca]
default_ca = test
[test]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
[req]
distinguished_name = dn
[dn]
[v3_ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyAgreement
extendedKeyUsage = serverAuth
[client]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyAgreement
extendedKeyUsage = clientAuth
"""


def available():
    return (os.geteuid() == 0 and os.path.exists("/dev/net/tun")
            and subprocess.run("command -v openvpn && command -v openssl && command -v dnsmasq", shell=True,
                               stdout=subprocess.DEVNULL).returncode == 0)


def _free_24(prefix):
    """A /24 under prefix (such as "10.98") that no address or route of the
    host uses yet."""
    for _ in range(100):
        k = random.randrange(1, 250)
        net = "%s.%d.0/24" % (prefix, k)
        if not sh("ip -4 addr show to " + net, check=False) and not sh("ip -4 route show to match " + net +
                                                                       " | grep -v '^default'", check=False):
            return k
    raise RuntimeError("no free /24 under %s" % prefix)


def _write(path, text, mode=0o600):
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as f:
        f.write(text)


def _stop_proc(p, timeout=5):
    """Ends a process started in a session of its own, by its own id."""
    if p is None or p.poll() is not None:
        return
    try:
        os.killpg(p.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        p.wait(timeout)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()


class OvpnServer:
    """openvpn as a UDP server in a namespace of its own.

    Options of the variants the tests need:
      tls_auth     tls-auth key (server key direction 0) or none
      ciphers      the server's data-ciphers list; the cipher it pushes is the
                   first one the client also offers
      peer_id      False makes the server push no peer-id (the client then
                   speaks the older data packet format): a point-to-point
                   TLS server, which checks no user name and password and
                   serves one client at a time
      comp_lzo     True: "comp-lzo no" on the server, pushed too; or a mode
                   ("yes", "adaptive"): the server compresses with LZO in that
                   mode, pushed too; profile() then names comp-lzo as well
      compress     None, or "" / "stub" / "stub-v2" / "lzo" / "lz4" /
                   "lz4-v2": "compress <that>" on the server and pushed (the
                   last three compress for real)
      fragment     fragment size of the server (and of profile()); 0 for none
      reneg_sec    the server's key renegotiation period
      keepalive    (interval, timeout) of the server, pushed by it
      dns          push the server's tunnel address as the DNS server
      extra        further server config lines
      tls_crypt    tls-crypt with the static key (then give tls_auth=False)
      proto        "udp" or "tcp" (then no fragment): the server's and profile()'s
      tls_crypt_v2 tls-crypt-v2: a server key, and a client key of its own for
                   profile() (then give tls_auth=False)
      self_signed  the server presents a self-signed certificate of its own
                   (CN server-01, for TLS servers), as pinned servers do
      certless     the server asks clients for no certificate, only the login
                   ("verify-client-cert none"), as most providers' do
      impostor     the server presents the client's certificate and key (of
                   the same CA), as anyone holding a provider's shared client
                   certificate could
    """

    def __init__(self, tls_auth=True, ciphers="AES-256-GCM:AES-128-GCM", peer_id=True, comp_lzo=False,
                 compress=None, fragment=0, reneg_sec=None, keepalive=None, dns=True, extra=(), impostor=False,
                 certless=False, tls_crypt=False, proto="udp", self_signed=False, tls_crypt_v2=False):
        n = next(_counter)
        tag = "%dx%d" % (os.getpid() % 100000, n)
        self.ns = "qs-o" + tag
        self.veth, self.peer_veth, self.tun = "qsoa" + tag, "qsob" + tag, "qsot" + tag
        self.tls_auth, self.ciphers, self.peer_id = tls_auth, ciphers, peer_id
        self.comp_lzo, self.compress, self.fragment = comp_lzo, compress, fragment
        self.reneg_sec, self.keepalive, self.dns, self.extra = reneg_sec, keepalive, dns, list(extra)
        self.impostor, self.certless, self.tls_crypt = impostor, certless, tls_crypt
        self.proto, self.self_signed, self.tls_crypt_v2 = proto, self_signed, tls_crypt_v2
        self.procs = {}
        self.dir = None
        self.created_ns = self.created_link = False
        self.port = PORT
        self.username, self.password = USERNAME, PASSWORD
        try:
            self._setup()
        except BaseException:
            self.close()
            raise

    # --- setup ---

    def _setup(self):
        self.dir = tempfile.mkdtemp(prefix="qs-ovpn-")
        self._make_pki()
        k = _free_24("10.98")
        self.host_ip, self.server_ip = "10.98.%d.2" % k, "10.98.%d.1" % k
        t = _free_24("10.89")
        self.tunnel_net = "10.89.%d.0" % t
        self.tunnel_ip = "10.89.%d.1" % t  # the server's own address in the tunnel
        sh("ip netns add " + self.ns)
        self.created_ns = True
        self.nsh("ip link set lo up")
        sh("ip link add %s type veth peer name %s" % (self.veth, self.peer_veth))
        self.created_link = True
        sh("ip link set %s netns %s" % (self.peer_veth, self.ns))
        sh("ip addr add %s/24 dev %s && ip link set %s up" % (self.host_ip, self.veth, self.veth))
        self.nsh("ip addr add %s/24 dev %s && ip link set %s up" % (self.server_ip, self.peer_veth, self.peer_veth))
        self._write_config()
        self.start()
        # Both bind to the tunnel address, which exists now; their sockets
        # outlive the address when the server is stopped and serve again
        # once it is back.
        self._spawn("web", ["python3", os.path.join(HERE, "webserver.py"), self.tunnel_ip, "80"])
        self._spawn("dns", ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
                            "--listen-address=" + self.tunnel_ip, "--address=/web.test/" + self.tunnel_ip,
                            "--pid-file", "--user=root", "--log-facility=/dev/null"])
        probe = "python3 -c 'import socket; socket.create_connection((\"%s\", 80), 1)'" % self.tunnel_ip
        deadline = time.time() + 10
        while self.nsh(probe, check=False) is None:
            if time.time() > deadline:
                raise RuntimeError("the web server did not start")
            time.sleep(0.05)

    def _make_pki(self):
        d = self.dir
        _write(d + "/ca.cnf", CA_CONF.format(dir=d))
        _write(d + "/index.txt", "")
        _write(d + "/serial", "1000\n")
        for name, cn, ext in (("ca", "test-ca", "v3_ca"), ("server", "server-01", "server"),
                              ("client", "client-01", "client")):
            base = "%s/%s" % (d, name)
            sign = (" -selfsign -keyfile %s.key" % base if name == "ca"
                    else " -cert %s/ca.crt -keyfile %s/ca.key" % (d, d))
            sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out %s.key" % base)
            sh("openssl req -new -config %s/ca.cnf -key %s.key -subj /CN=%s -out %s.csr" % (d, base, cn, base))
            sh("openssl ca -batch -config %s/ca.cnf%s -in %s.csr -out %s.crt -extensions %s "
               "-startdate 20200101000000Z -enddate 20491231000000Z" % (d, sign, base, base, ext))
        sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout %s/selfsigned.key "
           "-out %s/selfsigned.crt -subj /CN=server-01 -days 3650 -addext extendedKeyUsage=serverAuth "
           "-addext keyUsage=critical,digitalSignature" % (d, d))
        sh("openvpn --genkey secret %s/ta.key" % d)
        sh("openvpn --genkey tls-crypt-v2-server %s/v2server.key" % d)
        sh("openvpn --tls-crypt-v2 %s/v2server.key --genkey tls-crypt-v2-client %s/v2client.key" % (d, d))
        # openvpn hands the script a file holding the user name and the
        # password, one a line; any other pair is refused.
        self.set_password(self.password)

    def set_password(self, password):
        """Changes the one password the server accepts, for the sessions that
        start from now on."""
        self.password = password
        # Each call is counted: a client that refuses the server must never
        # send it the credentials.
        _write(self.dir + "/auth.sh", "#!/bin/sh\necho >> %s/auth.calls\n"
               "[ \"$(sed -n 1p \"$1\")\" = '%s' ] && "
               "[ \"$(sed -n 2p \"$1\")\" = '%s' ]\n" % (self.dir, self.username, password), 0o700)

    def weak_client(self):
        """A client certificate of this server's CA with a 1024-bit RSA key,
        as some providers still hand out; the file names, in the test's
        folder, for profile(cert=...)."""
        d, base = self.dir, self.dir + "/weak"
        if not os.path.exists(base + ".crt"):
            sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out %s.key" % base)
            sh("openssl req -new -config %s/ca.cnf -key %s.key -subj /CN=client-weak -out %s.csr" % (d, base, base))
            sh("openssl ca -batch -config %s/ca.cnf -cert %s/ca.crt -keyfile %s/ca.key -in %s.csr -out %s.crt "
               "-extensions client -startdate 20200101000000Z -enddate 20491231000000Z" % (d, d, d, base, base))
        return ("weak.crt", "weak.key")

    def logins(self):
        """How many times a client's credentials reached the server."""
        try:
            with open(self.dir + "/auth.calls") as f:
                return len(f.read().splitlines())
        except FileNotFoundError:
            return 0

    def _write_config(self):
        d = self.dir
        own = "client" if self.impostor else "selfsigned" if self.self_signed else "server"
        lines = [
            "proto udp4" if self.proto == "udp" else "proto tcp4-server", "local " + self.server_ip, "port %d" % self.port,
            "dev " + self.tun, "dev-type tun", "topology subnet",
        ]
        if self.peer_id:
            lines += ["server %s 255.255.255.0" % self.tunnel_net, "duplicate-cn",
                      "script-security 2", "auth-user-pass-verify %s/auth.sh via-file" % d]
        else:
            # openvpn 2.6 in server mode pushes a peer-id to every client
            # that announces support for one, whatever its options say; a
            # point-to-point TLS server answers the push request without one
            # (and so checks no user name and password).
            first = self.tunnel_net.rsplit(".", 1)[0]
            lines += ["tls-server", "float", "ifconfig %s 255.255.255.0" % self.tunnel_ip,
                      'push "ifconfig %s.2 255.255.255.0"' % first, 'push "topology subnet"',
                      "cipher " + self.ciphers.split(":")[0]]
        lines += [
            # Userspace data channel: the kernel module, where present, would
            # refuse compression framing and force peer ids.
            "disable-dco",
            "ca %s/ca.crt" % d, "cert %s/%s.crt" % (d, own), "key %s/%s.key" % (d, own), "dh none",
            "auth SHA1", "data-ciphers " + self.ciphers,
            "tmp-dir " + d,
            "verb 3", "log-append %s/server.log" % d, "writepid %s/server.pid" % d,
        ]
        if self.tls_auth:
            lines.append("tls-auth %s/ta.key 0" % d)
        if self.certless:
            lines.append("verify-client-cert none")
        if self.tls_crypt:
            lines.append("tls-crypt %s/ta.key" % d)
        if self.tls_crypt_v2:
            lines.append("tls-crypt-v2 %s/v2server.key" % d)
        if self.comp_lzo:
            c = "comp-lzo " + ("no" if self.comp_lzo is True else self.comp_lzo)
            lines += [c, 'push "%s"' % c]
        if self.compress is not None:
            c = ("compress " + self.compress).strip()
            lines += [c, 'push "%s"' % c]
        if self.compresses():
            # openvpn 2.6 compresses nothing unless told it may.
            lines.append("allow-compression yes")
        if self.fragment:
            lines.append("fragment %d" % self.fragment)
        if self.reneg_sec is not None:
            lines.append("reneg-sec %d" % self.reneg_sec)
        if self.keepalive:
            lines.append("keepalive %d %d" % tuple(self.keepalive))
        if self.dns:
            lines.append('push "dhcp-option DNS %s"' % self.tunnel_ip)
        lines += self.extra
        _write(d + "/server.conf", "\n".join(lines) + "\n")

    def fingerprint(self, name="server"):
        """The SHA-256 fingerprint of one of the lab's certificates
        ("server", "selfsigned", "ca"), as peer-fingerprint takes it."""
        out = subprocess.run(["openssl", "x509", "-in", "%s/%s.crt" % (self.dir, name), "-noout", "-fingerprint",
                              "-sha256"], stdout=subprocess.PIPE, text=True, check=True).stdout
        return out.strip().split("=", 1)[1]

    def compresses(self):
        """Whether the server compresses what it sends."""
        return self.comp_lzo not in (False, True, "no") or self.compress in ("lzo", "lz4", "lz4-v2")

    # --- helpers ---

    def nsh(self, cmd, check=True):
        r = subprocess.run(["ip", "netns", "exec", self.ns, "sh", "-c", cmd], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            if check:
                raise RuntimeError("%s: %s" % (cmd, r.stderr.strip()))
            return None
        return r.stdout.strip()

    def _spawn(self, name, argv, out=subprocess.DEVNULL):
        self.procs[name] = subprocess.Popen(["ip", "netns", "exec", self.ns] + argv, stdout=out,
                                            stderr=subprocess.STDOUT if out != subprocess.DEVNULL else out,
                                            start_new_session=True)

    def log(self):
        """The server's log, all runs of it."""
        try:
            with open(self.dir + "/server.log", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def count(self, text, since=0):
        """How often text occurs in the server log after offset since."""
        return self.log()[since:].count(text)

    def sessions(self, since=0):
        """How many client TLS handshakes the server completed after log
        offset since, refused credentials included: one per connection
        attempt that got that far."""
        return self.count("VERIFY OK: depth=0", since)

    # --- the openvpn process ---

    def start(self, timeout=20):
        """Starts openvpn (again) and waits until it serves: the log says so
        and its tunnel address exists."""
        if self.running():
            return
        mark = len(self.log())
        # ip netns exec replaces itself with openvpn: the pid is openvpn's.
        self._spawn("openvpn", ["openvpn", "--config", self.dir + "/server.conf"])
        p = self.procs["openvpn"]
        deadline = time.time() + timeout
        while time.time() < deadline:
            if p.poll() is not None:
                raise RuntimeError("openvpn exited during start:\n" + self.log()[mark:])
            # A point-to-point server completes its start only with a
            # client; its socket and address are what matter here.
            ready = "Initialization Sequence Completed" if self.peer_id else "link local (bound)"
            if (ready in self.log()[mark:]
                    and self.nsh("ip -4 addr show dev %s | grep -q 'inet %s/'" % (self.tun, self.tunnel_ip),
                                 check=False) is not None):
                return
            time.sleep(0.05)
        raise RuntimeError("openvpn not ready within %d s:\n%s" % (timeout, self.log()[mark:]))

    def stop(self):
        """Stops openvpn alone (the web and DNS servers stay); its tun device
        goes with it. Its port is closed then: the system answers clients
        with port-unreachable errors."""
        p = self.procs.get("openvpn")
        if p is not None and p.poll() is None:
            os.kill(p.pid, signal.SIGCONT)  # a paused server must see its SIGTERM
        _stop_proc(self.procs.pop("openvpn", None))
        deadline = time.time() + 5
        while self.created_ns and time.time() < deadline:
            if self.nsh("ip link show " + self.tun, check=False) is None:
                break
            time.sleep(0.02)

    def pause(self):
        """Freezes openvpn: its port stays open, so clients get no error,
        only silence."""
        os.kill(self.procs["openvpn"].pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self.procs["openvpn"].pid, signal.SIGCONT)

    def running(self):
        p = self.procs.get("openvpn")
        return p is not None and p.poll() is None

    # --- client side ---

    def profile(self, verify="server-01 name", cipher="AES-256-GCM", auth="SHA1", tls_auth=None, comp_lzo=None,
                fragment=None, remote=None, port=None, extra=(), purpose="remote-cert-tls server", client_cert=True,
                direction_on_line=False, cert=("client.crt", "client.key"), pin=None, ca=True):
        """A client profile for this server with inline blocks. By default it
        matches the server (tls-auth, comp-lzo, fragment); verify=None leaves
        out verify-x509-name, purpose=None the line on the server
        certificate's purpose. client_cert=False leaves out <cert> and <key>
        and logs in with auth-user-pass alone; direction_on_line gives the
        tls-auth direction as "tls-auth [inline] 1", with no key-direction.
        pin: fingerprints for peer-fingerprint lines; ca=False leaves out <ca>."""
        tls_auth = self.tls_auth if tls_auth is None else tls_auth
        comp_lzo = self.comp_lzo if comp_lzo is None else comp_lzo
        fragment = self.fragment if fragment is None else fragment
        lines = ["client", "dev tun", "proto " + ("udp" if self.proto == "udp" else "tcp-client"), "nobind",
                 "remote %s %d" % (remote or self.server_ip, port or self.port),
                 "cipher " + cipher, "auth " + auth]
        if purpose:
            lines.append(purpose)
        if verify:
            lines.append("verify-x509-name " + verify)
        if comp_lzo:
            lines.append("comp-lzo")
        if fragment:
            lines.append("fragment %d" % fragment)
        lines += list(extra)
        lines += ["peer-fingerprint " + fp for fp in (pin or ())]
        text = "\n".join(lines) + "\n"
        blocks = (("ca", "ca.crt"), ("cert", cert[0]), ("key", cert[1]))
        if not client_cert:
            blocks = blocks[:1]
            text += "auth-user-pass\n"
        if not ca:
            blocks = blocks[1:]
        for block, name in blocks:
            with open("%s/%s" % (self.dir, name)) as f:
                text += "<%s>\n%s</%s>\n" % (block, f.read(), block)
        if self.tls_crypt:
            with open(self.dir + "/ta.key") as f:
                text += "<tls-crypt>\n%s</tls-crypt>\n" % f.read()
        if self.tls_crypt_v2:
            with open(self.dir + "/v2client.key") as f:
                text += "<tls-crypt-v2>\n%s</tls-crypt-v2>\n" % f.read()
        if tls_auth:
            with open(self.dir + "/ta.key") as f:
                line = "tls-auth [inline] 1" if direction_on_line else "key-direction 1"
                text += "%s\n<tls-auth>\n%s</tls-auth>\n" % (line, f.read())
        return text

    def spec(self, listen, idle=30, username=None, password=None, remote="", port=0, profile=None, **overrides):
        """A proxy definition (the PUT body) for this server; overrides go to
        profile()."""
        o = {"profile": profile if profile is not None else self.profile(**overrides),
             "username": self.username if username is None else username,
             "password": self.password if password is None else password,
             "remote": remote}
        if port:
            o["port"] = port
        return {"listen": listen, "type": "openvpn", "idle": idle, "openvpn": o}

    # --- teardown ---

    def close(self):
        self.stop()
        for name in list(self.procs):
            _stop_proc(self.procs.pop(name))
        if self.created_link:
            sh("ip link del %s 2>/dev/null" % self.veth, check=False)
            self.created_link = False
        if self.created_ns:
            sh("ip netns del %s" % self.ns, check=False)
            self.created_ns = False
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class NativeClient:
    """The openvpn client in the host namespace against an OvpnServer, on a
    tun device of its own. It takes from the server only its tunnel address
    and subnet: no routes, no redirect-gateway, no DNS, no scripts, so the
    host's default route and resolver stay as they are."""

    def __init__(self, server, profile=None, extra=()):
        n = next(_counter)
        self.server = server
        self.dev = "qsc%dx%d" % (os.getpid() % 100000, n)
        self.dir = tempfile.mkdtemp(prefix="qs-ovpnc-")
        self.profile = profile if profile is not None else server.profile()
        self.extra = list(extra)
        self.proc = None
        self.address = None

    def start(self):
        _write(self.dir + "/client.ovpn", self.profile)
        _write(self.dir + "/auth.txt", "%s\n%s\n" % (self.server.username, self.server.password))
        argv = ["openvpn", "--config", self.dir + "/client.ovpn", "--dev", self.dev, "--dev-type", "tun",
                "--auth-user-pass", self.dir + "/auth.txt", "--auth-nocache", "--script-security", "1",
                "--route-nopull", "--pull-filter", "ignore", "redirect-gateway", "--pull-filter", "ignore", "route",
                "--pull-filter", "ignore", "dhcp-option", "--pull-filter", "ignore", "block-outside-dns",
                "--disable-dco", "--verb", "3", "--log", self.dir + "/client.log"] + self.extra
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        return self

    def log(self):
        try:
            with open(self.dir + "/client.log", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_ready(self, timeout=30):
        """Waits for "Initialization Sequence Completed"; returns the
        client's tunnel address."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("the openvpn client exited:\n" + self.log())
            if "Initialization Sequence Completed" in self.log():
                out = sh("ip -4 -o addr show dev " + self.dev, check=False)
                if " inet " in out:
                    self.address = out.split(" inet ")[1].split("/")[0]
                    return self.address
            time.sleep(0.05)
        raise RuntimeError("the openvpn client was not ready within %d s:\n%s" % (timeout, self.log()))

    def close(self):
        _stop_proc(self.proc)
        deadline = time.time() + 5  # the tun device goes with the process
        while time.time() < deadline and sh("ip link show %s 2>/dev/null" % self.dev, check=False):
            time.sleep(0.02)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
