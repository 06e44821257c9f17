// The server's push reply: the options it sends in answer to the push
// request, accumulated over continued replies, and what the client takes
// from them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/wipe.h"
#include "base/error.h"
#include "ovpn/config.h"
#include "ovpn/data.h"

namespace ovpn {

// The pushed options as received: they may hold a credential (auth-token),
// so their memory is wiped as it goes.
using PushOptions = base::SecretStrings;

// Appends the options of one "PUSH_REPLY,..." message to `options`; true
// when the reply says more replies follow ("push-continuation 2").
bool AddPushReply(std::string_view message, PushOptions& options);

// What the client uses of the pushed options, applied in order (a later
// option overrides an earlier one).
struct PushedOptions {
  std::string cipher;
  bool cipherPushed = false;  // else `cipher` is the one given before any push
  int64_t peerID = -1;
  int64_t mtu = 1500;
  // The tunnel address; absent when none was pushed or the last "ifconfig"
  // was not an IPv4 address.
  std::optional<boost::asio::ip::address_v4> local;
  std::vector<boost::asio::ip::address> dns;
  // Seconds, 0 when not pushed: the server's keepalive settings.
  int64_t ping = 0;
  int64_t pingRestart = 0;
  // The compression framing the server asked for, when it asked for one.
  std::optional<CompFraming> framing;
  // Data keys from the TLS exporter ("key-derivation tls-ekm", or
  // "tls-ekm" among the "protocol-flags"), else from the PRF.
  bool ekm = false;
};

// Drops the pushed options the profile's pull-filter lines ignore (and,
// with route-nopull, the DNS servers); an option a filter rejects fails.
base::Error FilterPushed(const Config& cfg, PushOptions& options);

// `cipher` is the data cipher before any push: the profile's.
PushedOptions ApplyPushedOptions(std::span<const base::SecretString> options, std::string cipher);

// The server's "auth-token" (and "auth-token-user", base64) among the
// options, into `token` and `user`; each is left as it was when absent.
void TakeAuthToken(std::span<const base::SecretString> options, base::SecretString& token, base::SecretString& user);

// The options for the log, joined by " | ", with the values of credentials
// (auth-token, auth-token-user) blanked.
std::string PushLogText(std::span<const base::SecretString> options);

}  // namespace ovpn
