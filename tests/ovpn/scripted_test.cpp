// The session against a scripted server: a fake OpenVPN server in this
// process, on a loopback UDP socket and the test's own event loop, that
// does the reset exchange, TLS, key method 2 and the push as each test
// scripts it, and ends sessions on command. Needs no root and no openvpn.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ovpn/config.h"
#include "ovpn/data.h"
#include "ovpn/keys.h"
#include "ovpn/packet.h"
#include "ovpn/reliable.h"
#include "ovpn/session.h"
#include "ovpn/ssl_ptr.h"

namespace {

using namespace ovpn;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "tester";
constexpr const char* kPassword = "s3cret-pass";
constexpr const char* kReply = "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 0,cipher AES-256-GCM";

// ---- A test PKI, made in memory, valid 2020-2049 ----

struct Cert {
  std::shared_ptr<X509> x;
  std::shared_ptr<EVP_PKEY> key;
  std::string pem, keyPem;
};

std::string Drain(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

Cert MakeCert(const std::string& cn, const Cert* issuer, const char* eku) {
  static long serial = 1;
  Cert c;
  c.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  X509* x = X509_new();
  c.x.reset(x, X509_free);
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(x), "20200101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(x), "20491231235959Z");
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->x.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  X509_set_pubkey(x, c.key.get());
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, signer, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_basic_constraints, eku ? "critical,CA:FALSE" : "critical,CA:TRUE");
  add(NID_key_usage, eku ? "critical,digitalSignature,keyAgreement" : "critical,keyCertSign,cRLSign");
  add(NID_subject_key_identifier, "hash");
  if (eku) add(NID_ext_key_usage, eku);
  X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  c.pem = Drain(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  c.keyPem = Drain(b);
  return c;
}

struct PKI {
  Cert ca = MakeCert("test-ca", nullptr, nullptr);
  Cert server = MakeCert("server-01", &ca, "serverAuth");
  Cert client = MakeCert("client-01", &ca, "clientAuth");
  // Servers the client must refuse.
  Cert otherCA = MakeCert("other-ca", nullptr, nullptr);
  Cert foreign = MakeCert("server-01", &otherCA, "serverAuth");
  Cert misnamed = MakeCert("server-02", &ca, "serverAuth");
};

const PKI& Pki() {
  static const PKI p;
  return p;
}

std::string Profile(uint16_t port) {
  return "client\ndev tun\nproto udp\nremote 127.0.0.1 " + std::to_string(port) +
         "\nremote-cert-tls server\nverify-x509-name server-01 name\ncipher AES-256-GCM\nauth SHA1\n<ca>\n" +
         Pki().ca.pem + "</ca>\n<cert>\n" + Pki().client.pem + "</cert>\n<key>\n" + Pki().client.keyPem + "</key>\n";
}

// ---- The scripted server ----

// Loopback loses nothing, so the server never resends and ignores the
// client's acknowledgements; it acknowledges every message itself, or the
// client's resends would muddle what the tests see.
class ScriptedServer : public std::enable_shared_from_this<ScriptedServer> {
 public:
  struct Script {
    std::string reply = kReply;      // the answer to the push request
    bool early = false;              // the reply rides with the key message, before any request
    std::vector<std::string> after;  // sent right after the reply
    bool closeTls = false;           // the TLS session ends (close_notify) right after them
    const Cert* cert = &Pki().server;
    // What the client's data channel will use once it applies the reply.
    std::string cipher = "AES-256-GCM";
    int64_t peerID = 0;
    // A soft reset right behind the hard reset, before the client's key is up.
    bool earlySoftReset = false;
  };

  ScriptedServer(asio::io_context& io, Script script)
      : sock_(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)), script_(std::move(script)) {
    port_ = sock_.local_endpoint().port();
    session_ = {0x5e, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde};
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx_.get(), script_.cert->x.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), script_.cert->key.get());
    // As a real server does: the client's certificate must chain to the CA.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), Pki().ca.x.get());
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_accept_state(ssl_.get());
  }

  uint16_t Port() const { return port_; }
  bool muted = false;  // reads and drops everything, as a server that does not answer yet
  void Start() { receive(); }
  // The port closes: the client's next packet is refused by the system.
  void Shut() {
    boost::system::error_code ec;
    sock_.close(ec);
  }
  // The same port opens again, the session and its keys as they were.
  void Reopen() {
    sock_.open(udp::v4());
    sock_.bind(udp::endpoint(asio::ip::address_v4::loopback(), port_));
    receive();
  }
  void Close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  // A control message as TLS plaintext, with its terminating zero byte.
  void SendMessage(const std::string& m) {
    write(m.c_str(), m.size() + 1);
    flushTLS();
  }
  void SendSoftReset(uint8_t keyID = 1) {
    ControlPacket p;
    p.op = P_CONTROL_SOFT_RESET_V1;
    p.keyID = keyID;
    p.sessionID = session_;
    send(p);
  }
  void SendData(std::span<const uint8_t> ip) {
    auto frames = data_->Frame(ip);
    ASSERT_TRUE(frames.ok());
    for (const auto& f : *frames) {
      Bytes out(data_->SealedSize(f));
      auto n = data_->Seal(f, out);
      ASSERT_TRUE(n.ok()) << n.error().Message();
      sendRaw({out.data(), *n});
    }
  }

  // A data packet of the session's header and random bytes, as a spoofer
  // on the path can send.
  void SendForgedData() {
    Bytes p(100);
    RAND_bytes(p.data(), static_cast<int>(p.size()));
    p[0] = P_DATA_V2 << 3;
    p[1] = 0, p[2] = 0, p[3] = static_cast<uint8_t>(script_.peerID);
    sendRaw(p);
  }

  // What the client sent, as the server saw it.
  std::optional<std::string> user, password;  // from its key message
  std::vector<std::string> messages;           // control messages after the key message
  std::deque<Bytes> inbound;                   // IP packets from its data channel
  Bytes dataHeader;                            // the header of its latest data packet
  std::string dataErr;
  std::string tlsErr;  // why the TLS server stopped (the client's alert)

 private:
  void receive() {
    sock_.async_receive_from(asio::buffer(buf_), from_,
                             [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                               if (ec == asio::error::operation_aborted || !self->sock_.is_open()) return;
                               if (!ec) self->onDatagram({self->buf_.data(), n});
                               self->receive();
                             });
  }

  void onDatagram(std::span<const uint8_t> d) {
    if (d.empty() || muted) return;
    const uint8_t op = d[0] >> 3;
    if (op == P_DATA_V1 || op == P_DATA_V2) return onData(d);
    auto p = DecodeControl(d, nullptr);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    if (p->op == P_CONTROL_HARD_RESET_CLIENT_V2) {
      EXPECT_EQ(p->msgID, 0u);
      client_ = from_;
      clientSession_ = p->sessionID;
      recvNext_ = 1;
      ControlPacket r;
      r.op = P_CONTROL_HARD_RESET_SERVER_V2;
      r.sessionID = session_;
      r.acks = {p->msgID};
      r.remoteSession = clientSession_;
      r.msgID = 0;
      send(r);
      if (script_.earlySoftReset) SendSoftReset();
      return;
    }
    if (p->op != P_CONTROL_V1) return;  // acknowledgements: nothing waits for them
    EXPECT_EQ(p->sessionID, clientSession_);
    ControlPacket ack;
    ack.op = P_ACK_V1;
    ack.sessionID = session_;
    ack.acks = {p->msgID};
    ack.remoteSession = clientSession_;
    send(ack);
    if (p->msgID >= recvNext_) held_.try_emplace(p->msgID, std::move(p->payload));
    for (auto it = held_.find(recvNext_); it != held_.end(); it = held_.find(++recvNext_)) {
      BIO_write(in_, it->second.data(), static_cast<int>(it->second.size()));
      held_.erase(it);
    }
    pumpTLS();
  }

  void pumpTLS() {
    if (!tlsErr.empty()) return;
    if (!SSL_is_init_finished(ssl_.get())) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_.get());
      if (r != 1 && SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) {
        unsigned long e = ERR_peek_last_error();
        tlsErr = e ? ERR_reason_error_string(e) : "handshake failed";
        ERR_clear_error();
      }
    }
    if (tlsErr.empty() && SSL_is_init_finished(ssl_.get())) {
      uint8_t buf[4096];
      size_t n = 0;
      while (SSL_read_ex(ssl_.get(), buf, sizeof buf, &n) == 1) plain_.insert(plain_.end(), buf, buf + n);
      onPlaintext();
    }
    flushTLS();
  }

  void onPlaintext() {
    if (!data_) {
      const size_t used = takeClientKey();
      if (used == 0) return;
      plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(used));
    }
    for (auto nul = std::find(plain_.begin(), plain_.end(), 0); nul != plain_.end();
         nul = std::find(plain_.begin(), plain_.end(), 0)) {
      std::string m(plain_.begin(), nul);
      plain_.erase(plain_.begin(), nul + 1);
      messages.push_back(m);
      if (m == "PUSH_REQUEST" && !replied_) {
        SendMessage(script_.reply);
        sendAfterReply();
      }
    }
  }

  // Reads the client's key message (zero bytes, method 2, pre-master,
  // randoms, then options, user, password and peer information, each with
  // a 16-bit length); answers with the server's and keys the data channel.
  // The bytes taken, 0 while incomplete.
  size_t takeClientKey() {
    constexpr size_t kHead = 5 + 48 + 32 + 32;
    if (plain_.size() < kHead) return 0;
    size_t at = kHead;
    std::vector<std::string> texts;
    for (int i = 0; i < 4; i++) {
      if (plain_.size() < at + 2) return 0;
      const size_t n = size_t{plain_[at]} << 8 | plain_[at + 1];
      if (plain_.size() < at + 2 + n) return 0;
      std::string t(plain_.begin() + static_cast<std::ptrdiff_t>(at + 2),
                    plain_.begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
      while (!t.empty() && t.back() == '\0') t.pop_back();
      texts.push_back(t);
      at += 2 + n;
    }
    EXPECT_EQ(Bytes(plain_.begin(), plain_.begin() + 5), (Bytes{0, 0, 0, 0, 2}));
    KeySource client;
    std::memcpy(client.preMaster.data(), &plain_[5], 48);
    std::memcpy(client.random1.data(), &plain_[53], 32);
    std::memcpy(client.random2.data(), &plain_[85], 32);
    user = texts[1];
    password = texts[2];

    auto server = KeySource::Create();
    EXPECT_TRUE(server.ok());
    const std::string options =
        "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,keysize 256,key-method 2,tls-server";
    Bytes m = {0, 0, 0, 0, 2};
    m.insert(m.end(), server->random1.begin(), server->random1.end());
    m.insert(m.end(), server->random2.begin(), server->random2.end());
    m.push_back(static_cast<uint8_t>((options.size() + 1) >> 8));
    m.push_back(static_cast<uint8_t>(options.size() + 1));
    m.insert(m.end(), options.begin(), options.end());
    m.push_back(0);
    write(m.data(), m.size());
    // An early reply goes out in the same flush: the client reads it with
    // the key message.
    if (script_.early) {
      write(script_.reply.c_str(), script_.reply.size() + 1);
      for (const auto& a : script_.after) write(a.c_str(), a.size() + 1);
      if (script_.closeTls) SSL_shutdown(ssl_.get());
      replied_ = true;
    }

    DataKeys k = DeriveDataKeys(client, *server, clientSession_, session_);
    // The client's send key is the server's receive key.
    auto dc = DataChannel::Create(script_.cipher, 0, script_.peerID, false, 0,
                                  {k.slots[2], k.slots[3], k.slots[0], k.slots[1]});
    EXPECT_TRUE(dc.ok()) << dc.error().Message();
    if (dc) data_.emplace(std::move(*dc));
    return at;
  }

  void sendAfterReply() {
    replied_ = true;
    for (const auto& a : script_.after) SendMessage(a);
    if (script_.closeTls) {
      SSL_shutdown(ssl_.get());
      flushTLS();
    }
  }

  void onData(std::span<const uint8_t> d) {
    if (!data_) return;
    Bytes p(d.begin(), d.end());
    dataHeader.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(4, p.size())));
    auto opened = data_->Open(std::span<uint8_t>(p));
    if (!opened) {
      dataErr = opened.error().Message();
      return;
    }
    if (!opened->has_value()) return;
    auto ip = data_->Unframe(**opened);
    if (ip && ip->has_value()) inbound.emplace_back((*ip)->begin(), (*ip)->end());
  }

  void write(const void* p, size_t n) {
    size_t done = 0;
    ASSERT_EQ(SSL_write_ex(ssl_.get(), p, n, &done), 1);
  }

  // The TLS server's output as control messages, cut as the client cuts its own.
  void flushTLS() {
    Bytes out(BIO_ctrl_pending(out_));
    if (out.empty()) return;
    BIO_read(out_, out.data(), static_cast<int>(out.size()));
    for (size_t at = 0; at < out.size(); at += ReliableChannel::kMaxPayload) {
      ControlPacket p;
      p.op = P_CONTROL_V1;
      p.sessionID = session_;
      p.msgID = nextMsgID_++;
      const size_t n = std::min(ReliableChannel::kMaxPayload, out.size() - at);
      p.payload.assign(out.begin() + static_cast<std::ptrdiff_t>(at),
                       out.begin() + static_cast<std::ptrdiff_t>(at + n));
      send(p);
    }
  }

  void send(const ControlPacket& p) {
    auto d = p.Encode(nullptr);
    sendRaw(d);
  }
  void sendRaw(std::span<const uint8_t> d) {
    boost::system::error_code ec;
    sock_.send_to(asio::buffer(d.data(), d.size()), client_, 0, ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  udp::socket sock_;
  uint16_t port_ = 0;
  Script script_;
  std::array<uint8_t, 65536> buf_;
  udp::endpoint from_, client_;
  SessionId session_{}, clientSession_{};
  uint32_t recvNext_ = 0, nextMsgID_ = 1;  // 0 was the reset
  std::map<uint32_t, Bytes> held_;         // messages ahead of the next expected
  SSLPtr<SSL_CTX> ctx_;
  SSLPtr<SSL> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  Bytes plain_;
  bool replied_ = false;
  std::optional<DataChannel> data_;
};

// ---- A session on the test's loop, against one scripted server ----

struct Rig {
  asio::io_context io;
  std::shared_ptr<ScriptedServer> server;
  std::shared_ptr<Session> s;
  base::Error dialErr;
  bool dialed = false;
  std::deque<Bytes> inbound;
  std::vector<std::string> logs;

  explicit Rig(ScriptedServer::Script script = {})
      : server(std::make_shared<ScriptedServer>(io, std::move(script))) {
    server->Start();
  }
  ~Rig() {
    if (s) s->Close();
    server->Close();
    io.poll();
  }

  bool Dial() {
    if (!StartDial()) return false;
    EXPECT_TRUE(RunUntil([&] { return dialed; })) << "Dial did not return";
    return s != nullptr;
  }

  bool StartDial(const std::string& profile = "") {
    auto cfg = ParseOVPN(profile.empty() ? Profile(server->Port()) : profile);
    EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    if (!cfg) return false;
    cfg->Username = kUser;
    cfg->Password = kPassword;
    Options opts;
    opts.Inbound = [this](std::span<const uint8_t> ip) { inbound.emplace_back(ip.begin(), ip.end()); };
    opts.Logf = [this](const std::string& line) { logs.push_back(line); };
    SessionTiming t;
    t.handshake = 10s;  // a bound only: every exchange here takes milliseconds
    base::Spawn(io.get_executor(),
                [](Rig* r, std::shared_ptr<const Config> cfg, Options opts, SessionTiming t) -> asio::awaitable<void> {
                  auto ctx = base::Context::Background(co_await asio::this_coro::executor);
                  auto got = co_await Session::Dial(ctx, cfg, std::move(opts), t);
                  if (got)
                    r->s = *got;
                  else
                    r->dialErr = got.error();
                  r->dialed = true;
                }(this, std::make_shared<const Config>(std::move(*cfg)), std::move(opts), t));
    return true;
  }

  bool Logged(std::string_view part) const {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }

  // Runs the loop until `done` holds; false when the limit passes first.
  bool RunUntil(const std::function<bool()>& done, Clock::duration limit = 15s) {
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      if (done()) return true;
      if (io.stopped()) io.restart();
      io.run_one_for(20ms);
    }
    return done();
  }
};

// An IPv4 datagram as far as the session cares: opaque bytes.
Bytes Packet(uint8_t tag, size_t n) {
  Bytes p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(tag + i * 7);
  p[0] = 0x45;
  return p;
}

TEST(OvpnScripted, EstablishesAndCarriesPacketsBothWays) {
  ScriptedServer::Script script;
  // A cipher and peer id other than the profile's defaults: packets cross
  // only if the client takes them from the reply.
  script.reply = "PUSH_REPLY,route-gateway 10.8.0.1,ifconfig 10.8.0.2 255.255.255.0,peer-id 7,"
                 "cipher AES-128-GCM,dhcp-option DNS 10.8.0.1,tun-mtu 1400";
  script.cipher = "AES-128-GCM";
  script.peerID = 7;
  Rig r(script);
  ASSERT_TRUE(r.Dial()) << r.dialErr.Message();

  EXPECT_EQ(r.server->user, kUser);
  EXPECT_EQ(r.server->password, kPassword);
  ASSERT_TRUE(r.s->Local);
  EXPECT_EQ(r.s->Local->to_string(), "10.8.0.2");
  ASSERT_EQ(r.s->DNS.size(), 1u);
  EXPECT_EQ(r.s->DNS[0].to_string(), "10.8.0.1");
  EXPECT_EQ(r.s->MTU, 1400);

  const Bytes up = Packet(1, 120);
  ASSERT_FALSE(r.s->WritePacket(up));
  ASSERT_TRUE(r.RunUntil([&] { return !r.server->inbound.empty() || !r.server->dataErr.empty(); }));
  EXPECT_EQ(r.server->dataErr, "");
  ASSERT_FALSE(r.server->inbound.empty());
  EXPECT_EQ(r.server->inbound.front(), up);
  EXPECT_EQ(r.server->dataHeader, (Bytes{P_DATA_V2 << 3, 0, 0, 7}));

  const Bytes down = Packet(2, 1300);
  r.server->SendData(down);
  ASSERT_TRUE(r.RunUntil([&] { return !r.inbound.empty(); }));
  EXPECT_EQ(r.inbound.front(), down);
  EXPECT_FALSE(r.s->Err()) << r.s->Err().Message();
}

// The system's report of a closed port (an ICMP error, which anyone on the
// path can forge) ends no session that the server has answered, and a
// start only once the reset has been refused twice.
// Each server but the last has its poll time-out; the last has the rest of
// the start, so a slow one still comes up.
TEST(OvpnScripted, SeveralServersTheLastHasTheRestOfTheStart) {
  Rig r;
  udp::socket silent(r.io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string port = std::to_string(r.server->Port());
  const std::string silentPort = std::to_string(silent.local_endpoint().port());
  std::string profile = Profile(r.server->Port());
  const std::string line = "remote 127.0.0.1 " + port + "\n";
  profile.replace(profile.find(line), line.size(),
                  "remote 127.0.0.1 " + silentPort + "\n" + line + "server-poll-timeout 1\n");
  r.server->muted = true;
  ASSERT_TRUE(r.StartDial(profile));
  ASSERT_TRUE(r.RunUntil([&] { return r.Logged("trying 127.0.0.1:" + port + " (udp)") || r.dialed; }))
      << ::testing::PrintToString(r.logs);
  EXPECT_TRUE(r.Logged("remote 127.0.0.1:" + silentPort + " (udp): no answer to the reset"))
      << ::testing::PrintToString(r.logs);
  // Well past the poll time-out, the last server is still waited for.
  EXPECT_FALSE(r.RunUntil([&] { return r.dialed; }, 2500ms)) << r.dialErr.Message();
  r.server->muted = false;
  ASSERT_TRUE(r.RunUntil([&] { return r.dialed; }));
  EXPECT_TRUE(r.s) << r.dialErr.Message();
}

TEST(OvpnScripted, AReportOfTheServerUnreachableEndsNoSession) {
  {
    SCOPED_TRACE("after the server answered");
    Rig r;
    ASSERT_TRUE(r.Dial()) << r.dialErr.Message();
    r.server->Shut();
    ASSERT_FALSE(r.s->WritePacket(Packet(1, 80)));
    ASSERT_TRUE(r.RunUntil([&] { return r.Logged("dropped report of the server unreachable: udp: "); }))
        << ::testing::PrintToString(r.logs);
    r.server->Reopen();
    const Bytes down = Packet(2, 300);
    r.server->SendData(down);
    ASSERT_TRUE(r.RunUntil([&] { return !r.inbound.empty() || r.s->Done()->Fired(); }));
    EXPECT_FALSE(r.s->Done()->Fired()) << r.s->Err().Message();
    ASSERT_FALSE(r.inbound.empty());
    EXPECT_EQ(r.inbound.front(), down);
  }
  {
    SCOPED_TRACE("the reset refused once");
    Rig r;
    r.server->Shut();
    ASSERT_TRUE(r.StartDial());
    ASSERT_TRUE(r.RunUntil([&] { return r.Logged("the reset goes again") || r.dialed; }))
        << ::testing::PrintToString(r.logs);
    r.server->Reopen();
    ASSERT_TRUE(r.RunUntil([&] { return r.dialed; }));
    EXPECT_TRUE(r.s) << r.dialErr.Message();
  }
  {
    SCOPED_TRACE("a closed port");
    Rig r;
    r.server->Shut();
    // A refusal, not the time limit, ends it.
    EXPECT_FALSE(r.Dial());
    EXPECT_TRUE(r.dialErr.Message().starts_with("udp: ")) << r.dialErr.Message() << ::testing::PrintToString(r.logs);
  }
}

// An ICMP message from "the path" quoting a datagram the client sent to the
// server; false when this process may not send one (no raw sockets).
bool ForgeIcmp(uint8_t type, uint8_t code, uint16_t clientPort, uint16_t serverPort) {
  int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return false;
  uint8_t m[8 + 20 + 8] = {type, code};
  uint8_t* ip = m + 8;  // the quoted header: 127.0.0.1 to 127.0.0.1, UDP
  ip[0] = 0x45, ip[3] = 48, ip[8] = 64, ip[9] = IPPROTO_UDP;
  ip[12] = ip[16] = 127, ip[15] = ip[19] = 1;
  uint8_t* udpHeader = ip + 20;
  udpHeader[0] = uint8_t(clientPort >> 8), udpHeader[1] = uint8_t(clientPort);
  udpHeader[2] = uint8_t(serverPort >> 8), udpHeader[3] = uint8_t(serverPort);
  udpHeader[5] = 28;
  uint32_t sum = 0;
  for (size_t i = 0; i < sizeof m; i += 2) sum += uint32_t(m[i] << 8 | m[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  m[2] = uint8_t(~sum >> 8), m[3] = uint8_t(~sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool sent = ::sendto(fd, m, sizeof m, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof m;
  ::close(fd);
  return sent;
}

// Every kind of ICMP error the system reports on a connected socket: none
// ends a session that the server has answered.
TEST(OvpnScripted, ForgedIcmpErrorsOfEveryKindEndNoSession) {
  struct Kind {
    const char* name;
    uint8_t type, code;
  };
  const Kind kinds[] = {
      {"port unreachable", 3, 3}, {"host unreachable", 3, 1},  {"protocol unreachable", 3, 2},
      {"host isolated", 3, 8},    {"parameter problem", 12, 0}, {"prohibited", 3, 13},
  };
  Rig r;
  ASSERT_TRUE(r.Dial()) << r.dialErr.Message();
  int reported = 0;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    if (!ForgeIcmp(k.type, k.code, r.s->LocalPort(), r.server->Port())) GTEST_SKIP() << "no raw sockets here";
    // Each is seen (or was silently ignored by the system), and the session
    // still carries data.
    const Bytes down = Packet(uint8_t(reported + 1), 200);
    r.server->SendData(down);
    ASSERT_TRUE(r.RunUntil([&] { return !r.inbound.empty() || r.s->Done()->Fired(); }));
    ASSERT_FALSE(r.s->Done()->Fired()) << r.s->Err().Message();
    EXPECT_EQ(r.inbound.front(), down);
    r.inbound.clear();
    reported++;
  }
  EXPECT_TRUE(r.Logged("report")) << ::testing::PrintToString(r.logs);
}

// The copy of the key block kept for the decryption diagnostic goes with
// the first data packet that opens: a forged packet after that is only
// dropped; before it, the first is diagnosed once.
TEST(OvpnScripted, TheDecryptionDiagnosticEndsWithTheFirstAuthenticPacket) {
  auto count = [](const Rig& r, std::string_view part) {
    return std::count_if(r.logs.begin(), r.logs.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  };
  for (bool authenticFirst : {true, false}) {
    SCOPED_TRACE(authenticFirst ? "an authentic packet first" : "a forged packet first");
    Rig r;
    ASSERT_TRUE(r.Dial()) << r.dialErr.Message();
    if (authenticFirst) {
      r.server->SendData(Packet(1, 100));
      ASSERT_TRUE(r.RunUntil([&] { return !r.inbound.empty(); }));
    }
    for (int i = 0; i < 3; i++) r.server->SendForgedData();
    r.server->SendData(Packet(2, 100));
    ASSERT_TRUE(r.RunUntil([&] { return r.inbound.size() == (authenticFirst ? 2u : 1u); }));
    ASSERT_TRUE(r.RunUntil([&] { return r.Logged("dropped "); }, 11s)) << ::testing::PrintToString(r.logs);
    EXPECT_EQ(count(r, "decrypt failed, hits=[]"), authenticFirst ? 0 : 1) << ::testing::PrintToString(r.logs);
    EXPECT_FALSE(r.s->Done()->Fired());
  }
}

// What the server says around the push: the reply before any request, a
// RESTART in the reply's wake (it must wait for the data channel, then end
// the session), a refusal, on request or with the key message, and the TLS
// session ending once the reply is whole.
TEST(OvpnScripted, PushReplyOutcomes) {
  enum Outcome { Carries, Ends, AuthFails };
  struct Case {
    const char* name;
    std::string reply;
    bool early;
    std::vector<std::string> after;
    Outcome want;
    bool closeTls = false;
  };
  const Case cases[] = {
      {"reply before the request", kReply, true, {}, Carries},
      {"RESTART in the same read as an early reply", kReply, true, {"RESTART"}, Ends},
      {"RESTART right after the reply", kReply, false, {"RESTART"}, Ends},
      {"AUTH_FAILED on request", "AUTH_FAILED,bad password", false, {}, AuthFails},
      {"AUTH_FAILED with the key message", "AUTH_FAILED,bad password", true, {}, AuthFails},
      // The data channel needs no TLS once the reply is whole.
      {"TLS closed in the read that completes the reply", kReply, true, {}, Carries, true},
      {"TLS closed right after the reply", kReply, false, {}, Carries, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedServer::Script script;
    script.reply = tc.reply;
    script.early = tc.early;
    script.after = tc.after;
    script.closeTls = tc.closeTls;
    Rig r(script);
    const bool dialed = r.Dial();
    if (tc.want == AuthFails) {
      EXPECT_FALSE(dialed);
      EXPECT_TRUE(r.dialErr.Is(base::ErrAuthFailed())) << r.dialErr.Message();
      // The server's reason, not a guess at the credentials.
      EXPECT_EQ(r.dialErr.Message(), "AUTH_FAILED: the server refused the session: bad password");
      continue;
    }
    ASSERT_TRUE(dialed) << r.dialErr.Message();
    ASSERT_TRUE(r.s->Local);
    EXPECT_EQ(r.s->Local->to_string(), "10.8.0.2");
    if (tc.want == Ends) {
      ASSERT_TRUE(r.RunUntil([&] { return r.s->Done()->Fired(); }));
      EXPECT_EQ(r.s->Err().Message(), "server: RESTART");
      EXPECT_EQ(r.s->WritePacket(Packet(3, 60)).Message(), "server: RESTART");
      continue;
    }
    const Bytes up = Packet(3, 60);
    ASSERT_FALSE(r.s->WritePacket(up));
    ASSERT_TRUE(r.RunUntil([&] { return !r.server->inbound.empty(); })) << r.server->dataErr;
    EXPECT_EQ(r.server->inbound.front(), up);
    EXPECT_FALSE(r.s->Done()->Fired()) << r.s->Err().Message();
  }
}

// The server ends an established session: by message, or by starting a
// renegotiation that never completes (this server answers none): within the
// profile's hand-window the session ends as a time-out, which the engine
// follows with a new start, never as a fault of the profile.
TEST(OvpnScripted, ServerEndsAnEstablishedSession) {
  struct Case {
    const char* name;
    std::function<void(ScriptedServer&)> act;
    std::function<void(const base::Error&)> check;
  };
  const Case cases[] = {
      {"HALT", [](ScriptedServer& s) { s.SendMessage("HALT"); },
       [](const base::Error& e) { EXPECT_EQ(e.Message(), "server: HALT"); }},
      {"a renegotiation left unfinished", [](ScriptedServer& s) { s.SendSoftReset(); },
       [](const base::Error& e) {
         EXPECT_EQ(e.Message(), "key renegotiation: no new key within 1 s (hand-window)");
         EXPECT_EQ(e.Kind(), base::ErrorKind::Timeout);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig r;
    ASSERT_TRUE(r.StartDial(Profile(r.server->Port()) + "hand-window 1\n"));
    ASSERT_TRUE(r.RunUntil([&] { return r.dialed; }));
    ASSERT_TRUE(r.s) << r.dialErr.Message();
    // The session carries packets before the server ends it.
    r.server->SendData(Packet(4, 80));
    ASSERT_TRUE(r.RunUntil([&] { return !r.inbound.empty(); }));
    ASSERT_FALSE(r.s->Done()->Fired()) << r.s->Err().Message();
    tc.act(*r.server);
    ASSERT_TRUE(r.RunUntil([&] { return r.s->Done()->Fired(); }));
    tc.check(r.s->Err());
  }
}

// Soft resets the session cannot take are dropped and change nothing: one
// ahead of the client's first key (OpenVPN 2.6 drops it too; the server
// sends it again), and one of a key id other than the next.
TEST(OvpnScripted, SoftResetsTooEarlyOrOfAnotherKeyAreDropped) {
  ScriptedServer::Script script;
  script.earlySoftReset = true;
  Rig r(script);
  ASSERT_TRUE(r.Dial()) << r.dialErr.Message();
  EXPECT_EQ(r.s->Control().Drops().otherKey, 1u);
  EXPECT_FALSE(r.s->Renegotiating());
  r.server->SendSoftReset(3);
  r.server->SendData(Packet(4, 80));
  ASSERT_TRUE(r.RunUntil([&] { return !r.inbound.empty(); }));
  EXPECT_EQ(r.s->Control().Drops().otherKey, 2u);
  EXPECT_FALSE(r.s->Renegotiating());
  EXPECT_EQ(r.s->KeyID(), 0);
  EXPECT_FALSE(r.s->Done()->Fired()) << r.s->Err().Message();
}

// A server the profile does not trust fails the handshake, and the key
// message (with the password) never reaches it.
TEST(OvpnScripted, UntrustedServerNeverGetsTheKeyMessage) {
  struct Case {
    const char* name;
    const Cert* cert;
  };
  for (const auto& tc : {Case{"signed by another CA", &Pki().foreign}, Case{"another name", &Pki().misnamed}}) {
    SCOPED_TRACE(tc.name);
    ScriptedServer::Script script;
    script.cert = tc.cert;
    Rig r(script);
    ASSERT_FALSE(r.Dial());
    EXPECT_TRUE(r.dialErr.Message().starts_with("TLS handshake: server certificate")) << r.dialErr.Message();
    // The client's alert is the last thing it sends: once the server has
    // it, everything before it has been seen.
    ASSERT_TRUE(r.RunUntil([&] { return !r.server->tlsErr.empty(); }));
    EXPECT_FALSE(r.server->password);
    EXPECT_TRUE(r.server->messages.empty());
  }
}

}  // namespace
