// One openvpn 2.6 server for tests, in a network namespace of the test's
// own with only loopback up, its PKI (made with the openssl CLI), static key
// and password script in a temporary folder. Everything goes with the lab,
// by its own ids. Needs root, /dev/net/tun, iproute2, openssl and openvpn.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ovpnlab {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kServerPort = 1194;
constexpr const char* kServerTunnelIP = "10.89.0.1";
constexpr const char* kUser = "tester";
constexpr const char* kPassword = "s3cret-pass";
constexpr int64_t kFragment = 1000;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool WriteText(const std::string& path, const std::string& text, mode_t mode = 0600) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) return false;
  }
  return chmod(path.c_str(), mode) == 0;
}

inline int Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline bool HaveTools() {
  return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0 &&
         Sh("command -v openvpn >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1 && "
            "ip netns list >/dev/null 2>&1") == 0;
}

// The openssl ca settings for a CA, a server leaf meant for TLS servers and
// a client leaf, all valid 2020-2049.
constexpr const char* kCAConf = R"([ca]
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
)";

inline std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// One openvpn server in a namespace of its own, with its PKI in a temp dir.
// Everything is removed by the destructor, by its own ids.
class Lab {
 public:
  ~Lab() {
    StopServer();
    if (nsMade_) Sh("ip netns del " + ns_ + " 2>/dev/null");
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Builds the PKI and the configs, creates the namespace and starts the
  // server; returns an empty text on success, else what went wrong.
  // `extra` holds server lines of a test's own; {dir} in it is the lab's folder.
  std::string Start(const std::string& extra = "fragment {fragment}\n") {
    char tmpl[] = "/tmp/qs-ovpn-interop-XXXXXX";
    if (!mkdtemp(tmpl)) return "mkdtemp failed";
    dir_ = tmpl;
    auto t0 = Clock::now();
    if (auto err = MakePKI(); !err.empty()) return err;
    pkiMs = Ms(Clock::now() - t0);
    if (Sh("openvpn --genkey secret " + dir_ + "/ta.key >" + dir_ + "/genkey.log 2>&1") != 0)
      return "openvpn --genkey failed";
    // The verify script reads the user name and password from the file
    // openvpn passes; any other pair is refused.
    if (!WriteText(dir_ + "/auth.sh",
                   std::string("#!/bin/sh\n[ \"$(sed -n 1p \"$1\")\" = \"") + kUser +
                       "\" ] && [ \"$(sed -n 2p \"$1\")\" = \"" + kPassword + "\" ]\n",
                   0700))
      return "cannot write auth.sh";
    const std::string conf = ReplaceAll(R"(proto udp4
local 127.0.0.1
port {port}
dev tun
dev-node /dev/net/tun
topology subnet
server 10.89.0.0 255.255.255.0
duplicate-cn
ca {dir}/ca.crt
cert {dir}/server.crt
key {dir}/server.key
dh none
tls-auth {dir}/ta.key 0
auth SHA1
data-ciphers AES-256-GCM:AES-128-GCM
{extra}script-security 2
auth-user-pass-verify {dir}/auth.sh via-file
tmp-dir {dir}
verb 3
log {dir}/server.log
)",
                                        "{dir}", dir_);
    std::string server = ReplaceAll(conf, "{extra}", ReplaceAll(extra, "{dir}", dir_));
    if (!TlsAuth) server = ReplaceAll(server, "tls-auth " + dir_ + "/ta.key 0\n", "");
    if (!WriteText(dir_ + "/server.conf", ReplaceAll(ReplaceAll(server, "{port}", std::to_string(kServerPort)),
                                                     "{fragment}", std::to_string(kFragment))))
      return "cannot write server.conf";

    static int counter = 0;
    ns_ = "qs-ovi" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    if (Sh("ip netns add " + ns_) != 0) return "ip netns add failed";
    nsMade_ = true;
    if (Sh("ip -n " + ns_ + " link set lo up") != 0) return "cannot bring loopback up";

    auto t1 = Clock::now();
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      setpgid(0, 0);  // its own group: a running verify script goes with it
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
      const std::string config = dir_ + "/server.conf";
      execlp("ip", "ip", "netns", "exec", ns_.c_str(), "openvpn", "--config", config.c_str(), nullptr);
      _exit(127);
    }
    server_ = pid;
    // Ready when the log says so; a server that dies is reported at once.
    for (auto end = Clock::now() + 20s; Clock::now() < end;) {
      if (Log().find("Initialization Sequence Completed") != std::string::npos) {
        serverStartMs = Ms(Clock::now() - t1);
        return "";
      }
      int st;
      if (waitpid(server_, &st, WNOHANG) == server_) {
        server_ = -1;
        return "openvpn exited during start:\n" + Log();
      }
      poll(nullptr, 0, 20);
    }
    return "openvpn not ready within 20 s:\n" + Log();
  }

  std::string Log() const { return ReadText(dir_ + "/server.log"); }

  // A client profile for this server; the server's name is checked.
  std::string Profile() const {
    return "client\ndev tun\nproto udp\nremote 127.0.0.1 " + std::to_string(kServerPort) +
           "\nremote-cert-tls server\nverify-x509-name server-01 name\ncipher AES-256-GCM\nauth SHA1\n"
           "fragment " + std::to_string(kFragment) + "\nkey-direction 1\n<ca>\n" + ReadText(dir_ + "/ca.crt") +
           "</ca>\n<cert>\n" + ReadText(dir_ + "/client.crt") + "</cert>\n<key>\n" +
           ReadText(dir_ + "/client.key") + "</key>\n<tls-auth>\n" + ReadText(dir_ + "/ta.key") + "</tls-auth>\n";
  }

  // A UDP socket made inside the namespace and connected to the server.
  int Socket() const {
    int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (setns(self, CLONE_NEWNET) != 0) std::abort();  // this thread must not stay inside
    }
    if (self >= 0) close(self);
    if (target >= 0) close(target);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kServerPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  double pkiMs = 0, serverStartMs = 0;
  bool TlsAuth = true;  // set before Start
  const std::string& Namespace() const { return ns_; }
  const std::string& Dir() const { return dir_; }
  // Stops the server alone (the namespace stays); Restart brings it back.
  void Stop() { StopServer(); }
  // A server that stays but answers nothing (its datagrams queue unread).
  void Pause() {
    if (server_ > 0) kill(-server_, SIGSTOP);
  }
  void Resume() {
    if (server_ > 0) kill(-server_, SIGCONT);
  }

 private:
  std::string MakePKI() {
    if (!WriteText(dir_ + "/ca.cnf", ReplaceAll(kCAConf, "{dir}", dir_)) || !WriteText(dir_ + "/index.txt", "") ||
        !WriteText(dir_ + "/serial", "1000\n"))
      return "cannot write the CA files";
    const std::string quiet = " >>" + dir_ + "/openssl.log 2>&1";
    const struct {
      const char* name;
      const char* cn;
      const char* ext;
    } certs[] = {{"ca", "test-ca", "v3_ca"}, {"server", "server-01", "server"}, {"client", "client-01", "client"}};
    for (const auto& c : certs) {
      const std::string base = dir_ + "/" + c.name;
      const std::string sign = std::string(c.name) == "ca"
                                   ? " -selfsign -keyfile " + base + ".key"
                                   : " -cert " + dir_ + "/ca.crt -keyfile " + dir_ + "/ca.key";
      if (Sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + base + ".key" + quiet) != 0 ||
          Sh("openssl req -new -config " + dir_ + "/ca.cnf -key " + base + ".key -subj /CN=" + c.cn + " -out " +
             base + ".csr" + quiet) != 0 ||
          Sh("openssl ca -batch -config " + dir_ + "/ca.cnf" + sign + " -in " + base + ".csr -out " + base +
             ".crt -extensions " + c.ext + " -startdate 20200101000000Z -enddate 20491231000000Z" + quiet) != 0)
        return std::string("openssl failed for ") + c.name + ":\n" + ReadText(dir_ + "/openssl.log");
    }
    return "";
  }

  void StopServer() {
    if (server_ <= 0) return;
    kill(-server_, SIGCONT);
    kill(-server_, SIGTERM);
    int st;
    for (auto end = Clock::now() + 5s; Clock::now() < end; poll(nullptr, 0, 10))
      if (waitpid(server_, &st, WNOHANG) == server_) {
        server_ = -1;
        return;
      }
    kill(-server_, SIGKILL);
    waitpid(server_, &st, 0);
    server_ = -1;
  }

  std::string dir_, ns_;
  bool nsMade_ = false;
  pid_t server_ = -1;
};

// --- IPv4 echo packets ---

inline uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

inline void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

inline uint8_t PayloadByte(size_t i, uint16_t seq) { return uint8_t(i * 7 + seq); }

// An IPv4 ICMP echo request of exactly `total` bytes.
inline std::vector<uint8_t> EchoRequest(in_addr src, in_addr dst, uint16_t id, uint16_t seq, size_t total) {
  std::vector<uint8_t> p(total);
  p[0] = 0x45;
  Put16(&p[2], uint16_t(total));
  Put16(&p[4], seq);
  p[8] = 64;
  p[9] = 1;  // ICMP
  std::memcpy(&p[12], &src, 4);
  std::memcpy(&p[16], &dst, 4);
  Put16(&p[10], Checksum(p.data(), 20));
  p[20] = 8;  // echo request
  Put16(&p[24], id);
  Put16(&p[26], seq);
  for (size_t i = 28; i < total; i++) p[i] = PayloadByte(i - 28, seq);
  Put16(&p[22], Checksum(&p[20], total - 20));
  return p;
}

// Empty when `p` is the echo reply to EchoRequest(src, dst, id, seq, total).
inline std::string CheckEchoReply(const std::vector<uint8_t>& p, in_addr src, in_addr dst, uint16_t id, uint16_t seq,
                           size_t total) {
  if (p.size() != total) return "reply of " + std::to_string(p.size()) + " bytes, want " + std::to_string(total);
  if (p[0] != 0x45 || p[9] != 1) return "not an IPv4 ICMP packet without options";
  if (Get16(&p[2]) != total) return "bad IP total length";
  if (std::memcmp(&p[12], &dst, 4) != 0 || std::memcmp(&p[16], &src, 4) != 0) return "wrong addresses";
  if (Checksum(p.data(), 20) != 0) return "bad IP header checksum";
  if (p[20] != 0 || p[21] != 0) return "ICMP type " + std::to_string(p[20]) + ", want echo reply";
  if (Checksum(&p[20], total - 20) != 0) return "bad ICMP checksum";
  if (Get16(&p[24]) != id || Get16(&p[26]) != seq) return "wrong id or sequence";
  for (size_t i = 28; i < total; i++)
    if (p[i] != PayloadByte(i - 28, seq)) return "payload differs at byte " + std::to_string(i);
  return "";
}

}  // namespace ovpnlab
