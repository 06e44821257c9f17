#include "base/udp_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/ip/v6_only.hpp>

#include "base/net.h"

#if defined(__linux__) && !defined(QS_PORTABLE_UDP)
#include <netinet/udp.h>
#define QS_UDP_BATCHING 1
#endif

namespace base {

namespace asio = boost::asio;

UdpSocket::UdpSocket(asio::any_io_executor ex) : sock_(ex) {}

UdpSocket::~UdpSocket() = default;

Error UdpSocket::Open(uint16_t port) {
  error_code ec;
  sock_.open(udp::v6(), ec);
  if (!ec) sock_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) sock_.bind(udp::endpoint(udp::v6(), port), ec);
  if (ec) {
    // No IPv6 here: IPv4 only.
    sock_.close(ec);
    sock_.open(udp::v4(), ec);
    if (!ec) sock_.bind(udp::endpoint(udp::v4(), port), ec);
  }
  if (ec) return Error::New("udp: listen: " + Reason(ec));
  v6_ = sock_.local_endpoint(ec).address().is_v6();
  // A full buffer is reported, never waited for: the loop goes on.
  sock_.non_blocking(true, ec);
  sock_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  sock_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  return {};
}

Error UdpSocket::Connect(const udp::endpoint& to) {
  error_code ec;
  sock_.open(to.protocol(), ec);
  if (!ec) sock_.connect(to, ec);
  if (ec) {
    error_code ignored;
    sock_.close(ignored);
    return Error::New("udp: dial " + JoinHostPort(to.address().to_string(), std::to_string(to.port())) + ": " +
                      Reason(ec));
  }
  connected_ = true;
  v6_ = to.address().is_v6();
  sock_.non_blocking(true, ec);
  sock_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  sock_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  return {};
}

void UdpSocket::Close() {
  error_code ec;
  sock_.close(ec);
}

uint16_t UdpSocket::LocalPort() const {
  error_code ec;
  return sock_.local_endpoint(ec).port();
}

namespace {

// On a connected socket, the system reports an ICMP error quoting an earlier
// datagram (which anyone on the path can forge) to the next call, send or
// receive; a send that takes it sends nothing. One more try tells such a
// report from a refusal of this datagram.
bool MayBeEarlierReport(const UdpSocket::error_code& ec) {
  return ec && ec != asio::error::would_block && ec != asio::error::no_buffer_space &&
         ec != asio::error::interrupted && ec != asio::error::bad_descriptor;
}

}  // namespace

UdpSocket::error_code UdpSocket::SendTo(const uint8_t* data, size_t n, const udp::endpoint& to) {
  error_code ec;
  for (int attempt = 0; attempt < 2; attempt++) {
    // Some systems refuse a destination on a connected socket.
    if (connected_)
      sock_.send(asio::buffer(data, n), 0, ec);
    else
      sock_.send_to(asio::buffer(data, n), to, 0, ec);
    if (!connected_ || !MayBeEarlierReport(ec)) break;
  }
  return ec;
}

size_t UdpSocket::SendBatch(const uint8_t* data, size_t len, size_t segment, const udp::endpoint& to,
                            error_code& ec) {
  ec = {};
#ifdef QS_UDP_BATCHING
  if (offload_ && len > segment) {
    msghdr mh{};
    iovec iov{const_cast<uint8_t*>(data), len};
    if (!connected_) {
      mh.msg_name = const_cast<sockaddr*>(to.data());
      mh.msg_namelen = static_cast<socklen_t>(to.size());
    }
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t segSize = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &segSize, sizeof(segSize));
    ssize_t r = -1;
    for (int attempt = 0; attempt < 2; attempt++) {
      do r = ::sendmsg(sock_.native_handle(), &mh, 0);
      while (r < 0 && errno == EINTR);
      // An earlier datagram's report taken by this call must not turn the
      // offload off for good (a forged "fragmentation needed" says EMSGSIZE).
      if (r >= 0 || !connected_ || !MayBeEarlierReport(error_code(errno, boost::system::system_category()))) break;
    }
    if (r >= 0) return len;  // all or nothing
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP && errno != EMSGSIZE) {
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
    offload_ = false;  // not offered on this path: one datagram per call from now on
  }
#endif
  size_t off = 0;
  for (; off < len; off += segment)
    if ((ec = SendTo(data + off, std::min(segment, len - off), to))) break;
  return std::min(off, len);
}

int UdpSocket::ReceiveWaiting(const std::function<void(const uint8_t*, size_t, const udp::endpoint&)>& handle) {
  if (!slots_) slots_.reset(new uint8_t[kBatch * kSlotSize]);
#ifdef QS_UDP_BATCHING
  std::array<mmsghdr, kBatch> mm{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> from{};
  for (int i = 0; i < kBatch; i++) {
    iov[i] = {slots_.get() + i * kSlotSize, kSlotSize};
    mm[i].msg_hdr.msg_iov = &iov[i];
    mm[i].msg_hdr.msg_iovlen = 1;
    mm[i].msg_hdr.msg_name = &from[i];
    mm[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  int got = ::recvmmsg(sock_.native_handle(), mm.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    error_ = error_code(errno, boost::system::system_category());
  if (got <= 0) return 0;
  for (int i = 0; i < got && sock_.is_open(); i++) {
    udp::endpoint ep;
    if (mm[i].msg_hdr.msg_namelen > ep.capacity()) continue;
    std::memcpy(ep.data(), &from[i], mm[i].msg_hdr.msg_namelen);
    ep.resize(mm[i].msg_hdr.msg_namelen);
    handle(slots_.get() + i * kSlotSize, mm[i].msg_len, ep);
  }
  return got;
#else
  int got = 0;
  for (; got < kBatch && sock_.is_open(); got++) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    uint8_t* slot = slots_.get();  // handled before the next is read
    ssize_t n = ::recvfrom(sock_.native_handle(), slot, kSlotSize, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &fromLen);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        error_ = error_code(errno, boost::system::system_category());
      break;
    }
    udp::endpoint ep;
    if (fromLen > ep.capacity()) continue;
    std::memcpy(ep.data(), &from, fromLen);
    ep.resize(fromLen);
    handle(slot, static_cast<size_t>(n), ep);
  }
  return got;
#endif
}

}  // namespace base
