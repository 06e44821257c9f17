// The configuration protocol's "set" text into a device that already has a
// peer, then "get".
#include <boost/asio/io_context.hpp>

#include "fake_tun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static boost::asio::io_context ioc;
  static const std::string base = "private_key=" + fuzz::HexKey(0x11) + "\npublic_key=" + fuzz::HexKey(0x22) +
                                  "\nendpoint=127.0.0.1:9\nallowed_ip=10.0.0.0/24\n";
  auto tun = std::make_shared<fuzz::FakeTun>(ioc.get_executor());
  auto dev = wireguard::Device::Create(ioc.get_executor(), tun, nullptr);
  if (dev->IpcSet(base)) __builtin_trap();
  const std::string before = dev->IpcGet();
  auto err = dev->IpcSet(std::string_view(reinterpret_cast<const char*>(data), size));
  // A refused text changes nothing.
  if (err && dev->IpcGet() != before) __builtin_trap();
  (void)dev->Counters();
  dev->Close();
  ioc.restart();
  ioc.poll();
  return 0;
}
