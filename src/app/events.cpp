#include "app/events.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "base/json_writer.h"

namespace app {

namespace {

// Events wait here for a writer thread of their own: a parent that stops
// reading fills the pipe, and a blocking write would stall whoever emits
// (the event loop, with every proxy and the API). Beyond this much waiting
// the oldest events are lost, as a failed write loses one: a parent that
// reads again gets the latest states.
constexpr size_t kMaxQueued = 1 << 20;

struct Output {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> lines;
  size_t queued = 0;  // bytes not yet written, the line being written included

  void Run() {
    std::unique_lock lock(mu);
    while (true) {
      changed.wait(lock, [this] { return !lines.empty(); });
      std::string line = std::move(lines.front());
      lines.pop_front();
      lock.unlock();
      Write(line);
      lock.lock();
      queued -= line.size();
      changed.notify_all();
    }
  }

  static void Write(const std::string& line) {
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
};

// Never destroyed: the writer may still be blocked in a write at exit.
Output& TheOutput() {
  static Output* out = [] {
    auto* o = new Output;
    std::thread([o] { o->Run(); }).detach();
    return o;
  }();
  return *out;
}

}  // namespace

void emit(std::string_view json) {
  std::string line;
  line.reserve(json.size() + 1);
  line.append(json);
  line += '\n';
  Output& out = TheOutput();
  std::lock_guard lock(out.mu);
  while (!out.lines.empty() && out.queued + line.size() > kMaxQueued) {
    out.queued -= out.lines.front().size();
    out.lines.pop_front();
  }
  out.queued += line.size();
  out.lines.push_back(std::move(line));
  out.changed.notify_all();
}

bool FlushEvents(std::chrono::milliseconds limit) {
  Output& out = TheOutput();
  std::unique_lock lock(out.mu);
  return out.changed.wait_for(lock, limit, [&out] { return out.queued == 0; });
}

// Keys in ascending byte order, as maps are written.
std::string FatalEvent(std::string_view msg) {
  base::JsonWriter w;
  w.BeginObject().Key("event").String("fatal").Key("msg").String(msg).EndObject();
  return w.Take();
}

std::string ReadyEvent(int port, std::string_view version) {
  base::JsonWriter w;
  w.BeginObject().Key("event").String("ready").Key("port").Int(port).Key("version").String(version).EndObject();
  return w.Take();
}

std::string LogEvent(std::string_view id, std::string_view msg) {
  base::JsonWriter w;
  w.BeginObject().Key("event").String("log").Key("id").String(id).Key("msg").String(msg).EndObject();
  return w.Take();
}

std::string StateEvent(const engine::Status& status) {
  base::JsonWriter w;
  w.BeginObject().Key("event").String("state").Key("status");
  engine::WriteStatus(w, status);
  w.EndObject();
  return w.Take();
}

}  // namespace app
