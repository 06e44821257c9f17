/*
 * Builds the line that tells of the drops counted so far, then restarts the count and the
 * interval.
 */
#include "base/drop_log.h"

#include <fmt/format.h>

namespace base {

std::string DropLog::Take(Clock::time_point now, std::string_view why) {
  std::string line = since_ == 1 ? fmt::format("dropped {}: {}", what_, why)
                                 : fmt::format("dropped {} {}, the last: {}", since_, whats_, why);
  since_ = 0;
  last_ = now;
  return line;
}

}  // namespace base
