// The event stream on standard output: one compact JSON object per line.
#pragma once

#include <string>
#include <string_view>

#include "engine/spec.h"

namespace app {

// Writes `json` and a line feed to standard output in one write, under the
// process-wide output lock. A failed write loses the event, nothing more.
void emit(std::string_view json);

std::string FatalEvent(std::string_view msg);
std::string ReadyEvent(int port, std::string_view version);
std::string LogEvent(std::string_view id, std::string_view msg);
std::string StateEvent(const engine::Status& status);

}  // namespace app
