// One OpenVPN session: the reset exchange, TLS over the reliable control
// channel, key method 2, the push reply, then IP packets both ways through
// the data channel, with keepalive pings and a silence limit.
//
// Everything runs on one event loop. The transport's reader drives the
// control channel and the TLS client as packets arrive; the establishing
// coroutine (Dial) only waits for the phases it needs. The tasks of a
// session hold it alive until it ends: its owner must end it with Close,
// since dropping the last reference does not.
//
// Where each packet and message is handled:
//
//   what arrives                       handled by
//   ---------------------------------  ------------------------------------------
//   P_DATA_V1, P_DATA_V2               handleData (session.cpp)
//   P_CONTROL_HARD_RESET_SERVER_V2     handleControl -> ReliableChannel::Receive,
//                                      then handshake goes on (establish.cpp)
//   P_CONTROL_V1 (TLS records)         handleControl -> ReliableChannel::Receive,
//                                      then pumpTLS (establish.cpp)
//   P_ACK_V1                           handleControl -> ReliableChannel::Receive
//   P_CONTROL_SOFT_RESET_V1, next key  handleControl -> routeOtherKey: a renegotiation
//                                      starts (renegotiate.cpp), or is answered
//   any other opcode, key id 0         ReliableChannel::Receive, as P_CONTROL_V1 once
//                                      the server's reset is known (dropped before)
//   a control packet of another key    routeOtherKey: to the new key or the old one,
//                                      else dropped (a log line)
//
//   TLS plaintext, by phase            handled by (control.cpp, establish.cpp)
//   ---------------------------------  ------------------------------------------
//   the server's key message           readPlaintext (KeyExchange)
//   PUSH_REPLY, AUTH_FAILED            onPushMessage (Push; establish.cpp)
//   messages after the reply           kept, then onRuntimeMessage (Configuring)
//   RESTART, HALT, AUTH_FAILED         onRuntimeMessage: the session ends (Established)
//   a new key's server key message     takeMessages -> deriveNextKey (renegotiate.cpp)
//
// Keys (renegotiate.cpp): key_ sends. A renegotiation, started by either
// side, builds next_ beside it on its own control channel and TLS session;
// next_ takes over sending once the server has acknowledged our key
// message (or sends with next_ itself: an acknowledgement may be lost), and
// the key before stays as lame_, decrypting only, for the profile's
// tran-window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/async.h"
#include "base/drop_log.h"
#include "base/log.h"
#include "base/packet_device.h"
#include "base/wipe.h"
#include "ovpn/config.h"
#include "ovpn/key_state.h"
#include "ovpn/push.h"
#include "ovpn/transport.h"

namespace ovpn {

namespace asio = boost::asio;

class TlsSettings;

struct Options {
  // Receives every IP packet the data channel decrypts, on the reader; the
  // bytes are valid during the call only. Without it data is ignored.
  std::function<void(std::span<const uint8_t>)> Inbound;
  base::LogFunc Logf;
  // Instead of the profile's server and port when set.
  std::string Remote;
  int64_t Port = 0;
  // The profile's server that answered last time ("host:port (proto)"),
  // tried first; Worked hears which one answered this time.
  std::string Preferred;
  std::function<void(const RemoteEntry&)> Worked;
  // How long one server may leave the reset unanswered; set by Dial when
  // there is a next server to try.
  std::optional<std::chrono::milliseconds> ResetLimit;
  // The TLS settings, made once for all the servers of a start.
  std::shared_ptr<const TlsSettings> Tls;
};

// The session's clocks; tests shorten them.
struct SessionTiming {
  std::chrono::milliseconds handshake{30000};
  std::chrono::milliseconds pushRetry{5000};
  std::chrono::milliseconds keepaliveTick{1000};
  // A ping leaves after this long without sending (or the server's shorter
  // pushed "ping").
  std::chrono::milliseconds ping{10000};
  // The session ends after this long without hearing from the server (or
  // the server's longer pushed "ping-restart").
  std::chrono::milliseconds silence{60000};
  // After a sleep, a new key must be in use within this long.
  std::chrono::milliseconds check{10000};
};

// A key renegotiation starts once the send packet id passes this, well
// before the ids run out (OpenVPN's own limit).
inline constexpr uint32_t kRenegotiatePacketID = 0xFF000000u;

// Where establishment stands. The reader moves it forward as the server's
// packets arrive; the establishing coroutine waits for it.
enum class Phase : uint8_t {
  Reset,        // our hard reset sent; waiting for the server's
  Tls,          // the TLS handshake runs over the control channel
  KeyExchange,  // TLS is up: our key message goes out, the server's is awaited
  Push,         // waiting for the whole push reply
  Configuring,  // the reply is complete; later messages wait until the data channel is up
  Established,  // data flows
  Failed,       // the server's side of establishment failed (TLS, its key message, the push); the phase error says why
};

// "tunnel not ready": a packet written before the data channel exists.
const base::Error& ErrNotReady();
// A data packet whose key id is neither the sending key's, the new one's nor the old one's.
const base::Error& ErrUnknownDataKey();

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens a session and returns it once it carries packets; the context and
  // the handshake limit bound the establishment.
  static asio::awaitable<base::Result<std::shared_ptr<Session>>> Dial(base::Context ctx,
                                                                      std::shared_ptr<const Config> cfg, Options opts,
                                                                      SessionTiming timing = {});
  Session(asio::any_io_executor ex, std::shared_ptr<const Config> cfg, Options opts, SessionTiming timing,
          std::shared_ptr<Transport> transport);
  // Without a reply within this long, a start moves on to the profile's
  // next server (unless the profile says "server-poll-timeout").
  static constexpr std::chrono::seconds kResetLimit{5};
  ~Session();

  // Pushed by the server; set before Dial returns.
  std::optional<asio::ip::address_v4> Local;
  std::vector<asio::ip::address> DNS;
  int64_t MTU = 1500;
  // Every packet received, and every byte sent.
  uint64_t BytesIn = 0;
  uint64_t BytesOut() const { return transport_->BytesSent(); }

  // Seals and sends one IP packet; ErrNotReady before the data channel
  // exists, the session's error once it has ended.
  base::Error WritePacket(std::span<const uint8_t> ip);
  // The same for several; runs of equal-sized packets leave in one call.
  base::Error WritePackets(std::span<const base::Packet> packets);
  // True while sent packets wait for room in the transport; a writer that
  // can wait should (WaitWritable) instead of piling up more.
  bool Backlogged() const { return transport_->Backlogged(); }
  asio::awaitable<void> WaitWritable();

  std::shared_ptr<base::Signal> Done() const { return done_; }
  // Why the session ended; no error while it runs.
  base::Error Err() const { return err_; }
  // Ends the session with "closed"; later calls do nothing.
  void Close();
  std::chrono::system_clock::time_point LastReceived() const { return lastRecvWall_; }
  // The machine slept, or the process was stopped: a renegotiation starts
  // (or the one under way goes on), and the session ends unless a new key
  // is in use within the check limit.
  void Check();

  // For tests and diagnostics.
  const ReliableChannel& Control() const { return *key_.channel; }
  const DataChannel* Data() const { return key_.data ? &*key_.data : nullptr; }
  // The key id that sends, and the renegotiations completed.
  uint8_t KeyID() const { return key_.keyID; }
  uint64_t Renegotiations() const { return renegotiations_; }
  bool Renegotiating() const { return next_ != nullptr; }
  // Moves the sending key's packet id near the end of its space.
  void SetLastPacketIDForTest(uint32_t id) {
    if (key_.data) key_.data->SetLastPacketIDForTest(id);
  }
  uint64_t PingsSent() const { return pings_; }
  std::chrono::milliseconds PingInterval() const { return pingEvery_; }
  std::chrono::milliseconds SilenceLimit() const { return silenceLimit_; }
  uint16_t LocalPort() const { return transport_->LocalPort(); }
  // Tests see every packet received, and hand the session packets as if
  // they came from the server.
  std::function<void(std::span<const uint8_t>)> TapForTest;
  void InjectForTest(std::span<const uint8_t> d) { handlePacket(d.data(), d.size()); }

 private:
  // One server: the whole establishment with it.
  static asio::awaitable<base::Result<std::shared_ptr<Session>>> dialOne(base::Context ctx,
                                                                         std::shared_ptr<const Config> cfg,
                                                                         Options opts, SessionTiming timing,
                                                                         std::string host, RemoteEntry entry);
  // ---- establish.cpp: establishment, on the caller's coroutine.
  asio::awaitable<base::Error> handshake(base::Context ctx);
  // Waits until `ready` holds, the session ends or `ctx` ends; with a
  // period, also returns after it. True when `ready` holds.
  template <typename Pred>
  asio::awaitable<bool> waitUntil(const base::Context& ctx, Pred ready, std::optional<Clock::duration> period = {});
  void onPushMessage(std::string_view m);
  // Establishment cannot go on: the phase error says why.
  void failPhase(base::Error e);
  // The key being established by Dial (not a renegotiation's).
  bool establishing(const KeyState& key) const { return &key == &key_ && phase_ != Phase::Established; }
  // A key's exchange failed: establishment's (failPhase) or a renegotiation's (the session ends).
  void keyFailed(KeyState& key, base::Error e);
  // The client's key message on the key's TLS session.
  base::Error sendKeyMessage(KeyState& key);

  // ---- control.cpp: the control channel's traffic for the session's
  // whole life: TLS bytes in and out, plaintext cut into messages, and the
  // messages handed on by phase.
  void pumpTLS(KeyState& key);
  void readPlaintext(KeyState& key);
  // The server's key message, then every whole message, out of the plaintext.
  void takeMessages(KeyState& key);
  void onMessage(std::string_view m);
  void onRuntimeMessage(std::string_view m);
  // Sends what the key's TLS client and control channel have to send.
  void flushControl(KeyState& key);

  // ---- renegotiate.cpp: keys after the first.
  // A new key: ours, or the server's answered (its soft reset given).
  void startRenegotiation(std::optional<ControlPacket> serverReset);
  // A control packet of a key id other than the sending key's.
  void routeOtherKey(ControlPacket pkt, Clock::time_point now);
  // The new key's TLS starts once our soft reset is acknowledged.
  void advanceNext();
  base::Error deriveNextKey(KeyState& key);
  // The key's data keys, by the PRF or the TLS exporter as the push said.
  base::Result<DataKeys> deriveKeys(KeyState& key);
  // The new key sends once its data keys exist and the server has
  // acknowledged our key message, or sends with the key itself.
  void maybeSwitch();
  // The sending key came into use: when its successor is due.
  void keyInUse(Clock::time_point now);
  // The renegotiation's clocks and limits, on the keepalive tick; false when the session ended.
  bool checkKeys(Clock::time_point now);
  // The key whose data packets carry this key id, if it has a data channel.
  KeyState* dataKey(uint8_t keyID);
  // Every key's control channel, for the retransmission scan.
  template <typename F>
  void forEachKey(F f) {
    f(key_);
    if (next_) f(*next_);
    if (lame_) f(*lame_);
  }
  // Wakes the establishing coroutine's wait.
  void notify();

  // ---- session.cpp: the session's life, the receive dispatch, the data
  // path and keepalive.
  asio::awaitable<void> retransmitLoop(std::shared_ptr<Session> self);
  asio::awaitable<void> keepalive(std::shared_ptr<Session> self);
  void handlePacket(const uint8_t* d, size_t n);
  void handleControl(const uint8_t* d, size_t n);
  void handleData(const uint8_t* d, size_t n);
  void dataDropped(const base::Error& e);
  void unreachable(base::Error e);
  void dropLines(Clock::time_point now);
  void received();
  void fail(base::Error e);
  // Ends the session after telling the server the client leaves.
  void leave(base::Error e);
  void log(const std::string& line) const;
  void seal(std::span<const uint8_t> ip);

  asio::any_io_executor ex_;
  std::shared_ptr<const Config> cfg_;
  Options opts_;
  SessionTiming timing_;
  std::shared_ptr<Transport> transport_;

  Phase phase_ = Phase::Reset;
  base::Error phaseErr_;
  KeyState key_;                    // sends
  std::unique_ptr<KeyState> next_;  // being negotiated
  std::unique_ptr<KeyState> lame_;  // the key before: decrypts until it retires
  Clock::time_point renegAt_ = Clock::time_point::max();  // key_'s successor is due
  uint64_t keyBytes_ = 0, keyPackets_ = 0;  // through key_, both ways
  uint64_t renegotiations_ = 0;
  bool ekm_ = false;  // data keys from the TLS exporter
  // A pushed auth-token (and its user name): the login of later keys.
  base::SecretString authToken_, authUser_;
  PushOptions pushed_;
  size_t pushedBytes_ = 0;
  base::SecretStrings early_;  // messages after the push reply, before the data channel is up
  std::shared_ptr<base::Signal> wake_;  // fired on any progress; made anew per wait

  base::DropLog dataDrops_{"data packet"};
  // Reports of the server unreachable: before any authentic packet, how
  // many; after, those ignored and not yet told.
  bool answered_ = false;  // an authentic packet came
  int refusals_ = 0;
  base::DropLog unreachables_{"report of the server unreachable", "reports of the server unreachable"};
  base::Error unreachableErr_;
  base::Error dataDropErr_;
  std::unique_ptr<uint8_t[]> openBuf_;  // one data packet being decrypted

  Clock::time_point lastRecv_{};
  std::chrono::system_clock::time_point lastRecvWall_{};
  std::chrono::milliseconds pingEvery_;
  std::chrono::milliseconds silenceLimit_;
  uint64_t pings_ = 0;
  std::optional<Clock::time_point> checkFrom_;
  uint64_t checkRenegotiations_ = 0;

  std::shared_ptr<base::Signal> done_;
  base::Error err_;
};

}  // namespace ovpn
