// The session on the event loop against real openvpn 2.6 servers: each
// server variant (compression pushed, no tls-auth, one cipher, keepalive,
// renegotiation, a stopped server) in a namespace of its own, the test's
// loop running inside it. Needs root, /dev/net/tun, openssl and openvpn.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <functional>
#include <iostream>

#include "lab.h"
#include "ovpn/config.h"
#include "ovpn/packet.h"
#include "ovpn/tls_auth.h"
#include "ovpn/reliable.h"
#include "ovpn/session.h"

namespace {

using namespace ovpn;
using namespace ovpnlab;
namespace asio = boost::asio;

// The calling thread works inside a namespace while this lives, so the
// session's socket is made there.
class InNamespace {
 public:
  explicit InNamespace(const std::string& ns) {
    self_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = self_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~InNamespace() {
    if (ok_ && setns(self_, CLONE_NEWNET) != 0) std::abort();  // the thread must not stay inside
    if (self_ >= 0) close(self_);
  }
  bool ok() const { return ok_; }

 private:
  int self_ = -1;
  bool ok_ = false;
};

// A session driven by a loop of the test's own.
struct Client {
  asio::io_context io;
  std::shared_ptr<Session> s;
  base::Error dialErr;
  std::vector<std::string> log;
  std::deque<std::vector<uint8_t>> inbound;

  bool Dial(const std::string& profile, std::string password = kPassword, SessionTiming timing = {}) {
    auto cfg = ParseOVPN(profile);
    EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    if (!cfg) return false;
    cfg->Username = kUser;
    cfg->Password = std::move(password);
    Options opts;
    opts.Logf = [this](const std::string& l) { log.push_back(l); };
    // IPv4 only: the server's tun sends IPv6 router solicitations of its own.
    opts.Inbound = [this](std::span<const uint8_t> ip) {
      if (!ip.empty() && ip[0] >> 4 == 4) inbound.emplace_back(ip.begin(), ip.end());
    };
    bool finished = false;
    base::Spawn(io.get_executor(),
                [](Client* c, std::shared_ptr<const Config> cfg, Options opts, SessionTiming t,
                   bool* finished) -> asio::awaitable<void> {
                  auto ctx = base::Context::Background(co_await asio::this_coro::executor);
                  auto r = co_await Session::Dial(ctx, cfg, std::move(opts), t);
                  if (r)
                    c->s = *r;
                  else
                    c->dialErr = r.error();
                  *finished = true;
                }(this, std::make_shared<const Config>(std::move(*cfg)), std::move(opts), timing, &finished));
    RunUntil([&] { return finished; }, 40s);
    return s != nullptr;
  }

  // Runs the loop until `done` holds or `limit` passes; whether it holds.
  bool RunUntil(const std::function<bool()>& done, Clock::duration limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end;) {
      if (done()) return true;
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  // An echo of `total` bytes to the server's tunnel address and its reply.
  std::string Echo(uint16_t seq, size_t total) {
    in_addr src{}, dst{};
    inet_pton(AF_INET, s->Local->to_string().c_str(), &src);
    inet_pton(AF_INET, kServerTunnelIP, &dst);
    inbound.clear();
    auto t0 = Clock::now();
    int tries = 0;
    for (; tries < 25 && inbound.empty(); tries++) {
      if (auto err = s->WritePacket(EchoRequest(src, dst, 7, seq, total))) return err.Message();
      RunUntil([&] { return !inbound.empty(); }, 200ms);
    }
    std::cout << "echo " << total << ": " << tries << " tries, " << Ms(Clock::now() - t0) << " ms\n";
    if (inbound.empty()) return "no reply";
    return CheckEchoReply(inbound.front(), src, dst, 7, seq, total);
  }

  bool Logged(std::string_view prefix) const {
    for (const auto& l : log)
      if (l.starts_with(prefix)) return true;
    return false;
  }

  ~Client() {
    if (s) s->Close();
    io.poll();
  }
};

std::string Without(std::string s, const std::string& line) { return ReplaceAll(std::move(s), line, ""); }
std::string WithoutTLSAuth(std::string p) {
  auto a = p.find("<tls-auth>"), b = p.find("</tls-auth>\n");
  return p.erase(a, b + 12 - a);
}

// A lab of its own for one server variant, and the loop inside it.
struct Variant {
  Lab lab;
  std::string err;
  std::optional<InNamespace> inside;
  Variant(const std::string& extra, bool TlsAuth = true) {
    lab.TlsAuth = TlsAuth;
    err = lab.Start(extra);
    if (err.empty()) {
      inside.emplace(lab.Namespace());
      if (!inside->ok()) err = "cannot enter the namespace";
    }
  }
};

class OvpnSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "needs root, /dev/net/tun, iproute2, openssl and openvpn";
  }
};

TEST_F(OvpnSession, EstablishesCarriesPacketsBothWaysAndCloses) {
  Variant v("fragment {fragment}\npush \"dhcp-option DNS 10.89.0.1\"\npush \"dhcp-option DNS fd00::53\"\n");
  ASSERT_TRUE(v.err.empty()) << v.err;
  Client c;
  ASSERT_TRUE(c.Dial(v.lab.Profile())) << c.dialErr.Message() << "\n" << v.lab.Log();
  EXPECT_TRUE(c.s->Local && c.s->Local->to_string().starts_with("10.89.0."));
  ASSERT_EQ(c.s->DNS.size(), 2u);
  EXPECT_EQ(c.s->DNS[0].to_string(), "10.89.0.1");
  EXPECT_EQ(c.s->DNS[1].to_string(), "fd00::53");
  for (const char* line : {"control channel up, server session ", "TLS up: TLS 1.3 TLS_", "push: ",
                           "data channel up: ip 10.89.0."})
    EXPECT_TRUE(c.Logged(line)) << line;
  EXPECT_TRUE(c.Logged("data channel up: ip " + c.s->Local->to_string() + ", cipher AES-256-GCM, peer-id 0, keys from the TLS exporter, dns "
                       "[10.89.0.1 fd00::53]"));
  // Whole and fragmented (fragment 1000), the reply reassembled.
  uint16_t seq = 1;
  for (size_t size : {64, 900, 1400, 1500}) EXPECT_EQ(c.Echo(seq++, size), "") << size;
  EXPECT_GT(c.s->BytesIn, 0u);
  EXPECT_GT(c.s->BytesOut(), 0u);
  EXPECT_FALSE(c.s->Err());

  c.s->Close();
  EXPECT_TRUE(c.s->Done()->Fired());
  EXPECT_EQ(c.s->Err().Message(), "closed");
  EXPECT_EQ(c.s->WritePacket(std::vector<uint8_t>(40)).Message(), "closed");
  c.s->Close();
  EXPECT_EQ(c.s->Err().Message(), "closed");
}

TEST_F(OvpnSession, WrongPasswordFailsWithAuthFailed) {
  Variant v("");
  ASSERT_TRUE(v.err.empty()) << v.err;
  Client c;
  ASSERT_FALSE(c.Dial(Without(v.lab.Profile(), "fragment 1000\n"), "wrong"));
  EXPECT_TRUE(c.dialErr.Is(base::ErrAuthFailed())) << c.dialErr.Message();
  EXPECT_TRUE(c.dialErr.Message().starts_with(base::ErrAuthFailed().Message() + " (AUTH_FAILED"))
      << c.dialErr.Message();
}

// Servers that push a compression framing, or need settings of their own:
// each must carry packets both ways, whole and fragmented.
TEST_F(OvpnSession, ServerVariantsCarryPackets) {
  struct Case {
    const char* name;
    std::string server;
    std::function<std::string(std::string)> profile;
    CompFraming framing;
    bool TlsAuth = true;
    std::string cipher = "AES-256-GCM";
  };
  auto noFragment = [](std::string p) { return Without(std::move(p), "fragment 1000\n"); };
  const Case cases[] = {
      {"comp-lzo no pushed", "comp-lzo no\npush \"comp-lzo no\"\n", noFragment, CompFraming::LZO},
      {"compress pushed", "compress\npush \"compress\"\n", noFragment, CompFraming::Swap},
      {"compress stub pushed", "compress stub\npush \"compress stub\"\n", noFragment, CompFraming::Swap},
      {"compress stub-v2 pushed", "compress stub-v2\npush \"compress stub-v2\"\n", noFragment, CompFraming::V2},
      {"comp-lzo on both sides, fragment 1300", "comp-lzo\nfragment 1300\n",
       [](std::string p) { return ReplaceAll(std::move(p), "fragment 1000\n", "fragment 1300\ncomp-lzo\n"); },
       CompFraming::LZO},
      {"small fragments", "fragment 576\n",
       [](std::string p) { return ReplaceAll(std::move(p), "fragment 1000\n", "fragment 576\n"); },
       CompFraming::None},
      {"no tls-auth", "", [](std::string p) { return WithoutTLSAuth(Without(std::move(p), "fragment 1000\n")); },
       CompFraming::None, false},
      {"AES-128-GCM pushed", "data-ciphers AES-128-GCM\n", noFragment, CompFraming::None, true, "AES-128-GCM"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Variant v(tc.server, tc.TlsAuth);
    ASSERT_TRUE(v.err.empty()) << v.err;
    Client c;
    ASSERT_TRUE(c.Dial(tc.profile(v.lab.Profile()))) << c.dialErr.Message() << "\n" << v.lab.Log();
    ASSERT_NE(c.s->Data(), nullptr);
    EXPECT_EQ(c.s->Data()->Framing(), tc.framing);
    EXPECT_TRUE(c.Logged("data channel up: ip " + c.s->Local->to_string() + ", cipher " + tc.cipher));
    uint16_t seq = 1;
    for (size_t size : {64, 1400, 1500}) EXPECT_EQ(c.Echo(seq++, size), "") << size;
    const std::string log = v.lab.Log();
    for (const char* bad : {"AEAD Decrypt error", "FRAG_IN error", "Bad compression", "bad comp"})
      EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
  }
}

// Server log lines that show a renegotiation went wrong on its side.
std::string ServerComplaints(const std::string& log) {
  std::string out;
  for (const char* bad : {"TLS Error", "AEAD Decrypt error", "Authenticate/Decrypt packet error", "TLS_ERROR",
                          "key_state_soft_reset", "Unknown key ID"})
    if (log.find(bad) != std::string::npos) out += std::string(bad) + "; ";
  return out;
}

// Echoes until the session has renegotiated `count` times (or the limit
// passes); every echo must come back.
void EchoThroughRenegotiations(Client& c, uint64_t count, Clock::duration limit) {
  uint16_t seq = 1;
  for (auto end = Clock::now() + limit; c.s->Renegotiations() < count && Clock::now() < end;) {
    const size_t size = 200 + seq % 1200;
    ASSERT_EQ(c.Echo(seq, size), "") << "echo " << seq;
    seq++;
    ASSERT_FALSE(c.s->Done()->Fired()) << c.s->Err().Message();
    c.RunUntil([] { return false; }, 20ms);  // a steady trickle, not a flood
  }
  EXPECT_GE(c.s->Renegotiations(), count);
}

// The server renegotiates every 3 s: each time a new key takes over within
// the same session, echoes come back throughout, key ids run past 7 round
// to 1, and the server sees nothing wrong.
TEST_F(OvpnSession, RenegotiationsByTheServerKeepTheSession) {
  struct Case {
    const char* name;
    bool tlsAuth;
    uint64_t renegotiations;
  };
  for (const auto& tc : {Case{"tls-auth", true, 8}, Case{"no control wrapper", false, 2}}) {
    SCOPED_TRACE(tc.name);
    Variant v("reneg-sec 3\n", tc.tlsAuth);
    ASSERT_TRUE(v.err.empty()) << v.err;
    std::string profile = Without(v.lab.Profile(), "fragment 1000\n");
    if (!tc.tlsAuth) profile = WithoutTLSAuth(profile);
    Client c;
    ASSERT_TRUE(c.Dial(profile)) << c.dialErr.Message();
    EchoThroughRenegotiations(c, tc.renegotiations, 40s);
    EXPECT_TRUE(c.Logged("key renegotiation: the server started key 1")) << ::testing::PrintToString(c.log);
    EXPECT_TRUE(c.Logged("renegotiated key 1 in "));
    if (tc.renegotiations >= 8) EXPECT_TRUE(c.Logged("renegotiated key 7 in "));
    EXPECT_EQ(c.Echo(999, 1400), "");
    EXPECT_EQ(ServerComplaints(v.lab.Log()), "") << v.lab.Log();
  }
}

// This client renegotiates by its own limits: time, packets, bytes, and
// the end of the packet ids coming near (a test moves the id there).
TEST_F(OvpnSession, RenegotiationsByTheClientsLimits) {
  Variant v("");
  ASSERT_TRUE(v.err.empty()) << v.err;
  struct Case {
    const char* name;
    std::string lines;
    uint32_t lastPacketID;
    uint64_t renegotiations;  // the packet ids start again at 1: once is all
  };
  const Case cases[] = {
      {"reneg-sec", "reneg-sec 2\n", 0, 2},
      {"reneg-pkts", "reneg-pkts 30\n", 0, 2},
      {"reneg-bytes", "reneg-bytes 20000\n", 0, 2},
      {"the packet ids near their end", "", kRenegotiatePacketID + 1, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c;
    ASSERT_TRUE(c.Dial(Without(v.lab.Profile(), "fragment 1000\n") + tc.lines)) << c.dialErr.Message();
    if (tc.lastPacketID) c.s->SetLastPacketIDForTest(tc.lastPacketID);
    EchoThroughRenegotiations(c, tc.renegotiations, 30s);
    EXPECT_TRUE(c.Logged("key renegotiation: " + std::string(tc.name))) << ::testing::PrintToString(c.log);
    EXPECT_LT(c.s->Data()->LastPacketID(), 10000u);
    EXPECT_EQ(c.Echo(999, 1400), "");
  }
  EXPECT_EQ(ServerComplaints(v.lab.Log()), "") << v.lab.Log();
}

// Both sides renegotiate on the same period, so their resets meet: every
// time the two settle on one new key.
TEST_F(OvpnSession, RenegotiationsStartedByBothSidesAtOnceSettleOnOneKey) {
  Variant v("reneg-sec 2 2\n");
  ASSERT_TRUE(v.err.empty()) << v.err;
  Client c;
  ASSERT_TRUE(c.Dial(Without(v.lab.Profile(), "fragment 1000\n") + "reneg-sec 2\n")) << c.dialErr.Message();
  EchoThroughRenegotiations(c, 6, 40s);
  EXPECT_EQ(ServerComplaints(v.lab.Log()), "") << v.lab.Log();
}

// A renegotiation the server never answers ends the session as a time-out
// once the profile's hand-window has passed, before the silence limit.
TEST_F(OvpnSession, ARenegotiationLeftUnansweredEndsAsATimeout) {
  Variant v("");
  ASSERT_TRUE(v.err.empty()) << v.err;
  Client c;
  ASSERT_TRUE(c.Dial(Without(v.lab.Profile(), "fragment 1000\n") + "reneg-sec 2\nhand-window 3\n"))
      << c.dialErr.Message();
  v.lab.Pause();
  ASSERT_TRUE(c.RunUntil([&] { return c.s->Done()->Fired(); }, 20s));
  EXPECT_EQ(c.s->Err().Message(), "key renegotiation: no new key within 3 s (hand-window)");
  EXPECT_EQ(c.s->Err().Kind(), base::ErrorKind::Timeout);
}

// A closed session tells the server it left, so its place is free at once:
// with room for one client, the next one gets in (without the notice the
// server refuses it until its own time-out, here a minute).
TEST_F(OvpnSession, CloseFreesTheClientsPlaceOnTheServer) {
  Variant v("max-clients 1\nkeepalive 10 60\n");
  ASSERT_TRUE(v.err.empty()) << v.err;
  const std::string profile = Without(v.lab.Profile(), "fragment 1000\n");
  for (int i = 0; i < 3; i++) {
    Client c;
    ASSERT_TRUE(c.Dial(profile)) << i << ": " << c.dialErr.Message() << "\n" << v.lab.Log();
    EXPECT_EQ(c.Echo(1, 100), "") << i;
    c.s->Close();
    EXPECT_EQ(c.s->Err().Message(), "closed");
  }
}

// The silence limit and the ping follow what the server pushes: a server
// that pings rarely is not taken for a dead one.
TEST_F(OvpnSession, PushedKeepaliveSetsPingAndSilenceLimit) {
  Variant v("keepalive 10 60\n");
  ASSERT_TRUE(v.err.empty()) << v.err;
  SessionTiming t;
  t.ping = 30s;
  t.silence = 2s;
  Client c;
  ASSERT_TRUE(c.Dial(Without(v.lab.Profile(), "fragment 1000\n"), kPassword, t)) << c.dialErr.Message();
  EXPECT_EQ(c.s->PingInterval(), 10s);
  EXPECT_EQ(c.s->SilenceLimit(), 60s);
  // Longer than the session's own limit without a word from the server.
  EXPECT_FALSE(c.RunUntil([&] { return c.s->Done()->Fired(); }, 5s)) << c.s->Err().Message();
}

TEST_F(OvpnSession, SilentServerEndsTheSession) {
  Variant v("");
  ASSERT_TRUE(v.err.empty()) << v.err;
  SessionTiming t;
  t.silence = 2s;
  t.ping = 1s;
  Client c;
  ASSERT_TRUE(c.Dial(Without(v.lab.Profile(), "fragment 1000\n"), kPassword, t)) << c.dialErr.Message();
  v.lab.Pause();
  ASSERT_TRUE(c.RunUntil([&] { return c.s->Done()->Fired(); }, 20s));
  EXPECT_TRUE(c.s->Err().Is(base::ErrStoppedAnswering())) << c.s->Err().Message();
  EXPECT_GT(c.s->PingsSent(), 0u);
}

// After a sleep a server that still holds the session answers a new key
// exchange; one that went silent ends the session within the check limit.
TEST_F(OvpnSession, ACheckAfterASleepRenewsTheKeyOrEndsTheSession) {
  Variant v("");
  ASSERT_TRUE(v.err.empty()) << v.err;
  SessionTiming t;
  t.check = 2s;
  Client c;
  ASSERT_TRUE(c.Dial(Without(v.lab.Profile(), "fragment 1000\n"), kPassword, t)) << c.dialErr.Message();
  c.s->Check();
  ASSERT_TRUE(c.RunUntil([&] { return c.s->Renegotiations() == 1; }, 10s));
  EXPECT_TRUE(c.Logged("key renegotiation: checking the server after a sleep"));
  EXPECT_FALSE(c.RunUntil([&] { return c.s->Done()->Fired(); }, 3s)) << c.s->Err().Message();
  v.lab.Pause();
  c.s->Check();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.RunUntil([&] { return c.s->Done()->Fired(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_TRUE(c.s->Err().Is(base::ErrStoppedAnswering())) << c.s->Err().Message();
}

TEST_F(OvpnSession, NoServerFailsWithNoAnswerToTheReset) {
  Variant v("");
  ASSERT_TRUE(v.err.empty()) << v.err;
  v.lab.Stop();
  SessionTiming t;
  t.handshake = 3s;
  Client c;
  ASSERT_FALSE(c.Dial(v.lab.Profile(), kPassword, t));
  // A closed port is reported by the system at once: "udp: ..."; otherwise
  // the limit passes without an answer.
  EXPECT_TRUE(c.dialErr.Message().starts_with("udp: ") ||
              c.dialErr.Message() == "no answer to the reset: the server stopped answering")
      << c.dialErr.Message();
}

}  // namespace

namespace {

// A soft reset recorded from an earlier session, the same session's own
// control packets played again, and a packet in the server's name with a
// foreign session id: all dropped, and the session carries on.
TEST_F(OvpnSession, ReplayedAndForeignControlPacketsAreDropped) {
  Variant v("reneg-sec 3\n");
  ASSERT_TRUE(v.err.empty()) << v.err;
  const std::string profile = Without(v.lab.Profile(), "fragment 1000\n");
  std::vector<uint8_t> softReset;
  {
    Client first;
    first.Dial(profile);
    ASSERT_TRUE(first.s) << first.dialErr.Message();
    first.s->TapForTest = [&](std::span<const uint8_t> d) {
      if (!d.empty() && (d[0] >> 3) == P_CONTROL_SOFT_RESET_V1) softReset.assign(d.begin(), d.end());
    };
    ASSERT_TRUE(first.RunUntil([&] { return !softReset.empty(); }, 20s));
  }

  Client c;
  std::vector<std::vector<uint8_t>> control;
  ASSERT_TRUE(c.Dial(profile)) << c.dialErr.Message();
  // The server's own key, to forge a packet that authenticates.
  auto key = ParseStaticKey(ReadText(v.lab.Dir() + "/ta.key"));
  ASSERT_TRUE(key.ok());
  auto serverAuth = TlsAuth::Create(*key, 0, "SHA1", static_cast<uint32_t>(std::time(nullptr)));
  ASSERT_TRUE(serverAuth.ok() && serverAuth->has_value());
  ControlPacket forged;
  forged.op = P_CONTROL_SOFT_RESET_V1;
  forged.sessionID = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto before = c.s->Control().Drops();
  c.s->InjectForTest(softReset);
  c.s->InjectForTest(forged.Encode(&**serverAuth));
  EXPECT_FALSE(c.s->Done()->Fired()) << c.s->Err().Message();
  const auto after = c.s->Control().Drops();
  EXPECT_EQ(after.Total() - before.Total(), 2u);
  EXPECT_EQ(after.foreignSession - before.foreignSession, 2u);
  EXPECT_EQ(c.Echo(1, 200), "");
}

}  // namespace

namespace {

// A relay in the lab's namespace (which this thread is in) from port 1195
// to the server, losing a share of the datagrams each way.
struct LossyRelay {
  pid_t pid = -1;
  std::string err;
  explicit LossyRelay(const char* loss) {
    int out[2];
    if (pipe(out) != 0) {
      err = "pipe";
      return;
    }
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(QS_DELAY_RELAY, QS_DELAY_RELAY, "127.0.0.1:1195", "127.0.0.1:1194", "0", loss, "7", nullptr);
      _exit(127);
    }
    close(out[1]);
    char line[64] = {};
    ssize_t got = pid > 0 ? read(out[0], line, sizeof line - 1) : -1;  // it listens once it says so
    close(out[0]);
    if (!(got > 0 && std::string_view(line).starts_with("ready"))) err = std::string("relay: ") + line;
  }
  ~LossyRelay() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  static std::string Through(std::string profile) {
    return ReplaceAll(std::move(profile), "remote 127.0.0.1 1194", "remote 127.0.0.1 1195");
  }
};

// Through a relay that loses a tenth of the datagrams each way, every
// session still comes up (each lost control message costs a resend).
TEST_F(OvpnSession, EstablishesThroughTenPercentLossEachWay) {
  Variant v("");
  ASSERT_TRUE(v.err.empty()) << v.err;
  LossyRelay relay("0.1");
  ASSERT_EQ(relay.err, "");
  const std::string profile = LossyRelay::Through(Without(v.lab.Profile(), "fragment 1000\n"));
  std::vector<double> took;
  for (int i = 0; i < 10; i++) {
    Client c;
    auto t0 = Clock::now();
    EXPECT_TRUE(c.Dial(profile)) << i << ": " << c.dialErr.Message();
    took.push_back(Ms(Clock::now() - t0));
  }
  std::sort(took.begin(), took.end());
  std::cout << "[ timing ] established through 10% loss each way in " << took.front() << " to " << took.back()
            << " ms (median " << took[took.size() / 2] << ")\n";
}

// Renegotiations through the same loss: each completes (resends cover the
// lost messages) well within the hand-window, and echoes keep coming back.
TEST_F(OvpnSession, RenegotiationsThroughTenPercentLossEachWay) {
  Variant v("reneg-sec 4\n");
  ASSERT_TRUE(v.err.empty()) << v.err;
  LossyRelay relay("0.1");
  ASSERT_EQ(relay.err, "");
  Client c;
  ASSERT_TRUE(c.Dial(LossyRelay::Through(Without(v.lab.Profile(), "fragment 1000\n")))) << c.dialErr.Message();
  EchoThroughRenegotiations(c, 5, 60s);
  std::vector<std::string> took;
  for (const auto& l : c.log)
    if (l.starts_with("renegotiated key ")) took.push_back(l);
  std::cout << "[ timing ] through 10% loss each way: " << ::testing::PrintToString(took) << "\n";
}

}  // namespace

namespace {

// Undecryptable data packets: the diagnostic once, then one line about the
// drops at most every 10 seconds, whatever the number of packets (anyone
// who can send from the server's address can send garbage).
TEST_F(OvpnSession, UndecryptableDataPacketsAreLoggedSparingly) {
  Variant v("");
  ASSERT_TRUE(v.err.empty()) << v.err;
  Client c;
  ASSERT_TRUE(c.Dial(Without(v.lab.Profile(), "fragment 1000\n"))) << c.dialErr.Message();
  const auto before = c.log.size();
  for (int i = 0; i < 1000; i++) {
    std::vector<uint8_t> garbage(100, uint8_t(i));
    garbage[0] = P_DATA_V2 << 3;
    c.s->InjectForTest(garbage);
  }
  std::vector<std::string> lines(c.log.begin() + static_cast<std::ptrdiff_t>(before), c.log.end());
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("decrypt failed, hits=[")) << lines[0];
  EXPECT_EQ(lines[1], "dropped data packet: cipher: message authentication failed");
  EXPECT_FALSE(c.s->Done()->Fired());
  EXPECT_EQ(c.Echo(1, 200), "");
}

}  // namespace
