/*
 * Joins packet devices in memory and supplies the echo traffic tests send across them. Carry
 * handles one direction: it reads batches and either writes each packet straight through or, when
 * the wire has delay, reordering or a rate, parks it in a map ordered by delivery time, which a
 * second coroutine empties. Both halves share the map, the wake event and the done signal by
 * shared pointer, because the spawned half may still be running when the reader returns.
 */
#include "netpipe.h"

#include "socks5/server.h"

namespace testutil {

asio::awaitable<void> Carry(std::shared_ptr<netstack::PacketDevice> from, std::shared_ptr<netstack::PacketDevice> to,
                            Wire wire) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // The seed is fixed, so the same packet sequence meets the same losses on each run.
  std::mt19937 gen(42);
  std::uniform_real_distribution<double> coin(0, 1);
  // Packets in flight, by delivery time.
  auto inflight = std::make_shared<std::multimap<base::Clock::time_point, netstack::Packet>>();
  auto wake = std::make_shared<base::Event>(ex);
  auto done = base::Signal::Create(ex);
  const bool timed = wire.delay.count() > 0 || wire.reorder > 0 || wire.rate > 0;
  // The bottleneck: when the link finishes sending what it already holds.
  base::Clock::time_point linkFree{};
  if (timed) {
    // State comes in as parameters, which the coroutine frame keeps; captures would die with the
    // temporary lambda once this statement ends.
    base::Spawn(ex, [](auto inflight, auto wake, auto done, std::shared_ptr<netstack::PacketDevice> to,
                       std::shared_ptr<base::Clock::duration> late) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!done->Fired()) {
        auto now = base::Clock::now();
        while (!inflight->empty() && inflight->begin()->first <= now && !to->Closed()) {
          if (late) *late = std::max(*late, now - inflight->begin()->first);
          to->Write(inflight->begin()->second.data(), inflight->begin()->second.size());
          inflight->erase(inflight->begin());
        }
        if (inflight->empty()) {
          co_await (wake->Wait() || done->Wait());
        } else {
          t.expires_at(inflight->begin()->first);
          // The wake matters here too: a packet behind one held back by reordering can be due
          // before the time the timer is set for.
          co_await (t.async_wait(base::use_nothrow) || wake->Wait() || done->Wait());
        }
      }
    }(inflight, wake, done, to, wire.late));
  }
  std::vector<netstack::Packet> batch;
  while (true) {
    batch.clear();
    auto r = co_await from->Read(batch, 64);
    if (!r || to->Closed()) break;
    for (auto& p : batch) {
      if (wire.tap) wire.tap(p);
      if (wire.drop && wire.drop(p)) continue;
      if (wire.loss > 0 && coin(gen) < wire.loss) continue;
      if (!timed) {
        to->Write(p.data(), p.size());
        continue;
      }
      auto now = base::Clock::now();
      auto at = now + wire.delay;
      if (wire.rate > 0) {
        // An idle link earns no credit for time already past.
        if (linkFree < now) linkFree = now;
        // Bytes still queued ahead of this packet.
        const double queued = std::chrono::duration<double>(linkFree - now).count() * wire.rate;
        // At 1,000,000 bytes/s with the link busy for 5 ms more, 5000 bytes are queued; a
        // 1500-byte packet makes 6500, so a 6000-byte queue drops it and linkFree stays put.
        if (queued + p.size() > wire.queue) {
          if (wire.dropped) ++*wire.dropped;
          continue;
        }
        linkFree += std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(p.size() / wire.rate));
        at = linkFree + wire.delay;
      }
      if (wire.reorder > 0 && coin(gen) < wire.reorder) at += std::chrono::milliseconds(3);
      inflight->emplace(at, std::move(p));
      wake->Notify();
    }
  }
  // Ends the delivery coroutine; packets still in flight are discarded.
  done->Fire();
}

asio::awaitable<void> EchoAccept(std::shared_ptr<netstack::TcpListener> l) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    base::Spawn(ex, [](base::StreamPtr s) -> asio::awaitable<void> { co_await socks5::Copy(*s, *s); }(*c));
  }
}

// Writing and reading run together: data larger than the buffers on the way would otherwise stall,
// with the echo unable to drain. An early end gives a short result.
asio::awaitable<std::string> EchoRoundTrip(base::Stream& s, const std::string& data) {
  using namespace asio::experimental::awaitable_operators;
  std::string back;
  auto writer = [](base::Stream& s, const std::string& data) -> asio::awaitable<void> {
    co_await s.WriteAll(asio::buffer(data));
  };
  auto reader = [](base::Stream& s, std::string& back, size_t want) -> asio::awaitable<void> {
    std::vector<char> buf(65536);
    while (back.size() < want) {
      auto [ec, n] = co_await s.ReadSome(asio::buffer(buf));
      back.append(buf.data(), n);
      if (ec) co_return;
    }
  };
  co_await (writer(s, data) && reader(s, back, data.size()));
  co_return back;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace testutil
