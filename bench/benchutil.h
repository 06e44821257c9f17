// Helpers shared by the benchmarks.
#pragma once

#include <fstream>
#include <string>

namespace bench {

// Resident set size of this process in KiB (-1 when unknown).
inline long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace bench
