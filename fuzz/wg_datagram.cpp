// Datagrams into a WireGuard device that has a session with a peer. The
// input is a list of records: [kind][length: 2 bytes][bytes]. An even kind
// hands the bytes to the device as a datagram from its peer; an odd kind has
// the peer seal them as an inner packet, so they reach the device's checks
// of what a session carries.
#include <chrono>

#include <boost/asio/io_context.hpp>

#include "base/text.h"
#include "fake_tun.h"

namespace asio = boost::asio;
using namespace wireguard;

namespace {

std::string Hex(const Key& k) { return base::HexEncode(k); }

struct Rig {
  asio::io_context ioc;
  std::shared_ptr<fuzz::FakeTun> dTun = std::make_shared<fuzz::FakeTun>(ioc.get_executor());
  std::shared_ptr<fuzz::FakeTun> pTun = std::make_shared<fuzz::FakeTun>(ioc.get_executor());
  std::shared_ptr<Device> d, p;
  udp::endpoint peer;

  Rig() {
    // A clock that stands still: no session ages, no timer fires.
    Timing t;
    t.clock = [frozen = std::chrono::steady_clock::now()] { return frozen; };
    d = Device::Create(ioc.get_executor(), dTun, nullptr, t);
    p = Device::Create(ioc.get_executor(), pTun, nullptr, t);
    Key dKey, pKey;
    dKey.fill(0x11);
    pKey.fill(0x33);
    if (d->IpcSet("private_key=" + Hex(dKey) + "\npublic_key=" + Hex(PublicKey(pKey)) +
                  "\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n") ||
        d->Up())
      __builtin_trap();
    if (p->IpcSet("private_key=" + Hex(pKey) + "\npublic_key=" + Hex(PublicKey(dKey)) + "\nendpoint=127.0.0.1:" +
                  std::to_string(d->ListenPort()) + "\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n") ||
        p->Up())
      __builtin_trap();
    peer = udp::endpoint(asio::ip::make_address("127.0.0.1"), p->ListenPort());
    // The first packet brings the session up.
    base::Packet first(28, 0);
    first[0] = 0x45;
    first[3] = 28;
    first[8] = 64;
    first[9] = 17;
    first[12] = 10, first[15] = 2, first[16] = 10, first[19] = 1;
    pTun->Send(first);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (dTun->delivered == 0 && std::chrono::steady_clock::now() < end) ioc.run_for(std::chrono::milliseconds(1));
    if (dTun->delivered == 0) __builtin_trap();
  }
  void Settle() {
    for (int i = 0; i < 64 && ioc.poll() > 0; i++) {
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  for (int records = 0; size >= 3 && records < 16; records++) {
    const uint8_t kind = data[0];
    size_t len = std::min<size_t>((data[1] << 8) | data[2], size - 3);
    const uint8_t* bytes = data + 3;
    if (kind & 1)
      rig.pTun->Send(base::Packet(bytes, bytes + len));
    else
      rig.d->HandleDatagram(bytes, len, rig.peer);
    rig.Settle();
    data += 3 + len;
    size -= 3 + len;
  }
  return 0;
}
