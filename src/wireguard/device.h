// A WireGuard device: our side of the protocol between a packet device (the
// userspace stack's tunnel side) and a UDP socket, configured through the
// cross-platform text configuration protocol ("set" and "get").
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/async.h"
#include "base/packet_device.h"
#include "base/datagram_sender.h"
#include "base/log.h"
#include "wireguard/noise.h"

namespace wireguard {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The protocol's timers; tests shorten them.
struct Timing {
  std::chrono::milliseconds rekeyTimeout{5000};
  std::chrono::milliseconds rekeyAttemptTime{90000};
  std::chrono::milliseconds rekeyAfterTime{120000};
  std::chrono::milliseconds rejectAfterTime{180000};
  std::chrono::milliseconds keepaliveTimeout{10000};
  std::chrono::milliseconds cookieLifetime{120000};
  std::chrono::milliseconds tick{250};
  // Handshake messages per second above which a responder asks senders to
  // prove their address with a cookie first.
  int handshakesBeforeLoad = 128;
  // The clock the timers read; tests drive it by hand.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

struct Prefix {
  asio::ip::address addr;
  int bits = 0;
  bool Contains(const asio::ip::address& a) const;
  std::string Text() const;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  static std::shared_ptr<Device> Create(asio::any_io_executor ex, std::shared_ptr<base::PacketDevice> tun,
                                        base::LogFunc errorLog, Timing timing = {});
  Device(asio::any_io_executor ex, std::shared_ptr<base::PacketDevice> tun, base::LogFunc errorLog, Timing timing);
  ~Device();

  // The configuration protocol: "set" takes key=value lines; "get" answers
  // them, keys included, so it serves that protocol alone.
  base::Error IpcSet(std::string_view text);
  std::string IpcGet() const;
  // What status reads need, without any key: bytes received from every peer
  // summed, bytes that left the socket (unlike "get"'s per-peer tx_bytes,
  // which counts what was handed to it), and the latest completed handshake
  // (the epoch when none).
  struct Totals {
    uint64_t rxBytes = 0, txBytes = 0;
    // Times the socket was full and datagrams waited for it, none lost.
    uint64_t sendWaits = 0;
    std::chrono::system_clock::time_point lastHandshake{};
  };
  Totals Counters() const;
  // Opens the UDP socket and starts moving packets.
  base::Error Up();
  // Ends the device, its packet device and everything through it.
  void Close();
  std::shared_ptr<base::Signal> Done() const { return done_; }
  uint16_t ListenPort() const { return port_; }
  // Tests send without segmentation offload, as on a path that lacks it.
  void SetSegmentationOffload(bool on) { out_->Socket().SetSegmentationOffload(on); }
  // Tests shrink the socket's send buffer (after Up) to fill it.
  void SetSendBuffer(int bytes) {
    boost::system::error_code ignored;
    out_->Socket().Socket().set_option(udp::socket::send_buffer_size(bytes), ignored);
  }
  // Handles one datagram as if it had arrived from `from` (fuzzing and tests).
  void HandleDatagram(const uint8_t* data, size_t n, const udp::endpoint& from) {
    Batch sending(*this);
    handleDatagram(data, n, from);
  }
  // Wakes whoever waits when a handshake with a peer completes.
  asio::awaitable<void> WaitHandshake() { co_await handshake_.Wait(); }
  // Starts a handshake with every peer now, whatever its keys' age: after a
  // sleep that age is not to be trusted.
  void Rekey();

 private:
  struct Keypair {
    TransportKeys keys;
    uint64_t sendCounter = 0;
    ReplayWindow replay;
    std::chrono::steady_clock::time_point created;
    bool initiator = false;
    bool confirmed = false;  // a responder may send only after the first packet
  };
  struct Peer {
    PeerKeys keys;
    std::optional<udp::endpoint> endpoint;
    int keepalive = 0;  // seconds, 0 = off
    std::vector<Prefix> allowed;
    int protocolVersion = 1;
    uint64_t rxBytes = 0, txBytes = 0;
    std::chrono::system_clock::time_point lastHandshake{};
    std::array<uint8_t, 12> lastTimestamp{};
    std::chrono::steady_clock::time_point lastInitiationConsumed{};
    // Handshake in progress (as initiator).
    std::optional<InitiatorState> pending;
    std::chrono::steady_clock::time_point lastInitiation{}, attemptsSince{};
    bool wantHandshake = false;
    std::optional<std::array<uint8_t, 16>> cookie;
    std::chrono::steady_clock::time_point cookieAt{};
    std::array<uint8_t, 16> lastMac1{};
    std::shared_ptr<Keypair> current, previous, next;
    std::deque<base::Packet> staged;
    std::chrono::steady_clock::time_point lastSent{};
    // Data received with nothing sent back since; data sent with nothing
    // authenticated received since. Zero when none.
    std::chrono::steady_clock::time_point keepaliveOwedSince{}, unansweredSince{};
  };
  using PeerPtr = std::shared_ptr<Peer>;

  asio::awaitable<void> outbound(std::weak_ptr<Device> weak);
  asio::awaitable<void> inbound(std::weak_ptr<Device> weak);
  asio::awaitable<void> timers(std::weak_ptr<Device> weak);
  // Receives and handles what is already waiting (up to a socket batch).
  int receiveWaiting();
  void handleDatagram(const uint8_t* data, size_t n, const udp::endpoint& from);
  void handleInitiation(const uint8_t* data, size_t n, const udp::endpoint& from);
  void handleResponse(const uint8_t* data, size_t n, const udp::endpoint& from);
  void handleCookieReply(const uint8_t* data, size_t n);
  void handleTransport(const uint8_t* data, size_t n, const udp::endpoint& from);
  void sendToPeer(Peer& p, const base::Packet* packet);  // nullptr: keepalive
  void initiate(Peer& p);
  void sendRaw(Peer& p, const uint8_t* data, size_t n);
  udp::endpoint destination(const Peer& p) const;
  // Transport messages sent while a Batch is open are staged in one run and
  // leave together when it closes.
  struct Batch {
    explicit Batch(Device& d) : d(d), outer(d.batching_) { d.batching_ = true; }
    ~Batch() {
      if (!outer) {
        d.batching_ = false;
        d.out_->Flush();
      }
    }
    Device& d;
    bool outer;
  };
  void flushStaged(Peer& p);
  PeerPtr peerFor(const asio::ip::address& dst) const;
  uint32_t newIndex(const PeerPtr& p);
  std::chrono::steady_clock::time_point now() const;
  // Under load, a handshake message must carry mac2 under the cookie of its
  // sender's address; otherwise a cookie reply goes back instead. True when
  // the message may be processed.
  bool admitHandshake(const uint8_t* data, size_t n, const udp::endpoint& from);
  void logError(const std::string& what, const boost::system::error_code& ec);

  asio::any_io_executor ex_;
  std::shared_ptr<base::PacketDevice> tun_;
  base::LogFunc log_;
  Timing timing_;
  std::optional<Identity> self_;
  uint16_t port_ = 0;
  std::shared_ptr<base::DatagramSender> out_;
  std::vector<PeerPtr> peers_;
  std::unordered_map<uint32_t, std::pair<std::weak_ptr<Peer>, std::weak_ptr<Keypair>>> byIndex_;
  std::unordered_map<uint32_t, std::weak_ptr<Peer>> pendingByIndex_;
  std::shared_ptr<base::Signal> done_;
  base::Event handshake_;
  bool up_ = false, closed_ = false;
  bool v6Socket_ = false;
  bool batching_ = false;
  // Buffers are left uninitialised: an idle tunnel touches few of their pages.
  struct RawBuffer {
    explicit RawBuffer(size_t n) : bytes(new uint8_t[n]), n(n) {}
    uint8_t* data() { return bytes.get(); }
    size_t size() const { return n; }
    std::unique_ptr<uint8_t[]> bytes;
    size_t n;
  };
  RawBuffer scratch_{65536 + 64};
  Key cookieSecret_{};
  std::chrono::steady_clock::time_point cookieSecretAt_{};
  std::chrono::steady_clock::time_point loadSecond_{};
  int loadCount_ = 0;
  std::string lastError_;  // the last error logged, so a storm logs once
};

}  // namespace wireguard
