// A rate-limited log line about dropped packets. Anyone who can send from
// a server's address can send garbage: one line per packet would flood the
// event stream, which the parent reads, so drops are counted and told at
// most once per interval, with the reason of the last one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class DropLog {
 public:
  using Clock = std::chrono::steady_clock;
  // `what` names one dropped item ("data packet"); the plural adds an "s".
  explicit DropLog(std::string what, Clock::duration interval = std::chrono::seconds(10))
      : what_(std::move(what)), whats_(what_ + "s"), interval_(interval) {}
  // For a name whose plural is not the singular and an "s".
  DropLog(std::string what, std::string plural, Clock::duration interval = std::chrono::seconds(10))
      : what_(std::move(what)), whats_(std::move(plural)), interval_(interval) {}

  void Count() { since_++; }
  // Drops not yet told.
  uint64_t Pending() const { return since_; }
  // Whether a line is due: drops wait, and the last line is old enough.
  bool Due(Clock::time_point now) const { return since_ > 0 && (!last_ || now - *last_ >= interval_); }
  // The line, given the last drop's reason; starts a new count.
  std::string Take(Clock::time_point now, std::string_view why);

 private:
  std::string what_, whats_;
  Clock::duration interval_;
  uint64_t since_ = 0;
  std::optional<Clock::time_point> last_;
};

}  // namespace base
