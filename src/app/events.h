// The event stream on standard output: one compact JSON object per line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "engine/spec.h"

namespace app {

// Queues `json` and a line feed for standard output, where a writer thread
// of its own writes the lines in order. A failed write loses the event; past
// 1 MiB waiting (a parent that stopped reading), the oldest give way. The
// caller never waits for the pipe.
void emit(std::string_view json);

// Waits until every queued event is written, at most `limit`; whether all were.
bool FlushEvents(std::chrono::milliseconds limit);

std::string FatalEvent(std::string_view msg);
std::string ReadyEvent(int port, std::string_view version);
std::string LogEvent(std::string_view id, std::string_view msg);
std::string StateEvent(const engine::Status& status);

}  // namespace app
