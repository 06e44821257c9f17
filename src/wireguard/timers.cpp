// The protocol's timers: handshake retries, keepalives, rekeying on silence
// and forgetting old keys.
#include <random>

#include "wireguard/device.h"

namespace wireguard {

using SteadyClock = std::chrono::steady_clock;

asio::awaitable<void> Device::timers(std::weak_ptr<Device> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  asio::steady_timer t(ex_);
  std::mt19937 gen{std::random_device{}()};
  while (!closed_) {
    t.expires_after(timing_.tick);
    co_await t.async_wait(base::use_nothrow);
    if (closed_) break;
    auto now = this->now();
    for (auto& pp : peers_) {
      Peer& p = *pp;
      // Retry an unanswered handshake every REKEY_TIMEOUT (with jitter),
      // giving up after REKEY_ATTEMPT_TIME.
      if (p.wantHandshake && p.pending) {
        auto jitter = std::chrono::milliseconds(gen() % 334);
        if (now - p.attemptsSince >= timing_.rekeyAttemptTime) {
          pendingByIndex_.erase(p.pending->localIndex);
          p.pending->Wipe();
          p.pending.reset();
          p.wantHandshake = false;
          p.staged.clear();
        } else if (now - p.lastInitiation >= timing_.rekeyTimeout + jitter) {
          initiate(p);
        }
      }
      auto kp = p.current;
      bool live = kp && now - kp->created < timing_.rejectAfterTime;
      // Both clocks run from the first packet left unanswered, not the last,
      // so a steady one-way stream cannot keep postponing them.
      // Passive keepalive: we received data but sent nothing back for a while.
      if (live && p.keepaliveOwedSince != SteadyClock::time_point{} &&
          now - p.keepaliveOwedSince >= timing_.keepaliveTimeout) {
        sendToPeer(p, nullptr);
        p.keepaliveOwedSince = {};
      }
      // Sent data but heard nothing: the session may be dead (say the peer
      // restarted and forgot it), handshake again.
      if (p.unansweredSince != SteadyClock::time_point{} &&
          now - p.unansweredSince >= timing_.keepaliveTimeout + timing_.rekeyTimeout && !p.wantHandshake) {
        p.unansweredSince = {};
        initiate(p);
      }
      // Persistent keepalive.
      if (p.keepalive > 0 && p.endpoint && now - p.lastSent >= std::chrono::seconds(p.keepalive))
        sendToPeer(p, nullptr);
      // Forget keys past their end.
      if (kp && now - kp->created >= timing_.rejectAfterTime * 3) {
        byIndex_.erase(kp->keys.localIndex);
        p.current.reset();
      }
    }
  }
}

}  // namespace wireguard
