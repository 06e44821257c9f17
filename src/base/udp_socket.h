// A UDP socket for a VPN protocol's datagrams. Where the system allows it
// (Linux), a run of equal-sized datagrams leaves in one call (segmentation
// offload) and several waiting datagrams come in one call; elsewhere, and
// with QS_PORTABLE_UDP, one datagram per call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/ip/udp.hpp>

#include "base/error.h"

namespace base {

class UdpSocket {
 public:
  using udp = boost::asio::ip::udp;
  using error_code = boost::system::error_code;
  // Datagrams taken by one ReceiveWaiting call at most.
  static constexpr int kBatch = 16;

  explicit UdpSocket(boost::asio::any_io_executor ex);
  ~UdpSocket();

  // Binds `port` (0: any) on every address, IPv4 and IPv6 where the system
  // has IPv6, else IPv4 alone.
  Error Open(uint16_t port);
  // A socket of `to`'s family from any local address, connected to `to`:
  // only its datagrams arrive, and the system reports an unreachable port
  // as an error of the next receive. Sends then go to `to` alone, whatever
  // destination they name.
  Error Connect(const udp::endpoint& to);
  void Close();
  uint16_t LocalPort() const;
  // IPv4 destinations must then be given as IPv4-mapped IPv6 addresses.
  bool DualStack() const { return v6_; }

  // One datagram. Full() tells whether the error means "not now": the
  // socket's buffer or the interface's queue is full and the datagram waits
  // with the caller.
  error_code SendTo(const uint8_t* data, size_t n, const udp::endpoint& to);
  // Datagrams of `segment` bytes each laid end to end in `data` (the last may
  // be shorter), to one destination. Returns how many bytes left (whole
  // datagrams); `ec` says why the rest did not.
  size_t SendBatch(const uint8_t* data, size_t len, size_t segment, const udp::endpoint& to, error_code& ec);
  static bool Full(const error_code& ec) {
    return ec == boost::asio::error::would_block || ec == boost::asio::error::no_buffer_space;
  }
  // Tests turn the one-call send off, as on a path that lacks it.
  void SetSegmentationOffload(bool on) { offload_ = on; }

  // Waits for one datagram.
  udp::socket& Socket() { return sock_; }
  // Hands `handle` each datagram already waiting (up to kBatch) without
  // blocking; returns how many. An error met on the way (on a connected
  // socket, an unreachable port) is kept for TakeError: the system reports
  // it once.
  int ReceiveWaiting(const std::function<void(const uint8_t*, size_t, const udp::endpoint&)>& handle);
  error_code TakeError() { return std::exchange(error_, {}); }

 private:
  udp::socket sock_;
  bool v6_ = false;
  bool connected_ = false;
  bool offload_ = true;
  error_code error_;
  // Any datagram fits a slot; left uninitialised, so only the pages that
  // datagrams touch become resident.
  static constexpr size_t kSlotSize = 65536;
  std::unique_ptr<uint8_t[]> slots_;
};

}  // namespace base
