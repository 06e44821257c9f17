// The text configuration protocol: "set" lines in, "get" lines out.
#include <charconv>

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "base/net.h"
#include "base/text.h"
#include "wireguard/device.h"

namespace wireguard {

namespace {

// Reads and prints the device's configuration as key=value lines. IpcSet takes the lines in order:
// they set the device until a public_key line selects a peer, and then that peer until the next
// public_key or a remove. Edits go to local copies of the identity, the port and the peer list,
// and are stored together once the last line has passed. IpcGet prints the stored state and
// Counters sums it up, so neither sees a half-applied text.
base::Error Bad(std::string_view key, std::string_view value) {
  // A refused secret is not repeated: the line reaches the proxy's log.
  if (key == "private_key" || key == "preshared_key") return base::Error::New(fmt::format("invalid {}", key));
  return base::Error::New(fmt::format("invalid {} {}", key, base::Quote(value)));
}

bool ParseHexKey(std::string_view v, Key& out) {
  // The exact length keeps each two-digit read below inside the view.
  if (v.size() != 64) return false;
  for (size_t i = 0; i < 32; i++) {
    unsigned x = 0;
    auto [p, ec] = std::from_chars(v.data() + 2 * i, v.data() + 2 * i + 2, x, 16);
    // Both digits must be consumed: "1g" parses as 1 but stops one character early, so it is
    // refused. On failure the bytes already decoded stay in out.
    if (ec != std::errc() || p != v.data() + 2 * i + 2) return false;
    out[i] = static_cast<uint8_t>(x);
  }
  return true;
}

std::string HexKey(const Key& k) { return base::HexEncode(k); }

bool ParseInt(std::string_view v, long long lo, long long hi, long long& out) {
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be a number, so "25s" fails. The range is tested last: on failure out may
  // hold a value beyond it and must not be used.
  return ec == std::errc() && p == v.data() + v.size() && !v.empty() && out >= lo && out <= hi;
}

std::optional<Prefix> ParsePrefix(std::string_view v) {
  auto p = base::ParsePrefix(v);
  if (!p) return std::nullopt;
  return Prefix{p->first, p->second};
}

std::optional<udp::endpoint> ParseEndpoint(std::string_view v) {
  auto hp = base::SplitHostPort(v);
  if (!hp) return std::nullopt;
  unsigned short port;
  if (!base::ParsePort(hp->second, port)) return std::nullopt;
  // An address only: resolving a name here would block the loop every
  // tunnel runs on, so the back-end resolves names before it configures.
  boost::system::error_code ec;
  auto a = asio::ip::make_address(hp->first, ec);
  if (ec) return std::nullopt;
  return udp::endpoint(a, port);
}

}  // namespace

bool Prefix::Contains(const asio::ip::address& a) const {
  // Besides never matching across families, this keeps the conversions of addr below from throwing
  // on the wrong family.
  if (a.is_v4() != addr.is_v4()) return false;
  auto cmp = [&](const uint8_t* x, const uint8_t* y) {
    int full = bits / 8, rest = bits % 8;
    if (std::memcmp(x, y, full) != 0) return false;
    // A /32 or /128 must return here, as x[full] would lie past the end of the address. A /0
    // compares no bytes and matches its whole family.
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (x[full] & mask) == (y[full] & mask);
  };
  if (a.is_v4()) {
    auto x = a.to_v4().to_bytes(), y = addr.to_v4().to_bytes();
    return cmp(x.data(), y.data());
  }
  auto x = a.to_v6().to_bytes(), y = addr.to_v6().to_bytes();
  return cmp(x.data(), y.data());
}

std::string Prefix::Text() const { return addr.to_string() + "/" + std::to_string(bits); }

// Settings the text does not mention keep their present values. An empty error means the text was
// applied.
base::Error Device::IpcSet(std::string_view text) {
  PeerPtr peer;          // the peer being configured
  bool created = false;  // ... and it did not exist before this text
  // Existing peers are edited as copies, written back only when every line
  // was valid, so a refused text changes nothing.
  std::vector<PeerPtr> peers = peers_;
  // Maps each edited copy to the peer it stands for. Finding an entry of peers here also shows it
  // is already a copy, so naming a peer twice does not copy it again.
  std::unordered_map<const Peer*, PeerPtr> originalOf;
  std::vector<PeerPtr> copies;  // alive until the end, so no address is reused
  // Wipes the pending state duplicated into the copies when a bad line returns early. It is
  // declared after the map and the vector it refers to, so it is destroyed before them.
  struct WipeCopies {
    std::unordered_map<const Peer*, PeerPtr>& originals;
    std::vector<PeerPtr>& peers;  // the copies
    ~WipeCopies() {
      for (auto& p : peers)
        if (originals.count(p.get()) && p->pending) p->pending->Wipe();
    }
  } wipe{originalOf, copies};
  std::optional<Identity> self = self_;
  uint16_t port = port_;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its line break; start then passes the end and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return base::Error::New("line without \"=\": " + base::Quote(line));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    long long n;
    if (key == "public_key") {
      Key pub;
      if (!ParseHexKey(value, pub)) return Bad(key, value);
      if (IsLowOrder(pub)) return Bad(key, value);
      peer.reset();
      // p refers to an entry of the local list, so putting the copy there leaves peers_ untouched.
      for (auto& p : peers)
        if (Equal(p->keys.publicKey, pub)) {
          if (!originalOf.count(p.get())) {
            auto copy = std::make_shared<Peer>(*p);
            originalOf[copy.get()] = p;
            copies.push_back(copy);
            p = copy;
          }
          peer = p;
        }
      created = !peer;
      if (!peer) {
        peer = std::make_shared<Peer>();
        peer->keys = PeerKeys::From(pub, Key{});
        peers.push_back(peer);
      }
      continue;
    }
    // Device keys must come before the first public_key, or after a remove: private_key under a
    // selected peer is an unknown key.
    if (!peer) {  // device-level keys
      if (key == "private_key") {
        Key k;
        if (!ParseHexKey(value, k)) return Bad(key, value);
        self = Identity::From(k);
      } else if (key == "listen_port") {
        if (!ParseInt(value, 0, 65535, n)) return Bad(key, value);
        port = static_cast<uint16_t>(n);
      } else if (key == "replace_peers") {
        if (value != "true") return Bad(key, value);
        // Lookups search this list, so a peer named again later is built anew and counts as
        // created.
        peers.clear();
      } else if (key == "fwmark") {
        if (!ParseInt(value, 0, 0xFFFFFFFFLL, n)) return Bad(key, value);  // nothing to mark in userspace
      } else {
        return base::Error::New("unknown key " + base::Quote(key));
      }
      continue;
    }
    if (key == "remove") {
      if (value != "true") return Bad(key, value);
      std::erase(peers, peer);
      // With no peer selected, the next lines are read as device keys until another public_key.
      peer.reset();
    } else if (key == "update_only") {
      if (value != "true") return Bad(key, value);
      if (created) {  // only an existing peer is updated; the rest of its lines go nowhere
        std::erase(peers, peer);
        peer = std::make_shared<Peer>();
      }
    } else if (key == "preshared_key") {
      Key k;
      if (!ParseHexKey(value, k)) return Bad(key, value);
      // The keys are built again as a whole, from the same public key and the new preshared one.
      peer->keys = PeerKeys::From(peer->keys.publicKey, k);
    } else if (key == "endpoint") {
      auto ep = ParseEndpoint(value);
      if (!ep) return Bad(key, value);
      peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      if (!ParseInt(value, 0, 65535, n)) return Bad(key, value);
      peer->keepalive = static_cast<int>(n);
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return Bad(key, value);
      peer->allowed.clear();
    } else if (key == "allowed_ip") {
      auto pre = ParsePrefix(value);
      if (!pre) return Bad(key, value);
      // Added to what the peer already has: repeating a text for an existing peer duplicates its
      // prefixes unless replace_allowed_ips comes first.
      peer->allowed.push_back(*pre);
    } else if (key == "protocol_version") {
      if (value != "1") return Bad(key, value);
    } else {
      return base::Error::New("unknown key " + base::Quote(key));
    }
  }
  // Applied only when every line was valid: the edited copies go back into
  // the peers they copy, which the session tables still point at.
  for (auto& p : peers) {
    auto it = originalOf.find(p.get());
    // Peers new in this text have no original and stay as they are.
    if (it == originalOf.end()) continue;
    PeerPtr copy = p;
    *it->second = std::move(*copy);
    // Moving from the copy may leave its pending state behind, so it is wiped here.
    if (copy->pending) copy->pending->Wipe();
    p = it->second;
  }
  originalOf.clear();
  self_ = self;
  port_ = port;
  peers_ = std::move(peers);
  return {};
}

Device::Totals Device::Counters() const {
  Totals t;
  for (const auto& p : peers_) {
    t.rxBytes += p->rxBytes;
    // The newest handshake of all peers. The tunnel's Stats reads a default time point as no
    // handshake yet, and its Check compares this value to detect a new one.
    t.lastHandshake = std::max(t.lastHandshake, p->lastHandshake);
  }
  // What left the socket: datagrams lost on the way never count.
  t.txBytes = out_->Count().bytesSent;
  t.sendWaits = out_->Count().waits;
  return t;
}

// Both keys are printed in plain hex, so the result must stay out of logs. It cannot go back into
// IpcSet as it is, which refuses the handshake and byte count lines as unknown keys.
std::string Device::IpcGet() const {
  std::string out;
  if (self_) out += "private_key=" + HexKey(self_->privateKey) + "\n";
  out += "listen_port=" + std::to_string(port_) + "\n";
  for (const auto& p : peers_) {
    out += "public_key=" + HexKey(p->keys.publicKey) + "\n";
    out += "preshared_key=" + HexKey(p->keys.presharedKey) + "\n";
    out += "protocol_version=1\n";
    if (p->endpoint) {
      base::tcp::endpoint ep(p->endpoint->address(), p->endpoint->port());
      out += "endpoint=" + base::EndpointText(ep) + "\n";
    }
    // Split into whole seconds and the remainder: 12.5 s after the epoch gives 12 and 500000000.
    auto since = p->lastHandshake.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    out += "last_handshake_time_sec=" + std::to_string(secs.count()) + "\n";
    out += "last_handshake_time_nsec=" +
           std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()) + "\n";
    out += "tx_bytes=" + std::to_string(p->txBytes) + "\n";
    out += "rx_bytes=" + std::to_string(p->rxBytes) + "\n";
    out += "persistent_keepalive_interval=" + std::to_string(p->keepalive) + "\n";
    for (const auto& a : p->allowed) out += "allowed_ip=" + a.Text() + "\n";
  }
  return out;
}

}  // namespace wireguard
