// A packet device held by the fuzz target: what the stack would send, and a
// count of what the device delivered.
#pragma once

#include <deque>

#include "base/text.h"
#include "wireguard/device.h"

namespace fuzz {

class FakeTun : public base::PacketDevice {
 public:
  explicit FakeTun(boost::asio::any_io_executor ex) : ready_(ex) {}
  size_t BatchSize() const override { return 16; }
  boost::asio::awaitable<base::Result<size_t>> Read(std::vector<base::Packet>& out, size_t max) override {
    while (outgoing_.empty() && !closed_) co_await ready_.Wait();
    if (closed_) co_return base::Error::New("closed");
    size_t n = 0;
    for (; !outgoing_.empty() && n < max; n++) {
      out.push_back(std::move(outgoing_.front()));
      outgoing_.pop_front();
    }
    co_return n;
  }
  void Write(std::span<const base::Packet> packets) override { delivered += packets.size(); }
  void Write(const uint8_t*, size_t) override { delivered++; }
  void Close() override {
    closed_ = true;
    ready_.Notify();
  }
  bool Closed() const override { return closed_; }
  // A packet "from the stack", to be sealed and sent by the device.
  void Send(base::Packet p) {
    outgoing_.push_back(std::move(p));
    ready_.Notify();
  }
  size_t delivered = 0;

 private:
  base::Event ready_;
  std::deque<base::Packet> outgoing_;
  bool closed_ = false;
};

// Fixed keys: runs are repeatable, and seeds may name them.
inline std::string HexKey(uint8_t fill) {
  wireguard::Key k;
  k.fill(fill);
  return base::HexEncode(k);
}

}  // namespace fuzz
