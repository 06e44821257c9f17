// A byte stream connection as the relay sees it. A kernel TCP socket is one
// implementation; connections dialled inside a tunnel are others.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace base {

using boost::system::error_code;

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what is already there without waiting: error would_block when
  // nothing is, eof at the end of the stream.
  virtual size_t TryRead(boost::asio::mutable_buffer b, error_code& ec) = 0;
  // Completes when TryRead would not block (data, end of stream or error).
  virtual boost::asio::awaitable<error_code> WaitReadable() = 0;
  // Reads at least one byte, waiting as needed.
  virtual boost::asio::awaitable<std::pair<error_code, size_t>> ReadSome(boost::asio::mutable_buffer b) = 0;
  // Writes all of `b`.
  virtual boost::asio::awaitable<error_code> WriteAll(boost::asio::const_buffer b) = 0;
  // Shuts down the sending direction only.
  virtual void CloseWrite() = 0;
  // Closes both directions; pending operations end with an error. Idempotent.
  virtual void Close() = 0;
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace base
