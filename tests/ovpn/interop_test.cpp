// The client's pieces against a real openvpn 2.6 server: reset exchange,
// reliable control channel, TLS with our certificate check, key method 2,
// push reply, and AES-GCM data with fragments in both directions.
//
// The server runs in a network namespace of the test's own with only
// loopback up; the test makes its UDP socket inside that namespace and
// drives the exchange synchronously with a blocking socket and poll
// timeouts. Needs root, /dev/net/tun, iproute2, openssl and openvpn.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ovpn/config.h"
#include "ovpn/data.h"
#include "ovpn/keys.h"
#include "ovpn/packet.h"
#include "ovpn/reliable.h"
#include "ovpn/tls.h"
#include "ovpn/tls_auth.h"
#include "lab.h"

namespace {

using namespace ovpn;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using namespace ovpnlab;

// --- a synchronous client harness over the pieces ---

struct Timings {
  double reset = 0, tls = 0, keyExchange = 0, push = 0;
};

// Drives one client session over a blocking socket: the reset exchange, the
// reliable control channel (ticked every 250 ms), TLS, key method 2, push
// request and reply, then data.
class Peer {
 public:
  Peer(int fd, Config cfg) : fd_(fd), cfg_(std::move(cfg)) {}
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }

  // Runs the whole establishment; fails with the step's error.
  base::Error Establish(Clock::time_point deadline) {
    auto a = TlsAuth::Create(cfg_.TLSAuth, cfg_.KeyDir, cfg_.Auth, uint32_t(time(nullptr)));
    if (!a) return a.error();
    SessionId session;
    if (RAND_bytes(session.data(), int(session.size())) != 1) return base::Error::New("RAND_bytes failed");
    ch_.emplace(session, std::move(*a));

    auto t = Clock::now();
    if (auto err = ch_->SendHardReset(t)) return err;
    Flush();
    while (!ch_->RemoteKnown())
      if (!Pump(deadline)) return base::Error::New("no server hard reset");
    timings.reset = Ms(Clock::now() - t);

    t = Clock::now();
    auto settings = TlsSettings::Create(cfg_);
    if (!settings) return settings.error();
    auto client = TlsClient::Create(*settings);
    if (!client) return client.error();
    tls_ = std::move(*client);
    for (;;) {
      auto done = tls_->Handshake();
      FlushTLS();  // also after an error: it may hold an alert
      if (!done) return base::Error::Prefix("TLS handshake: ", done.error());
      if (*done) break;
      while (ch_->Buffered() == 0)
        if (!Pump(deadline)) return base::Error::New("TLS handshake: no answer");
      tls_->Receive(ch_->ReadAll());
    }
    tlsVersion = tls_->Version();
    tlsSuite = tls_->CipherSuite();
    timings.tls = Ms(Clock::now() - t);

    t = Clock::now();
    auto ks = KeySource::Create();
    if (!ks) return ks.error();
    // Without the exporter bit the server keys the data channel by the PRF:
    // this client checks that path against the server; the session's own
    // tests check the exporter's.
    auto info = PeerInfo();
    info.replace(info.find("IV_PROTO=14"), 11, "IV_PROTO=6");
    auto msg = ClientKeyMessage(*ks, OptionsString(cfg_), cfg_.Username, cfg_.Password, info);
    if (!msg) return msg.error();
    auto written = tls_->Write(*msg);
    OPENSSL_cleanse(msg->data(), msg->size());  // it holds the password and the pre-master secret
    if (written) return written;
    FlushTLS();
    std::optional<KeySource> server;
    while (!server) {
      auto m = ParseServerKeyMessage(plain_);
      if (!m) return base::Error::Prefix("key exchange: ", m.error());
      if (m->consumed > 0) {
        server = m->source;
        serverOptions = m->options;
        plain_.erase(plain_.begin(), plain_.begin() + long(m->consumed));
        break;
      }
      if (auto err = MorePlain(deadline)) return base::Error::Prefix("key exchange: ", err);
    }
    keys_ = DeriveDataKeys(*ks, *server, ch_->LocalSession(), ch_->RemoteSession());
    timings.keyExchange = Ms(Clock::now() - t);

    t = Clock::now();
    const std::string request("PUSH_REQUEST\0", 13);
    if (auto err = tls_->Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size())))
      return err;
    FlushTLS();
    for (bool complete = false; !complete;) {
      auto message = NextMessage(deadline);
      if (!message) return message.error();
      if (message->rfind("AUTH_FAILED", 0) == 0)
        return base::Error::Wrap(base::ErrAuthFailed().Message() + " (" + *message + ")", base::ErrAuthFailed());
      if (message->rfind("PUSH_REPLY", 0) != 0) continue;
      complete = true;
      std::stringstream pieces(message->substr(message->find(',') == std::string::npos ? message->size()
                                                                                        : message->find(',') + 1));
      for (std::string piece; std::getline(pieces, piece, ',');) {
        if (piece == "push-continuation 2") complete = false;
        if (piece.rfind("push-continuation", 0) == 0) continue;
        pushed.push_back(piece);
      }
    }
    timings.push = Ms(Clock::now() - t);

    std::string cipher = cfg_.Cipher;
    for (const auto& option : pushed) {
      std::istringstream fields(option);
      std::string name, value;
      fields >> name >> value;
      if (name == "ifconfig" && inet_pton(AF_INET, value.c_str(), &local) == 1) haveLocal = true;
      if (name == "peer-id") peerID = std::atoll(value.c_str());
      if (name == "cipher") {
        cipher = value;
        std::transform(cipher.begin(), cipher.end(), cipher.begin(), ::toupper);
      }
    }
    if (!haveLocal) return base::Error::New("the server pushed no ifconfig address");
    auto channel = DataChannel::Create(cipher, 0, peerID, cfg_.CompLZO, cfg_.Fragment, keys_.slots);
    if (!channel) return channel.error();
    data.emplace(std::move(*channel));
    dataCipher = cipher;
    return {};
  }

  // Frames, seals and sends one IP packet; how many datagrams it took.
  base::Result<size_t> SendIP(std::span<const uint8_t> ip) {
    auto frames = data->Frame(ip);
    if (!frames) return frames.error();
    std::vector<uint8_t> out;
    for (const auto& f : *frames) {
      out.resize(data->SealedSize(f));
      auto n = data->Seal(f, out);
      if (!n) return n.error();
      Send(std::span(out.data(), *n));
    }
    return frames->size();
  }

  // The next IP packet the server sends, or nothing by the deadline.
  std::optional<std::vector<uint8_t>> RecvIP(Clock::time_point deadline) {
    while (inbound_.empty())
      if (!Pump(deadline)) return std::nullopt;
    auto p = std::move(inbound_.front());
    inbound_.pop_front();
    return p;
  }

  // Every data datagram received so far, as it arrived.
  std::vector<std::vector<uint8_t>> rawData;
  std::vector<std::string> pushed, messages;
  std::string tlsVersion, tlsSuite, serverOptions, dataCipher;
  in_addr local{};
  bool haveLocal = false;
  int64_t peerID = -1;
  std::optional<DataChannel> data;
  Timings timings;
  size_t retransmissions = 0, droppedControl = 0;
  // Every control datagram received, as it arrived.
  std::vector<std::vector<uint8_t>> rawControl;
  // When set, the path loses the datagrams for which it yields true (out:
  // from the client to the server).
  std::function<bool(std::span<const uint8_t>, bool out)> lose;
  std::vector<base::Error> dataErrors;

 private:
  void Send(std::span<const uint8_t> datagram) {
    if (lose && lose(datagram, true)) return;
    (void)send(fd_, datagram.data(), datagram.size(), 0);
  }

  // Sends what the channel has for the server.
  void Flush() {
    for (const auto& d : ch_->TakeDatagrams()) Send(d);
  }

  // Hands the TLS client's output to the channel, which cuts it into
  // control messages of at most 1100 bytes.
  void FlushTLS() {
    auto out = tls_->TakeOutput();
    auto n = ch_->Write(out, Clock::now());
    EXPECT_TRUE(n.ok()) << n.error().Message();
    Flush();
  }

  // More TLS plaintext into plain_, or an error by the deadline.
  base::Error MorePlain(Clock::time_point deadline) {
    std::array<uint8_t, 4096> buf;
    for (;;) {
      size_t got = 0;
      for (;;) {
        auto n = tls_->Read(buf);
        if (!n) return n.error();
        if (*n == 0) break;
        plain_.insert(plain_.end(), buf.begin(), buf.begin() + long(*n));
        got += *n;
      }
      FlushTLS();  // a key update or alert the reads produced
      if (got > 0) return {};
      if (ch_->Buffered() > 0) {
        tls_->Receive(ch_->ReadAll());
        continue;
      }
      if (!Pump(deadline)) return base::Error::New("no TLS plaintext in time");
    }
  }

  // The next NUL-terminated message, trimmed; the push request is repeated
  // every 5 s while nothing comes.
  base::Result<std::string> NextMessage(Clock::time_point deadline) {
    for (;;) {
      auto zero = std::find(plain_.begin(), plain_.end(), uint8_t(0));
      if (zero != plain_.end()) {
        std::string m(plain_.begin(), zero);
        plain_.erase(plain_.begin(), zero + 1);
        m.erase(0, m.find_first_not_of(" \t\r\n"));
        m.erase(m.find_last_not_of(" \t\r\n") + 1);
        if (m.empty()) continue;
        messages.push_back(m);
        return m;
      }
      auto step = std::min(deadline, Clock::now() + 5s);
      if (auto err = MorePlain(step)) {
        if (Clock::now() >= deadline) return base::Error::New("no PUSH_REPLY in time");
        const std::string request("PUSH_REQUEST\0", 13);
        if (auto werr = tls_->Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size())))
          return werr;
        FlushTLS();
      }
    }
  }

  // Ticks the channel every 250 ms and waits for one datagram until
  // `until` and handles it; false when none came.
  bool Pump(Clock::time_point until) {
    std::array<uint8_t, 65536> buf;
    for (;;) {
      auto now = Clock::now();
      if (now >= nextTick_) {
        ch_->Tick(now);
        retransmissions = ch_->Retransmissions();
        Flush();
        nextTick_ = now + ReliableChannel::kTick;
      }
      if (now >= until) return false;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(until, nextTick_) - now).count() + 1;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(wait)) <= 0) continue;
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      if (lose && lose(std::span(buf.data(), size_t(n)), false)) continue;
      Dispatch(std::span(buf.data(), size_t(n)));
      return true;
    }
  }

 public:
  // Handles one received datagram as the read task would.
  void Dispatch(std::span<uint8_t> d) {
    if (d.empty()) return;
    const uint8_t op = d[0] >> 3;
    if (op == P_DATA_V1 || op == P_DATA_V2) {
      rawData.emplace_back(d.begin(), d.end());
      if (!data) return;
      auto framed = data->Open(d);
      if (!framed) return dataErrors.push_back(framed.error());
      if (!*framed) return;
      auto ip = data->Unframe(**framed);
      if (!ip) return dataErrors.push_back(ip.error());
      if (*ip) inbound_.emplace_back((*ip)->begin(), (*ip)->end());
      return;
    }
    rawControl.emplace_back(d.begin(), d.end());
    auto r = ch_->Receive(d, Clock::now());
    if (r.dropped != ControlDrop::None) droppedControl++;
    if (r.other && r.other->op == P_CONTROL_SOFT_RESET_V1) softReset = true;
    Flush();
  }
  bool softReset = false;
  const ReliableChannel& channel() const { return *ch_; }

 private:
  int fd_;
  Config cfg_;
  std::optional<ReliableChannel> ch_;
  Clock::time_point nextTick_{};
  std::vector<uint8_t> plain_;
  std::unique_ptr<TlsClient> tls_;
  DataKeys keys_;
  std::deque<std::vector<uint8_t>> inbound_;
};

// --- the fixture: one server for the suite, one session per test ---

class OvpnInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveTools()) return;
    lab_ = new Lab;
    labErr_ = lab_->Start();
    if (labErr_.empty())
      std::cout << "[ timing ] PKI " << lab_->pkiMs << " ms, server ready " << lab_->serverStartMs << " ms\n";
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }

  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "needs root, /dev/net/tun, iproute2, openssl and openvpn";
    ASSERT_TRUE(lab_ && labErr_.empty()) << labErr_;
  }

  // A session with the given credentials; the caller checks its result.
  std::unique_ptr<Peer> NewPeer(std::string user = kUser, std::string password = kPassword,
                                std::string profile = "") {
    auto cfg = ParseOVPN(profile.empty() ? lab_->Profile() : profile);
    EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    if (!cfg) return nullptr;
    cfg->Username = std::move(user);
    cfg->Password = std::move(password);
    int fd = lab_->Socket();
    EXPECT_GE(fd, 0) << "no socket in the namespace";
    if (fd < 0) return nullptr;
    return std::make_unique<Peer>(fd, std::move(*cfg));
  }

  // An established session, timings printed.
  std::unique_ptr<Peer> Connect() {
    auto peer = NewPeer();
    if (!peer) return nullptr;
    auto t = Clock::now();
    auto err = peer->Establish(Clock::now() + 30s);
    EXPECT_FALSE(err) << err.Message() << "\nserver log:\n" << lab_->Log();
    if (err) return nullptr;
    auto& tm = peer->timings;
    std::cout << "[ timing ] established in " << Ms(Clock::now() - t) << " ms (reset " << tm.reset << ", TLS "
              << tm.tls << ", key exchange " << tm.keyExchange << ", push " << tm.push << "), "
              << peer->retransmissions << " retransmissions\n";
    return peer;
  }

  // Checks what the server logged from offset `from` on.
  static void ExpectCleanServerLog(size_t from) {
    const std::string log = lab_->Log().substr(from);
    for (const char* bad : {"AEAD Decrypt error", "Authenticate/Decrypt packet error", "FRAG_IN error",
                            "FRAG_OUT error", "FRAG_TEST error", "TLS Error", "MULTI: bad source"}) {
      EXPECT_EQ(log.find(bad), std::string::npos) << "server log has \"" << bad << "\":\n" << log;
    }
  }

  static inline Lab* lab_ = nullptr;
  static inline std::string labErr_;
};

TEST_F(OvpnInterop, EstablishesWithPushedAddressAndCipher) {
  auto peer = Connect();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->tlsVersion == "TLS 1.3" || peer->tlsVersion == "TLS 1.2") << peer->tlsVersion;
  EXPECT_FALSE(peer->tlsSuite.empty());
  EXPECT_NE(peer->serverOptions.find("tls-server"), std::string::npos) << peer->serverOptions;
  EXPECT_EQ(peer->dataCipher, "AES-256-GCM");
  EXPECT_GE(peer->peerID, 0) << "a 2.6 server gives a peer id, so data goes as P_DATA_V2";
  char addr[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &peer->local, addr, sizeof addr);
  EXPECT_EQ(std::string(addr).rfind("10.89.0.", 0), 0u) << addr;
  EXPECT_EQ(peer->droppedControl, 0u);
}

// Echo requests of these IP sizes; all but the smallest exceed the
// 1000-byte fragment size both ways.
TEST_F(OvpnInterop, EchoAcrossFragmentsBothWays) {
  const size_t logFrom = lab_->Log().size();
  auto peer = Connect();
  ASSERT_TRUE(peer);
  in_addr server{};
  ASSERT_EQ(inet_pton(AF_INET, kServerTunnelIP, &server), 1);
  const struct {
    size_t size;
    bool splits;
  } cases[] = {{84, false}, {1000, true}, {1400, true}, {1472, true}, {1500, true}};
  uint16_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("IP packet of " + std::to_string(c.size) + " bytes");
    seq++;
    auto request = EchoRequest(peer->local, server, 0x5153, seq, c.size);
    auto t = Clock::now();
    const size_t before = peer->rawData.size();
    auto sent = peer->SendIP(request);
    ASSERT_TRUE(sent.ok()) << sent.error().Message();
    EXPECT_EQ(*sent > 1, c.splits) << *sent << " datagrams";
    // Anything else the server sends (none expected) is skipped.
    std::optional<std::vector<uint8_t>> reply;
    std::string why = "no reply";
    for (auto deadline = Clock::now() + 5s; (reply = peer->RecvIP(deadline));) {
      why = CheckEchoReply(*reply, peer->local, server, 0x5153, seq, c.size);
      if (why.empty()) break;
    }
    ASSERT_TRUE(reply && why.empty()) << why << "\nserver log:\n" << lab_->Log();
    const size_t received = peer->rawData.size() - before;
    if (c.splits) {
      EXPECT_GT(received, 1u) << "the server should have fragmented its reply";
    }
    for (const auto& d : std::span(peer->rawData).subspan(before)) {
      EXPECT_LE(d.size(), size_t(kFragment)) << "a datagram over the fragment size";
      EXPECT_EQ(d[0] >> 3, P_DATA_V2);
    }
    std::cout << "[ timing ] echo of " << c.size << " bytes: " << *sent << " datagrams out, " << received
              << " back, " << Ms(Clock::now() - t) << " ms\n";
  }
  for (const auto& e : peer->dataErrors) ADD_FAILURE() << "data error: " << e.Message();
  EXPECT_EQ(peer->data->FragmentsDropped(), 0u);
  EXPECT_EQ(peer->data->ReplayDropped(), 0u);
  ExpectCleanServerLog(logFrom);
}

TEST_F(OvpnInterop, ReplayedDataDatagramIsDropped) {
  auto peer = Connect();
  ASSERT_TRUE(peer);
  in_addr server{};
  ASSERT_EQ(inet_pton(AF_INET, kServerTunnelIP, &server), 1);
  auto request = EchoRequest(peer->local, server, 0x7e57, 1, 200);
  ASSERT_TRUE(peer->SendIP(request).ok());
  auto reply = peer->RecvIP(Clock::now() + 5s);
  ASSERT_TRUE(reply);
  ASSERT_EQ(CheckEchoReply(*reply, peer->local, server, 0x7e57, 1, 200), "");
  ASSERT_FALSE(peer->rawData.empty());

  // The same datagram again, as an attacker on the path could send it.
  auto copy = peer->rawData.back();
  const uint64_t before = peer->data->ReplayDropped();
  auto again = peer->data->Open(std::span<uint8_t>(copy));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE(*again) << "a replay must yield nothing";
  EXPECT_EQ(peer->data->ReplayDropped(), before + 1);

  // The session goes on.
  request = EchoRequest(peer->local, server, 0x7e57, 2, 200);
  ASSERT_TRUE(peer->SendIP(request).ok());
  reply = peer->RecvIP(Clock::now() + 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(CheckEchoReply(*reply, peer->local, server, 0x7e57, 2, 200), "");
}

// A control datagram of the server's, received again, is dropped as a
// replay; the session goes on.
TEST_F(OvpnInterop, ReplayedControlDatagramIsDropped) {
  auto peer = Connect();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->droppedControl, 0u);
  ASSERT_FALSE(peer->rawControl.empty());
  for (size_t i : {size_t(0), peer->rawControl.size() - 1}) {
    auto copy = peer->rawControl[i];
    peer->Dispatch(copy);
  }
  EXPECT_EQ(peer->channel().Drops().replay, 2u);
  EXPECT_EQ(peer->droppedControl, 2u);
  EXPECT_FALSE(peer->softReset);

  in_addr server{};
  ASSERT_EQ(inet_pton(AF_INET, kServerTunnelIP, &server), 1);
  auto request = EchoRequest(peer->local, server, 0x7e58, 1, 200);
  ASSERT_TRUE(peer->SendIP(request).ok());
  auto reply = peer->RecvIP(Clock::now() + 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(CheckEchoReply(*reply, peer->local, server, 0x7e58, 1, 200), "");
}

// A 2.6 server keeps no state for a client until the client acknowledges
// its hard reset. With that acknowledgement lost, the one that rides on the
// ClientHello still gets the handshake through, without a resend.
TEST_F(OvpnInterop, LostAcknowledgementOfServerResetDoesNotStall) {
  auto peer = NewPeer();
  ASSERT_TRUE(peer);
  int pureAcks = 0;
  peer->lose = [&pureAcks](std::span<const uint8_t> d, bool out) {
    return out && !d.empty() && d[0] >> 3 == P_ACK_V1 && pureAcks++ == 0;
  };
  auto t = Clock::now();
  auto err = peer->Establish(Clock::now() + 30s);
  ASSERT_FALSE(err) << err.Message() << "\nserver log:\n" << lab_->Log();
  EXPECT_GT(pureAcks, 0);
  std::cout << "[ timing ] established in " << Ms(Clock::now() - t) << " ms with the reset's acknowledgement lost, "
            << peer->retransmissions << " retransmissions\n";
}

// 10% of the datagrams lost each way: every session still comes up within
// the establishment limit (the times are printed).
TEST_F(OvpnInterop, EstablishesThroughTenPercentLoss) {
  for (uint32_t seed = 1; seed <= 5; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto peer = NewPeer();
    ASSERT_TRUE(peer);
    size_t lost = 0;
    peer->lose = [rng = std::mt19937(seed), coin = std::bernoulli_distribution(0.1), &lost](
                     std::span<const uint8_t>, bool) mutable { return coin(rng) && ++lost; };
    auto t = Clock::now();
    auto err = peer->Establish(Clock::now() + 30s);
    ASSERT_FALSE(err) << err.Message() << "\nserver log:\n" << lab_->Log();
    std::cout << "[ timing ] established in " << Ms(Clock::now() - t) << " ms at 10% loss, " << lost
              << " datagrams lost, " << peer->retransmissions << " retransmissions\n";
  }
}

TEST_F(OvpnInterop, WrongPasswordGetsAuthFailed) {
  auto peer = NewPeer(kUser, "wrong-password");
  ASSERT_TRUE(peer);
  auto err = peer->Establish(Clock::now() + 30s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(base::ErrAuthFailed())) << err.Message();
  EXPECT_FALSE(peer->data);
}

// Our own certificate check runs in the real handshake: the server's name
// must be the one the profile names, and the server hears why it failed.
TEST_F(OvpnInterop, ServerNameMismatchFailsTheHandshake) {
  auto profile = ReplaceAll(lab_->Profile(), "verify-x509-name server-01 name", "verify-x509-name server-02 name");
  auto peer = NewPeer(kUser, kPassword, profile);
  ASSERT_TRUE(peer);
  auto err = peer->Establish(Clock::now() + 30s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "TLS handshake: server certificate CN \"server-01\" is not \"server-02\"");
  EXPECT_FALSE(peer->data);
}

}  // namespace
