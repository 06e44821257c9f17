// The userspace TCP/IP stack behind a tunnel: a virtual TUN device with one
// local address, built on lwIP. Its tunnel side is a packet device; its
// application side dials TCP and UDP inside the tunnel.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/async.h"
#include "base/packet_device.h"
#include "base/stream.h"

struct ip_addr;  // lwIP's address

namespace netstack {

namespace asio = boost::asio;
// The tunnel side of a stack is a packet device.
using base::Packet;
using base::PacketDevice;

class UdpConn;
class TcpListener;

// Something the stack must end when it closes.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Abort() = 0;
};

// The application side: connections dialled inside the tunnel.
class Network {
 public:
  virtual ~Network() = default;
  // network "tcp" (also "tcp4", "tcp6"); host:port, names resolved through
  // the stack's DNS servers.
  virtual asio::awaitable<base::Result<base::StreamPtr>> Dial(base::Context ctx, std::string network,
                                                              std::string addr) = 0;
  virtual asio::awaitable<base::Result<std::shared_ptr<UdpConn>>> DialUDP(base::Context ctx, std::string addr) = 0;
};

struct Options {
  std::string address;             // the one local address, IPv4 or IPv6
  std::vector<std::string> dns;    // DNS server addresses inside the tunnel
  int mtu = 1420;
  // What the stack may hold of the tunnel's packets (data not yet read, data
  // out of order, fragments) before it refuses data out of order: a server
  // cannot make it hold more by leaving holes, however many connections.
  size_t budget = size_t(64) << 20;
};

class Stack final : public PacketDevice, public Network, public std::enable_shared_from_this<Stack> {
 public:
  static base::Result<std::shared_ptr<Stack>> Create(asio::any_io_executor ex, Options opt);
  ~Stack() override;

  size_t BatchSize() const override { return 64; }
  asio::awaitable<base::Result<size_t>> Read(std::vector<Packet>& out, size_t max) override;
  void Write(std::span<const Packet> packets) override;
  void Write(const uint8_t* data, size_t len) override;
  void Close() override;
  bool Closed() const override { return closed_; }

  asio::awaitable<base::Result<base::StreamPtr>> Dial(base::Context ctx, std::string network,
                                                      std::string addr) override;
  asio::awaitable<base::Result<std::shared_ptr<UdpConn>>> DialUDP(base::Context ctx, std::string addr) override;
  // Accepts TCP connections on a port of the stack's address (peers in tests).
  base::Result<std::shared_ptr<TcpListener>> Listen(uint16_t port);
  // An unconnected UDP socket on a port of the stack's address.
  base::Result<std::shared_ptr<UdpConn>> ListenUDP(uint16_t port);
  // Names to addresses through the stack's DNS servers: A first, then AAAA.
  asio::awaitable<base::Result<std::vector<asio::ip::address>>> Resolve(base::Context ctx, std::string host);

  asio::any_io_executor Executor() const { return ex_; }
  const asio::ip::address& LocalAddress() const { return local_; }
  // Pure acknowledgements dropped because a later one on the same flow,
  // still waiting to leave, acknowledges more.
  uint64_t AckMerges() const { return ackMerges_; }
  int MTU() const { return mtu_; }
  // Bytes of the tunnel's packets the stack holds now, as allocated.
  size_t Held() const;
  size_t Budget() const { return budget_; }

  struct Impl;  // lwIP glue, in the .cpp files
  struct Holding;
  Stack(asio::any_io_executor ex, Options opt);
  // Connections register here so that closing the stack ends them.
  void Join(Closable* c) { members_.insert(c); }
  void Leave(Closable* c) { members_.erase(c); }

 private:
  friend struct Impl;
  friend class TcpConn;
  friend class UdpConn;
  friend class TcpListener;

  asio::any_io_executor ex_;
  asio::ip::address local_;
  std::vector<asio::ip::address> dns_;
  int mtu_;
  std::unique_ptr<Impl> impl_;
  uint16_t nextPort_;  // the local port the next outgoing connection tries first
  std::deque<Packet> out_;
  base::Event outReady_;
  bool closed_ = false;
  uint64_t ackMerges_ = 0;
  size_t budget_;
  Holding* holding_;  // shared with the packets that outlive the stack
  std::unordered_set<Closable*> members_;  // open connections, aborted on Close
};

struct Datagram {
  Packet data;
  asio::ip::address from;
  uint16_t port = 0;
};

class UdpConn final : public Closable, public std::enable_shared_from_this<UdpConn> {
 public:
  ~UdpConn() override;
  // To the connected peer.
  base::Error Send(std::span<const uint8_t> data);
  base::Error SendTo(std::span<const uint8_t> data, const asio::ip::address& to, uint16_t port);
  // Waits for one datagram.
  asio::awaitable<base::Result<Packet>> Recv(base::Context ctx);
  asio::awaitable<base::Result<Datagram>> RecvFrom(base::Context ctx);
  void Close();
  void Abort() override { Close(); }

  struct Impl;
  UdpConn(std::shared_ptr<Stack> stack);

 private:
  friend class Stack;
  // To `to` and `port`, or to the connected peer when `to` is null.
  base::Error send(std::span<const uint8_t> data, const ::ip_addr* to, uint16_t port);
  std::shared_ptr<Stack> stack_;
  std::unique_ptr<Impl> impl_;
};

class TcpListener final : public Closable, public std::enable_shared_from_this<TcpListener> {
 public:
  ~TcpListener() override;
  asio::awaitable<base::Result<base::StreamPtr>> Accept();
  void Close();
  void Abort() override { Close(); }

  struct Impl;
  explicit TcpListener(std::shared_ptr<Stack> stack);

 private:
  friend class Stack;
  std::shared_ptr<Stack> stack_;
  std::unique_ptr<Impl> impl_;
};

// True when `newer` makes `older`, still waiting to leave, redundant: both
// are TCP segments that only acknowledge (no data, no other flag), on one
// flow, of one size (the same options), and `newer` acknowledges more.
// Duplicate acknowledgements are never merged: a sender counts them.
bool SupersedesAck(const Packet& newer, const Packet& older);

// The error every operation on a closed stack or connection reports.
const base::Error& ErrClosed();

}  // namespace netstack
