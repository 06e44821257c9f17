// Network namespaces for tests: each created under its own name, with no
// route off the machine, and removed with everything started in it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "netstack/netstack.h"

namespace testutil {

class NetNs {
 public:
  NetNs();
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  // Root, /dev/net/tun and iproute2: what the namespace tests need.
  static bool Available();

  const std::string& name() const { return name_; }
  // Runs a shell command inside the namespace; returns its exit status.
  int Sh(const std::string& cmd) const;
  // Waits until something in the namespace listens on TCP `port` (a helper
  // server has started); false after `limit`.
  bool WaitListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Starts a process inside the namespace; it is killed and reaped by the
  // destructor (or Stop).
  pid_t Start(const std::vector<std::string>& argv);
  void Stop(pid_t pid);

 private:
  std::string name_;
  std::vector<pid_t> procs_;
};

// Runs a shell command in the root namespace; returns its exit status.
int Sh(const std::string& cmd);

// Waits until wireguard-go (process `pid`) accepts connections on the
// control socket of `ifname`; false if it quits or `limit` passes. Only then
// may `wg` be run: `wg` takes a socket that refuses it for a stale one and
// unlinks it, and a wireguard-go that has bound but not yet listened then
// fails to start.
bool WaitForWireGuardGo(const std::string& ifname, pid_t pid,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// A TUN device created here and moved into `ns` as `ifname` with `cidr`
// (for example 10.99.0.1/24). Its packets are what a stack exchanges with
// the namespace's kernel.
class TunDevice final : public netstack::PacketDevice {
 public:
  TunDevice(boost::asio::any_io_executor ex, const NetNs& ns, const std::string& ifname, const std::string& cidr);
  ~TunDevice() override;
  bool ok() const { return ok_; }
  size_t BatchSize() const override { return 64; }
  boost::asio::awaitable<base::Result<size_t>> Read(std::vector<netstack::Packet>& out, size_t max) override;
  void Write(std::span<const netstack::Packet> packets) override;
  void Write(const uint8_t* data, size_t len) override;
  void Close() override;
  bool Closed() const override { return !fd_.is_open(); }

 private:
  boost::asio::posix::stream_descriptor fd_;
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(65536);
  bool ok_ = false;
};

}  // namespace testutil
