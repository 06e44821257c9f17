// Internal: a TCP connection inside a stack, usable by the relay exactly
// like a kernel TCP connection.
#pragma once

#include <deque>

#include "netstack/lwip_glue.h"
#include "netstack/netstack.h"

namespace netstack {

class TcpConn final : public base::Stream, public Closable, public std::enable_shared_from_this<TcpConn> {
 public:
  TcpConn(std::shared_ptr<Stack> stack, struct tcp_pcb* pcb);
  ~TcpConn() override;

  size_t TryRead(asio::mutable_buffer b, base::error_code& ec) override;
  asio::awaitable<base::error_code> WaitReadable() override;
  asio::awaitable<std::pair<base::error_code, size_t>> ReadSome(asio::mutable_buffer b) override;
  asio::awaitable<base::error_code> WriteAll(asio::const_buffer b) override;
  void CloseWrite() override;
  void Close() override;
  void Abort() override;

  // Connects; completes when established or failed.
  asio::awaitable<err_t> Connect(const ip_addr_t& ip, u16_t port);

 private:
  void Attach();
  void Detach();
  void Fail(err_t e);
  static err_t OnRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err);
  static err_t OnSent(void* arg, struct tcp_pcb* pcb, u16_t len);
  static void OnErr(void* arg, err_t err);
  static err_t OnConnected(void* arg, struct tcp_pcb* pcb, err_t err);

  std::shared_ptr<Stack> stack_;
  struct tcp_pcb* pcb_;
  std::deque<struct pbuf*> rx_;
  size_t rxOff_ = 0;  // bytes of rx_.front() already read
  // The last of rx_ when small segments are being copied into it.
  struct pbuf* run_ = nullptr;

  void queue(struct pbuf* p);
  bool eof_ = false;
  bool closed_ = false;
  bool connecting_ = false;
  err_t err_ = ERR_OK;  // what ended the connection
  base::Event readable_;
  base::Event writable_;
};

}  // namespace netstack
