/*
 * Feeds a Device configuration texts through IpcSet and reads the outcome back from IpcGet, which
 * returns the state as text in the same key=value form. The device is not brought up and the
 * io_context is not run, so parsing and applying are tested without sockets or handshakes. The
 * tests check that accepted lines show up in the dump, and that one bad line leaves the whole text
 * without effect. The last test needs no device and checks how Prefix compares addresses.
 */
#include <gtest/gtest.h>

#include "netpipe.h"
#include "wireguard/device.h"

namespace {

namespace asio = boost::asio;
using namespace wireguard;

// 64 hex digits make a 32-byte key. The bytes are 0xaa, which X25519 clamping would alter at both
// ends (0xa8 first, 0x6a last), so finding A in the dump shows that the key is reported as it was
// given.
const std::string A(64, 'a'), B(64, 'b'), C(64, 'c');

// Members are built top down and destroyed bottom up: the io_context must outlive the stack and
// device that use its executor, and the device needs the stack at creation. The destructor closes
// the device before the stack beneath it.
struct Dev {
  asio::io_context ioc;
  std::shared_ptr<netstack::Stack> stack = *netstack::Stack::Create(ioc.get_executor(), {"10.0.0.2", {}, 1420});
  std::shared_ptr<Device> dev = Device::Create(ioc.get_executor(), stack, nullptr);
  ~Dev() {
    dev->Close();
    stack->Close();
  }
};

TEST(WireGuardConfig, SetThenGetEveryKey) {
  Dev d;
  // Order matters in this text: device keys come first, and public_key opens a peer that the lines
  // after it describe.
  auto err = d.dev->IpcSet("private_key=" + A + "\nlisten_port=0\nfwmark=0\nreplace_peers=true\npublic_key=" + B +
                           "\npreshared_key=" + C + "\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25\n"
                           "replace_allowed_ips=true\nallowed_ip=10.0.0.0/24\nallowed_ip=::/0\nprotocol_version=1\n");
  ASSERT_FALSE(err) << err.Message();
  auto get = d.dev->IpcGet();
  // One contiguous string, so the order of the fields is checked as well as their values. It
  // differs from the input order: protocol_version was set last but comes before endpoint. The
  // replace flags and the zero fwmark are not echoed.
  EXPECT_NE(get.find("private_key=" + A + "\nlisten_port=0\npublic_key=" + B + "\npreshared_key=" + C +
                     "\nprotocol_version=1\nendpoint=[2001:db8::1]:51820\nlast_handshake_time_sec=0\n"
                     "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
                     "allowed_ip=10.0.0.0/24\nallowed_ip=::/0\n"),
            std::string::npos)
      << get;
  // The same peer again updates it; replace_allowed_ips starts its list anew;
  // an IPv4 endpoint and update_only are taken.
  ASSERT_FALSE(d.dev->IpcSet("public_key=" + B + "\nupdate_only=true\nendpoint=192.0.2.1:1\nreplace_allowed_ips=true\n"
                             "allowed_ip=192.168.0.0/16\n"));
  get = d.dev->IpcGet();
  EXPECT_NE(get.find("endpoint=192.0.2.1:1\n"), std::string::npos);
  EXPECT_NE(get.find("allowed_ip=192.168.0.0/16\n"), std::string::npos);
  EXPECT_EQ(get.find("allowed_ip=10.0.0.0/24"), std::string::npos);
  // update_only creates nothing.
  ASSERT_FALSE(d.dev->IpcSet("public_key=" + C + "\nupdate_only=true\nallowed_ip=10.9.0.0/16\n"));
  // The call above succeeded, so update_only for an unknown peer is no error; the allowed_ip line
  // that follows it is skipped along with the peer.
  EXPECT_EQ(d.dev->IpcGet().find("public_key=" + C), std::string::npos);
  EXPECT_EQ(d.dev->IpcGet().find("10.9.0.0"), std::string::npos);
  // Removing it.
  ASSERT_FALSE(d.dev->IpcSet("public_key=" + B + "\nremove=true\n"));
  EXPECT_EQ(d.dev->IpcGet().find("public_key="), std::string::npos);
}

TEST(WireGuardConfig, MalformedTextIsRefusedByName) {
  struct Case { std::string text, err; };
  // The bad keys fail in different ways: 63 digits, a non-hex letter, and 64 characters ending in
  // "zz". The last case fails because listen_port is a device key and a peer section is already
  // open.
  std::vector<Case> cases = {
      // A refused secret is named, never repeated.
      {"private_key=" + A.substr(1), "invalid private_key"},
      {"private_key=" + std::string(64, 'g'), "invalid private_key"},
      {"public_key=" + B + "\npreshared_key=" + C.substr(2) + "zz", "invalid preshared_key"},
      // A public key of low order would make every shared secret zero.
      {"public_key=" + std::string(64, '0'), "invalid public_key \"" + std::string(64, '0') + "\""},
      {"public_key=01" + std::string(62, '0'), "invalid public_key \"01" + std::string(62, '0') + "\""},
      {"listen_port=70000", "invalid listen_port \"70000\""},
      {"bogus=1", "unknown key \"bogus\""},
      {"no equals sign", "line without \"=\": \"no equals sign\""},
      {"public_key=" + B + "\nendpoint=1.2.3.4", "invalid endpoint \"1.2.3.4\""},
      {"public_key=" + B + "\nallowed_ip=10.0.0.0/33", "invalid allowed_ip \"10.0.0.0/33\""},
      {"public_key=" + B + "\nallowed_ip=10.0.0.0", "invalid allowed_ip \"10.0.0.0\""},
      {"public_key=" + B + "\npersistent_keepalive_interval=-1", "invalid persistent_keepalive_interval \"-1\""},
      {"public_key=" + B + "\nprotocol_version=2", "invalid protocol_version \"2\""},
      {"public_key=" + B + "\nremove=yes", "invalid remove \"yes\""},
      {"public_key=" + B + "\nlisten_port=1", "unknown key \"listen_port\""},
  };
  for (const auto& c : cases) {
    Dev d;
    auto err = d.dev->IpcSet(c.text);
    EXPECT_EQ(err.Message(), c.err) << c.text;
    // This is the entire dump of an unconfigured device. Several cases name a valid peer before
    // the faulty line, so exact equality shows that the peer was not created either.
    EXPECT_EQ(d.dev->IpcGet(), "listen_port=0\n");  // nothing of a refused text is applied
  }
}

TEST(WireGuardConfig, ARefusedTextLeavesAnExistingPeerAsItWas) {
  Dev d;
  ASSERT_FALSE(d.dev->IpcSet("private_key=" + A + "\npublic_key=" + B + "\npreshared_key=" + C +
                             "\nendpoint=192.0.2.1:51820\npersistent_keepalive_interval=25\nallowed_ip=10.0.0.0/24\n"));
  const auto before = d.dev->IpcGet();
  struct Case { std::string text, err; };
  // Each text puts a valid change ahead of its bad line, such as a new endpoint, the removal of B
  // or replace_peers, so applying lines as they are read would alter the dump.
  std::vector<Case> cases = {
      {"public_key=" + B + "\nendpoint=192.0.2.9:1\nreplace_allowed_ips=true\nallowed_ip=bogus",
       "invalid allowed_ip \"bogus\""},
      {"public_key=" + B + "\npersistent_keepalive_interval=5\npreshared_key=" + A + "\nallowed_ip=10.1.0.0/16\n"
       "protocol_version=9", "invalid protocol_version \"9\""},
      {"public_key=" + B + "\nremove=true\npublic_key=" + C + "\nendpoint=x", "invalid endpoint \"x\""},
      {"replace_peers=true\nlisten_port=bad", "invalid listen_port \"bad\""},
  };
  // The cases share one device, so a change left behind by one would also show in the next.
  for (const auto& c : cases) {
    EXPECT_EQ(d.dev->IpcSet(c.text).Message(), c.err) << c.text;
    EXPECT_EQ(d.dev->IpcGet(), before) << c.text;
  }
  // A valid text still edits the same peer in place.
  ASSERT_FALSE(d.dev->IpcSet("public_key=" + B + "\nendpoint=192.0.2.9:1\n"));
  EXPECT_NE(d.dev->IpcGet().find("endpoint=192.0.2.9:1\n"), std::string::npos);
}

TEST(WireGuardConfig, PrefixesMatchByLength) {
  Prefix p{boost::asio::ip::make_address("10.1.0.0"), 15};
  EXPECT_TRUE(p.Contains(boost::asio::ip::make_address("10.1.255.1")));
  EXPECT_TRUE(p.Contains(boost::asio::ip::make_address("10.0.0.1")));
  EXPECT_FALSE(p.Contains(boost::asio::ip::make_address("10.2.0.1")));
  EXPECT_FALSE(p.Contains(boost::asio::ip::make_address("::1")));
  // Length 0 compares no bits, so an address of the same family matches.
  EXPECT_TRUE((Prefix{boost::asio::ip::make_address("::"), 0}).Contains(boost::asio::ip::make_address("2001:db8::1")));
}

}  // namespace
