// One OpenVPN session over UDP: the reset exchange, TLS over the reliable
// control channel, key method 2, the push reply, then IP packets both ways
// through the data channel, with keepalive pings and a silence limit.
//
// Everything runs on one event loop. The socket's reader drives the control
// channel and the TLS client as datagrams arrive; the establishing coroutine
// (Dial) only waits for the states it needs. The tasks of a session hold it
// alive until it ends: its owner must end it with Close, since dropping the
// last reference does not.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/async.h"
#include "base/packet_device.h"
#include "base/udp_socket.h"
#include "ovpn/config.h"
#include "ovpn/data.h"
#include "ovpn/keys.h"
#include "ovpn/reliable.h"
#include "ovpn/tls.h"

namespace ovpn {

namespace asio = boost::asio;

struct Options {
  // Receives every IP packet the data channel decrypts, on the reader; the
  // bytes are valid during the call only. Without it data is ignored.
  std::function<void(std::span<const uint8_t>)> Inbound;
  LogFunc Logf;
  // Instead of the profile's server and port when set.
  std::string Remote;
  int64_t Port = 0;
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
};

// "tunnel not ready": a packet written before the data channel exists.
const base::Error& ErrNotReady();

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens a session and returns it once it carries packets; the context and
  // the handshake limit bound the establishment.
  static asio::awaitable<base::Result<std::shared_ptr<Session>>> Dial(base::Context ctx,
                                                                      std::shared_ptr<const Config> cfg, Options opts,
                                                                      SessionTiming timing = {});
  Session(asio::any_io_executor ex, std::shared_ptr<const Config> cfg, Options opts, SessionTiming timing);
  ~Session();

  // Pushed by the server; set before Dial returns.
  std::optional<asio::ip::address_v4> Local;
  std::vector<asio::ip::address> DNS;
  int64_t MTU = 1500;
  // Every datagram received, and every one sent.
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;

  // Seals and sends one IP packet; ErrNotReady before the data channel
  // exists, the session's error once it has ended.
  base::Error WritePacket(std::span<const uint8_t> ip);
  // The same for several; runs of equal-sized datagrams leave in one call.
  base::Error WritePackets(std::span<const base::Packet> packets);
  // True while sent datagrams wait for room in the socket; a writer that
  // can wait should (WaitWritable) instead of piling up more.
  bool Backlogged() const { return !waiting_.empty(); }
  asio::awaitable<void> WaitWritable();

  std::shared_ptr<base::Signal> Done() const { return done_; }
  // Why the session ended; no error while it runs.
  base::Error Err() const { return err_; }
  // Ends the session with "closed"; later calls do nothing.
  void Close();
  std::chrono::system_clock::time_point LastReceived() const { return lastRecvWall_; }

  // For tests and diagnostics.
  const reliableChannel& control() const { return *channel_; }
  const dataChannel* data() const { return data_ ? &*data_ : nullptr; }
  uint64_t pingsSent() const { return pings_; }
  std::chrono::milliseconds pingInterval() const { return pingEvery_; }
  std::chrono::milliseconds silenceLimit() const { return silenceLimit_; }
  uint16_t LocalPort() const { return sock_.LocalPort(); }
  // Tests see every datagram received, and hand the session datagrams as
  // if they came from the server.
  std::function<void(std::span<const uint8_t>)> tapForTest;
  void InjectForTest(std::span<const uint8_t> d) { handleDatagram(d.data(), d.size()); }

 private:
  // The establishment sequence, on the caller's coroutine.
  asio::awaitable<base::Error> handshake(base::Context ctx);
  // Waits until `ready` holds, the session ends or `ctx` ends; with a
  // period, also returns after it. True when `ready` holds.
  template <typename Pred>
  asio::awaitable<bool> waitUntil(const base::Context& ctx, Pred ready, std::optional<Clock::duration> period = {});

  asio::awaitable<void> readLoop(std::shared_ptr<Session> self);
  asio::awaitable<void> retransmitLoop(std::shared_ptr<Session> self);
  asio::awaitable<void> keepalive(std::shared_ptr<Session> self);
  void handleDatagram(const uint8_t* d, size_t n);
  void handleData(const uint8_t* d, size_t n);
  // Feeds in-order TLS bytes to the TLS client and acts on what comes out.
  void pumpTLS();
  void readPlaintext();
  void dataDropped(const base::Error& e);
  void dataDropLine(Clock::time_point now);
  void onMessage(std::string_view m);
  // Sends what the TLS client and the control channel have to send.
  void flushControl();
  void setError(base::Error& slot, base::Error e);
  void notify();
  void fail(base::Error e);
  // Ends the session after telling the server the client leaves.
  void leave(base::Error e);
  void log(const std::string& line) const;

  // Data packets: sealed into one buffer, flushed in runs.
  void seal(std::span<const uint8_t> ip);
  void flushStaged();
  void send(const uint8_t* data, size_t len, size_t segment);
  asio::awaitable<void> drain(std::shared_ptr<Session> self);

  asio::any_io_executor ex_;
  std::shared_ptr<const Config> cfg_;
  Options opts_;
  SessionTiming timing_;
  base::UdpSocket sock_;
  asio::ip::udp::endpoint server_;
  std::string serverText_;
  std::optional<reliableChannel> channel_;
  std::unique_ptr<TLSClient> tls_;

  // Establishment: what the reader has seen so far.
  bool tlsUp_ = false;
  bool tlsDead_ = false;      // the TLS session failed after establishment: no more control messages
  base::Error tlsErr_;        // the TLS handshake failed
  base::Error readerErr_;     // reading the plaintext failed (key message, TLS)
  std::vector<uint8_t> plain_;  // plaintext not yet taken apart
  size_t scanned_ = 0;          // bytes of plain_ known to hold no zero byte
  size_t pushedBytes_ = 0;
  std::optional<keySource> serverKey_;
  std::vector<std::string> pushed_;
  bool pushComplete_ = false;
  std::string authFailed_;
  std::vector<std::string> early_;  // messages after the push reply, before the handshake ends
  bool established_ = false;
  std::shared_ptr<base::Signal> wake_;  // fired on any progress; made anew per wait

  std::optional<dataChannel> data_;
  std::array<uint8_t, 256> keyBlock_{};
  bool debugOnce_ = false;
  uint64_t dataDrops_ = 0;  // since the last line about them
  base::Error dataDropErr_;
  std::optional<Clock::time_point> lastDataLine_;
  std::unique_ptr<uint8_t[]> openBuf_;   // one data packet being decrypted

  // Staged data packets: a run of `stagedSeg_`-byte datagrams (the last may
  // be shorter).
  std::unique_ptr<uint8_t[]> staged_;
  size_t stagedLen_ = 0, stagedSeg_ = 0, stagedCount_ = 0;
  bool stagedEnded_ = false;
  struct waiting {
    size_t segment;
    std::vector<uint8_t> bytes;
  };
  std::deque<waiting> waiting_;
  bool draining_ = false;
  std::shared_ptr<base::Signal> drained_;  // fired when the waiting datagrams are out

  Clock::time_point lastRecv_{};
  std::chrono::system_clock::time_point lastRecvWall_{};
  Clock::time_point lastSend_{};
  std::chrono::milliseconds pingEvery_;
  std::chrono::milliseconds silenceLimit_;
  uint64_t pings_ = 0;

  std::shared_ptr<base::Signal> done_;
  base::Error err_;
};

}  // namespace ovpn
