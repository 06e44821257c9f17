// The one log callback: it receives finished lines about one tunnel or
// proxy, without a trailing line feed.
#pragma once

#include <functional>
#include <string>

namespace base {

using LogFunc = std::function<void(const std::string& line)>;

}  // namespace base
