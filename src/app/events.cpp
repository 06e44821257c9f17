#include "app/events.h"

#include <cerrno>
#include <mutex>

#include <unistd.h>

#include "base/json_writer.h"

namespace app {

namespace {
std::mutex output_mu;
}

void emit(std::string_view json) {
  std::string line;
  line.reserve(json.size() + 1);
  line.append(json);
  line += '\n';
  std::lock_guard lock(output_mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Keys in ascending byte order, as maps are written.
std::string FatalEvent(std::string_view msg) {
  base::JsonWriter w;
  w.BeginObject().Key("event").String("fatal").Key("msg").String(msg).EndObject();
  return w.take();
}

std::string ReadyEvent(int port, std::string_view version) {
  base::JsonWriter w;
  w.BeginObject().Key("event").String("ready").Key("port").Int(port).Key("version").String(version).EndObject();
  return w.take();
}

std::string LogEvent(std::string_view id, std::string_view msg) {
  base::JsonWriter w;
  w.BeginObject().Key("event").String("log").Key("id").String(id).Key("msg").String(msg).EndObject();
  return w.take();
}

std::string StateEvent(const engine::Status& status) {
  base::JsonWriter w;
  w.BeginObject().Key("event").String("state").Key("status");
  engine::WriteStatus(w, status);
  w.EndObject();
  return w.take();
}

}  // namespace app
