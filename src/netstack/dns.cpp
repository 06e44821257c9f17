// Name resolution inside a tunnel, through the stack's own DNS servers.
#include <random>

#include "base/net.h"
#include "netstack/dns.h"
#include "netstack/netstack.h"

namespace netstack {

namespace dns {

// Encodes one question: the name becomes length-prefixed labels closed by a zero byte, so "a.bc"
// turns into 1 'a' 2 'b' 'c' 0. One trailing dot is dropped first, since the loop would otherwise
// see an empty last label and refuse the name.
base::Result<Packet> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return base::Error::New("invalid domain name");
  // The id goes high byte first, 0x01 asks the server to recurse, and the next pair counts one
  // question.
  Packet q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    // Refuses empty labels, as in "a..b". A length above 63 would set the top two bits, which mark
    // a compression pointer.
    if (len == 0 || len > 63) return base::Error::New("invalid domain name");
    q.push_back(static_cast<uint8_t>(len));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
    if (dot == name.size()) break;
  }
  q.push_back(0);
  q.push_back(static_cast<uint8_t>(qtype >> 8));
  q.push_back(static_cast<uint8_t>(qtype));
  q.push_back(0);
  q.push_back(1);  // class IN
  return q;
}

namespace {

// Skips a possibly compressed name; false when malformed.
bool SkipName(std::span<const uint8_t> m, size_t& off) {
  // A name of the maximum 255 encoded bytes has at most 127 labels plus the root, which is 128
  // passes.
  for (int guard = 0; guard < 128; guard++) {
    if (off >= m.size()) return false;
    uint8_t len = m[off];
    // A pointer takes two bytes and ends the name. Its target is not followed, so pointers cannot
    // form a loop here.
    if ((len & 0xC0) == 0xC0) {
      off += 2;
      return off <= m.size();
    }
    if (len & 0xC0) return false;
    // This may step past the end; the next pass, or the check on the root label, catches it.
    off += 1 + len;
    if (len == 0) return off <= m.size();
  }
  return false;
}

}  // namespace

// A short message, another id or a query leaves the result invalid. Once the questions have been
// skipped, a damaged record only ends the scan, and addresses gathered before it are kept.
Answer ParseResponse(std::span<const uint8_t> m, uint16_t id, uint16_t qtype) {
  Answer a;
  if (m.size() < 12) return a;
  if (((m[0] << 8) | m[1]) != id || !(m[2] & 0x80)) return a;
  a.valid = true;
  a.rcode = m[3] & 0x0F;
  size_t qd = (m[4] << 8) | m[5], an = (m[6] << 8) | m[7];
  size_t off = 12;
  for (size_t i = 0; i < qd; i++) {
    if (!SkipName(m, off) || off + 4 > m.size()) { a.valid = false; return a; }
    off += 4;
  }
  for (size_t i = 0; i < an; i++) {
    // After the name come type (2), class (2), TTL (4) and data length (2): 10 bytes.
    if (!SkipName(m, off) || off + 10 > m.size()) break;
    uint16_t type = static_cast<uint16_t>((m[off] << 8) | m[off + 1]);
    uint16_t cls = static_cast<uint16_t>((m[off + 2] << 8) | m[off + 3]);
    size_t rdlen = (m[off + 8] << 8) | m[off + 9];
    off += 10;
    if (off + rdlen > m.size()) break;
    // Other records, such as a CNAME ahead of the addresses, are stepped over by their length.
    if (cls == 1 && type == qtype) {
      if (type == kA && rdlen == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(m.begin() + static_cast<long>(off), 4, b.begin());
        a.addrs.emplace_back(asio::ip::address_v4(b));
      } else if (type == kAAAA && rdlen == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy_n(m.begin() + static_cast<long>(off), 16, b.begin());
        a.addrs.emplace_back(asio::ip::address_v6(b));
      }
    }
    off += rdlen;
  }
  return a;
}

}  // namespace dns

// Asks for A records from each server in turn, then AAAA, and returns the first non-empty list of
// addresses.
asio::awaitable<base::Result<std::vector<asio::ip::address>>> Stack::Resolve(base::Context ctx, std::string host) {
  auto self = shared_from_this();
  const std::string what = "lookup " + host;
  if (dns_.empty()) co_return base::Error::New(what + ": no DNS servers");
  static std::mt19937 gen{std::random_device{}()};
  bool answered = false;    // a server said the name exists
  bool unresolved = false;  // for a record type, every server that answered failed
  for (uint16_t qtype : {dns::kA, dns::kAAAA}) {
    // Reset for each type, so after the loop it tells only how the AAAA round went, while
    // `unresolved` carries over from both.
    answered = false;
    bool misbehaved = false;  // a server answered with a failure of its own
    for (const auto& server : dns_) {
      if (server.is_v4() != local_.is_v4()) continue;  // unreachable from this stack
      // A silent server costs up to two waits of 2 s per record type, so 8 s over both.
      for (int attempt = 0; attempt < 2; attempt++) {
        if (ctx.Done() || closed_) break;
        // With a fresh id for each attempt, ParseResponse rejects a reply that carries an earlier
        // attempt's id.
        uint16_t id = static_cast<uint16_t>(gen());
        auto q = dns::BuildQuery(id, host, qtype);
        if (!q) co_return base::Error::New(what + ": no such host");
        auto conn = co_await DialUDP(ctx, base::JoinHostPort(server.to_string(), "53"));
        if (!conn) co_return base::Error::Prefix(what + ": ", conn.error());
        if ((*conn)->Send(*q)) break;
        auto wait = ctx.WithTimeout(std::chrono::seconds(2));
        bool gotAnswer = false;
        while (!wait.Done()) {
          auto r = co_await (*conn)->Recv(wait);
          if (!r) break;
          auto a = dns::ParseResponse(*r, id, qtype);
          // A datagram that doesn't match is dropped and the wait goes on under the same 2 s
          // deadline.
          if (!a.valid) continue;
          gotAnswer = true;
          if (a.rcode == 3) co_return base::Error::New(what + ": no such host");  // NXDOMAIN
          if (a.rcode != 0) {
            // SERVFAIL, REFUSED and the like speak for this server only:
            // the next one may know.
            misbehaved = true;
            break;
          }
          answered = true;
          if (!a.addrs.empty()) co_return std::move(a.addrs);
          break;
        }
        (*conn)->Close();
        // Only silence is worth a second attempt; a server that replied, even with a failure, is
        // not asked again for this type.
        if (gotAnswer) break;
      }
      if (answered) break;  // the name exists but has no record of this type
    }
    if (misbehaved && !answered) unresolved = true;
  }
  // Servers that failed to say whether the name has some record leave it
  // unknown, not absent.
  if (unresolved && !closed_ && !ctx.Done()) co_return base::Error::New(what + ": server misbehaving");
  if (answered) co_return base::Error::New(what + ": no such host");
  if (closed_) co_return base::Error::Prefix(what + ": ", ErrClosed());
  co_return base::Error::New(what + ": i/o timeout", true);
}

}  // namespace netstack
