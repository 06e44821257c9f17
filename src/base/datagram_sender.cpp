/*
 * Packs UDP datagrams into runs so that many can go to the socket in one call. Stage gives room in
 * the run buffer, Commit records what was written there, and Flush passes the run to Send, which
 * queues what a full socket leaves over. One drain coroutine, guarded by draining_, then empties
 * that queue from the front. No lock protects this state, so calls must not overlap.
 */
#include "base/datagram_sender.h"

#include "base/net.h"

namespace base {

// Shared ownership is required: Send and WaitDrained call shared_from_this, which throws when no
// shared_ptr owns the object.
std::shared_ptr<DatagramSender> DatagramSender::Create(asio::any_io_executor ex, Options opts) {
  return std::make_shared<DatagramSender>(ex, std::move(opts));
}

DatagramSender::DatagramSender(asio::any_io_executor ex, Options opts)
    : ex_(ex), opts_(std::move(opts)), sock_(ex), run_(new uint8_t[kRunBytes]), drained_(ex) {}

// The room is good until the next Stage or Flush. Asked for 1200 bytes each time, writes of 1200,
// 1200 and 700 form one run; the 700 sets runEnded_, so the next Stage first sends those 3100
// bytes.
uint8_t* DatagramSender::Stage(size_t n, const udp::endpoint& to) {
  if (n > kRunBytes) return nullptr;
  // A run holds equal-sized datagrams to one destination; a shorter one ends it.
  if (runCount_ && (runEnded_ || to != runTo_ || n > runSeg_ || runCount_ == kRunDatagrams || runLen_ + n > kRunBytes))
    Flush();
  if (!runCount_) {
    runTo_ = to;
    runSeg_ = n;
  }
  stagedAt_ = runLen_;
  return run_.get() + runLen_;
}

void DatagramSender::Commit(size_t written) {
  runEnded_ = written < runSeg_;
  runLen_ = stagedAt_ + written;
  runCount_++;
}

void DatagramSender::Flush() {
  if (!runCount_) return;
  const size_t len = runLen_, seg = runSeg_;
  // The bytes stay in run_ after this reset; Send copies whatever has to wait.
  runLen_ = runSeg_ = runCount_ = 0;
  runEnded_ = false;
  Send(run_.get(), len, seg, runTo_);
}

void DatagramSender::sent(size_t n) {
  count_.bytesSent += n;
  count_.lastSent = std::chrono::steady_clock::now();
}

// An empty ec means the backlog's bound was passed: the bytes are counted, but neither callback
// runs.
void DatagramSender::lost(size_t n, const udp::endpoint& to, const error_code& ec, bool quiet) {
  count_.bytesLost += n;
  if (ec && opts_.refused) opts_.refused(ec);
  if (!ec || quiet || !opts_.log) return;
  auto addr = to.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());  // as the user wrote it
  std::string line = "failed to send to " + opts_.destinationName +
                     JoinHostPort(addr.to_string(), std::to_string(to.port())) + ": " + Reason(ec);
  if (line == lastError_) return;
  lastError_ = line;
  opts_.log(line);
}

void DatagramSender::Send(const uint8_t* data, size_t len, size_t segment, const udp::endpoint& to, bool quiet) {
  if (closed_ || len == 0) return;
  if (data != run_.get()) Flush();  // what was staged goes first
  error_code ec;
  // Once anything waits the socket is not tried, since a new datagram would overtake the queue.
  size_t n = waiting_.empty() ? sock_.SendBatch(data, len, segment, to, ec) : 0;
  if (n > 0) sent(n);
  if (n == len) {
    lastError_.clear();
    return;
  }
  // Refused rather than full: lost, as on a link that drops it.
  if (waiting_.empty() && !UdpSocket::Full(ec)) return lost(len - n, to, ec, quiet);
  // With a bound of 10000, 9000 waiting and 1500 left over, 10500 is too much and all 1500 are
  // lost.
  if (waitingBytes_ + (len - n) > opts_.maxBacklog) return lost(len - n, to, {}, quiet);
  if (waiting_.empty()) count_.waits++;
  waiting_.push_back({to, segment, std::vector<uint8_t>(data + n, data + len), quiet});
  waitingBytes_ += len - n;
  if (!draining_) {
    draining_ = true;
    Spawn(ex_, drain(shared_from_this()));
  }
}

asio::awaitable<void> DatagramSender::drain(std::shared_ptr<DatagramSender> self) {
  asio::steady_timer pause(ex_);
  while (!waiting_.empty() && !closed_) {
    // w is not used after a co_await, because DropPending may have cleared the queue meanwhile.
    auto& w = waiting_.front();
    error_code ec;
    size_t n = sock_.SendBatch(w.bytes.data(), w.bytes.size(), w.segment, w.to, ec);
    if (n > 0) sent(n);
    waitingBytes_ -= n;
    if (n == w.bytes.size()) {
      waiting_.pop_front();
      continue;
    }
    w.bytes.erase(w.bytes.begin(), w.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec == asio::error::would_block) {
      co_await sock_.Socket().async_wait(udp::socket::wait_write, use_nothrow);
    } else if (ec == asio::error::no_buffer_space) {
      // The interface's queue is full, which no readiness reports: try again soon.
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(use_nothrow);
    } else {
      waitingBytes_ -= w.bytes.size();
      lost(w.bytes.size(), w.to, ec, w.quiet);
      waiting_.pop_front();
    }
  }
  if (closed_) DropPending();
  draining_ = false;
  drained_.Notify();
}

asio::awaitable<void> DatagramSender::WaitDrained() {
  // Keeps the sender alive across the wait; the loop tests again on waking, as more may have been
  // queued.
  auto self = shared_from_this();
  while (!waiting_.empty() && !closed_) co_await drained_.Wait();
}

void DatagramSender::DropPending() {
  runLen_ = runSeg_ = runCount_ = 0;
  runEnded_ = false;
  waiting_.clear();
  waitingBytes_ = 0;
}

void DatagramSender::Close() {
  if (closed_) return;
  closed_ = true;
  opts_.refused = nullptr;  // it may point into the owner
  sock_.Close();
  DropPending();
  drained_.Notify();
}

}  // namespace base
