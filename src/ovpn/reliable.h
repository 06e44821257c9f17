// The reliable control channel of an OpenVPN session, as a state machine
// without I/O: every control message gets a message id and is resent until
// the server acknowledges it, received messages are acknowledged and handed
// on strictly in message-id order, and the TLS client runs over the result
// as over a byte stream (outgoing TLS bytes cut into messages of at most
// 1,100 bytes, incoming ones reassembled in order).
//
// The session drives it; time is passed in, nothing here blocks or does I/O:
//
//   ReliableChannel ch(session, wrap);
//   ch.SendHardReset(now);
//   on every control datagram D (opcode not 6 or 9):
//     auto r = ch.Receive(D, now);
//     if (r.authentic) lastRecv = now;        // only packets from our server
//     if (r.other) the packet belongs to another key's channel: hand it
//       to that channel's Take, or count it with DropOtherKey;
//     if (r.remoteLearned) the TLS handshake may start;
//     ch.Read(...) / ch.ReadAll() gives the TLS bytes now in order
//   TLS output: ch.Write(bytes, now)
//   every 250 ms: ch.Tick(now)
//   after each of these calls: write every datagram of ch.TakeDatagrams(),
//     and log ch.DropLine(now) when it has one.
//
// Acknowledgements ride on outgoing control messages, with the server's
// session id; those no message carried leave as pure acknowledgements when
// the caller takes the datagrams. A packet with fewer than four repeats the
// latest acknowledgements already sent, up to four, as OpenVPN 2.6 peers do:
// a lost one would cost a resend after the server's time-out (2 s, doubling
// each time), and through a lossy path those add up to most of a handshake's
// time. The acknowledgement of the server's hard reset leaves at once, before
// any TLS byte, and message 0 stays acknowledged on every control message
// until the server's first TLS message arrives: a server that keeps no state
// until it sees that acknowledgement cannot resend its hard reset, so one
// lost acknowledgement would otherwise stall the handshake.
//
// Received packets are checked before they touch any state: acknowledgements
// must name our session id; before the server's hard reset nothing else is
// taken, and that reset must acknowledge ours; afterwards only the server's
// session id; with tls-auth, a packet id seen before (or too old) under the
// same time stamp, or an earlier time stamp, is a replay. Only packets that pass count as
// authentic.
//
// Bounds, so that a server cannot grow the channel's memory without limit:
//   - received messages are buffered only up to kRecvWindow ids ahead of
//     the next one expected; later ids are dropped unacknowledged, and the
//     server resends them once the gap is filled (a server keeps far fewer
//     in flight);
//   - in-order TLS bytes not yet read stop being delivered at kMaxTLSIn; the
//     messages wait in the receive buffer, which the window bounds;
//   - at most kSendWindow messages are outstanding; further TLS bytes wait
//     unnumbered, and Write fails with ErrControlBacklog beyond kMaxPending
//     waiting bytes (a session writes a few kilobytes in all, so only a
//     server that never acknowledges gets there).
//
// One event loop owns a channel; it has no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/drop_log.h"
#include "base/error.h"
#include "ovpn/packet.h"
#include "base/replay_window.h"
#include "ovpn/tls_auth.h"

namespace ovpn {

// Whether the server's hard reset payload (TLVs of early negotiation) asks
// for the wrapped client key again (tls-crypt-v2).
bool AsksForWrappedKey(std::span<const uint8_t> payload);

// Write found too many TLS bytes waiting for acknowledgements.
const base::Error& ErrControlBacklog();  // "control channel: too much unacknowledged data"

// Why a received control packet was dropped.
enum class ControlDrop : uint8_t {
  None,
  Undecodable,     // did not decode, or failed tls-auth
  NoSession,       // before the server's hard reset, anything but that
  ForeignSession,  // a session id other than the server's
  ForeignAck,      // acknowledges for a session id other than ours
  Replay,          // a tls-auth packet id seen before, or too old
  OtherKey,        // a key id no channel of the session has
  AheadOfWindow,   // a message id kRecvWindow or more ahead of the next expected
  MisplacedReset,  // a soft reset other than the first message of a new key
};

// What one received control packet did.
struct ControlResult {
  // It came from our server and is fresh: the session refreshes its
  // receive time on these only.
  bool authentic = false;
  // This packet was the server's hard reset: `remote` is known from now on.
  bool remoteLearned = false;
  // An authentic packet of another key id, for the session to route.
  std::optional<ControlPacket> other;
  // In-order TLS bytes this packet made available to Read.
  size_t tlsBytes = 0;
  ControlDrop dropped = ControlDrop::None;
};

class ReliableChannel {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // TLS bytes per control message.
  static constexpr size_t kMaxPayload = 1100;
  // Received message ids buffered ahead of the next one expected.
  static constexpr uint32_t kRecvWindow = 32;
  // Messages sent and not yet acknowledged.
  static constexpr size_t kSendWindow = 8;
  // TLS bytes waiting for room in the send window.
  static constexpr size_t kMaxPending = 256 * 1024;
  // In-order TLS bytes not yet read, beyond which delivery pauses.
  static constexpr size_t kMaxTLSIn = 256 * 1024;
  // Acknowledgements in one packet; OpenVPN peers take no more.
  static constexpr size_t kMaxAcks = 8;
  // On a packet that is not a pure acknowledgement, as OpenVPN sends.
  static constexpr size_t kMaxAcksOnMessages = 4;
  // Repeated acknowledgements fill a packet up to this many: some servers
  // drop any packet that carries more than four.
  static constexpr size_t kMaxRepeatedTo = 4;
  // How often the session runs tick.
  static constexpr auto kTick = std::chrono::milliseconds(250);
  // Retransmission timeouts: 1 s doubled per try, at most 8 s.
  static constexpr auto kFirstTimeout = std::chrono::seconds(1);
  static constexpr int kMaxBackoff = 3;
  // Least time between two lines of dropLine.
  static constexpr auto kDropLineInterval = std::chrono::seconds(10);

  // Counters of dropped packets, by reason, over the channel's life.
  struct DropCounts {
    uint64_t undecodable = 0, noSession = 0, foreignSession = 0, foreignAck = 0, replay = 0, otherKey = 0,
             aheadOfWindow = 0, misplacedReset = 0;
    uint64_t Total() const {
      return undecodable + noSession + foreignSession + foreignAck + replay + otherKey + aheadOfWindow +
             misplacedReset;
    }
  };

  // `session` is the client's own session id; `wrap` the session's
  // control-packet wrapper (none: plain), shared by every key of the
  // session so that its packet ids advance in one place.
  ReliableChannel(const SessionId& session, std::shared_ptr<ControlWrap> wrap);
  ReliableChannel(const SessionId& session, std::optional<TlsAuth> auth);
  // The channel of a new key of the same session: the same session ids,
  // wrapper and replay record (the server's packet ids run on across
  // keys), message ids from 0 again.
  ReliableChannel(const ReliableChannel& sameSession, uint8_t keyID);

  // Sends the client's hard reset as message 0; only as the first message.
  base::Error SendHardReset(TimePoint now);
  // Sends the soft reset that opens a new key, as message 0.
  base::Error SendSoftReset(TimePoint now);

  // Queues TLS bytes for the server, cut into messages of at most
  // kMaxPayload bytes as the send window allows. Never waits: the whole
  // length, or ErrControlBacklog (and nothing queued).
  base::Result<size_t> Write(std::span<const uint8_t> bytes, TimePoint now);
  // Moves in-order TLS bytes into `out`; how many (0 when none wait).
  size_t Read(std::span<uint8_t> out);
  // Every in-order TLS byte waiting.
  std::vector<uint8_t> ReadAll();
  // How many in-order TLS bytes wait.
  size_t Buffered() const;

  // Decodes one control datagram with the channel's tls-auth and handles it.
  ControlResult Receive(std::span<const uint8_t> datagram, TimePoint now);
  // Handles one decoded control packet (decoded with Wrap()).
  ControlResult HandleControl(ControlPacket pkt, TimePoint now);
  // A packet of this channel's key that another channel of the session
  // received and checked (its `other`).
  ControlResult Take(ControlPacket pkt, TimePoint now);
  // Counts a packet whose key id no channel of the session has.
  void DropOtherKey(uint8_t keyID) { drop(ControlDrop::OtherKey, keyID); }

  // The retransmission scan: resends, with a fresh tls-auth packet id, every
  // message whose timeout has passed since its last transmission.
  void Tick(TimePoint now);

  // Every datagram to send, in order, followed by pure acknowledgements for
  // acknowledgements that no control message carried. Empties the queue.
  std::vector<std::vector<uint8_t>> TakeDatagrams();

  // A log line about dropped packets, at most one per kDropLineInterval:
  // "dropped control packet: <why>" for one drop since the last line, else
  // "dropped <n> control packets, the last: <why>".
  std::optional<std::string> DropLine(TimePoint now);

  // Every message sent is acknowledged and no TLS byte waits.
  bool AllAcknowledged() const { return unacked_.empty() && PendingBytes() == 0; }
  const SessionId& LocalSession() const { return session_; }
  bool RemoteKnown() const { return remoteKnown_; }
  // The server asked for the wrapped client key again (tls-crypt-v2), and
  // message 1 carries it.
  bool ResentWrappedKey() const { return resentWrappedKey_; }
  const SessionId& RemoteSession() const { return remote_; }
  const ControlWrap* Wrap() const { return wrap_.get(); }
  uint32_t NextMsgID() const { return nextMsgID_; }
  uint32_t RecvNext() const { return recvNext_; }
  size_t UnackedCount() const { return unacked_.size(); }
  size_t RecvBufCount() const { return recvBuf_.size(); }
  size_t PendingBytes() const { return pending_.size() - pendingHead_; }
  const DropCounts& Drops() const { return drops_; }
  uint64_t Retransmissions() const { return retransmissions_; }

 private:
  struct Outgoing {
    ControlPacket pkt;  // as first built; acknowledgements are added per transmission
    TimePoint sent;     // last transmission
    int tries = 0;      // retransmissions so far
  };

  ControlResult drop(ControlDrop why, uint64_t detail, base::Error err = {});
  void sendReliable(uint8_t op, std::vector<uint8_t> payload, TimePoint now);
  void transmit(ControlPacket& pkt);
  void sendAck();
  size_t fillAcks(ControlPacket& pkt);
  void fillWindow(TimePoint now);
  size_t deliver();
  void owe(uint32_t msgID);

  // The server's wrapper packet ids, checked once for the whole session.
  struct Replay {
    base::ReplayWindow<2048> window;
    uint32_t time = 0;  // the wrapper's time stamp the window counts under
    bool timeSet = false;
  };

  SessionId session_{};
  uint8_t keyID_ = 0;
  std::shared_ptr<ControlWrap> wrap_;
  std::shared_ptr<Replay> replay_ = std::make_shared<Replay>();
  SessionId remote_{};
  bool remoteKnown_ = false;
  bool resentWrappedKey_ = false;

  uint32_t nextMsgID_ = 0;
  std::map<uint32_t, Outgoing> unacked_;
  std::vector<uint8_t> pending_;  // TLS bytes not yet in a message, from pendingHead_ on
  size_t pendingHead_ = 0;

  uint32_t recvNext_ = 0;
  std::map<uint32_t, ControlPacket> recvBuf_;
  std::vector<uint8_t> tlsIn_;  // in-order TLS bytes, from tlsHead_ on
  size_t tlsHead_ = 0;

  std::vector<uint32_t> owed_;           // acknowledgements not yet carried, oldest first
  std::optional<uint32_t> resetAck_;     // the server's hard reset, acknowledged until its next message
  std::vector<uint32_t> recent_;         // acknowledgements carried, the latest packet's first, at most kMaxRepeatedTo
  std::vector<std::vector<uint8_t>> out_;

  DropCounts drops_;
  uint64_t retransmissions_ = 0;
  base::DropLog dropLog_{"control packet", kDropLineInterval};
  ControlDrop lastDrop_ = ControlDrop::None;
  uint64_t lastDetail_ = 0;
  base::Error lastErr_;
};

}  // namespace ovpn
