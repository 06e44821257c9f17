// PEM text: the blocks a profile's <ca>, <cert> and <key> hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovpn {

// One PEM block of a text.
struct PemBlock {
  std::string type;      // "CERTIFICATE", "PRIVATE KEY", ...
  bool headers = false;  // the block carries "Name: value" headers
  std::vector<uint8_t> der;
};
// Every well-formed PEM block, in order; anything else is skipped.
std::vector<PemBlock> PemBlocks(std::string_view text);

}  // namespace ovpn
