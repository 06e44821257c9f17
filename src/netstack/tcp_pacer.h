// Internal: the pacing of lwIP's TCP senders, and the other hooks' timers,
// run on the loop that drives lwIP.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace netstack {

void StartPacing(boost::asio::any_io_executor ex);
void StopPacing();

}  // namespace netstack
