#include "log.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace logging {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const Sink> installed;  // guarded by sink_mutex

std::shared_ptr<const Sink> current() {
  std::lock_guard<std::mutex> lock(sink_mutex);
  return installed;
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "UNKNOWN";
}

Sink set_sink(Sink sink) {
  std::shared_ptr<const Sink> next;
  if (sink) next = std::make_shared<const Sink>(std::move(sink));
  std::shared_ptr<const Sink> previous;
  {
    std::lock_guard<std::mutex> lock(sink_mutex);
    previous = std::exchange(installed, std::move(next));
  }
  return previous ? *previous : Sink();
}

bool has_sink() { return current() != nullptr; }

void emit(Level level, std::string_view target, std::string_view text) {
  // The sink is called on a shared copy, so a sink may itself replace the
  // installed sink or log without deadlocking.
  std::shared_ptr<const Sink> sink = current();
  if (sink) (*sink)(Record{level, target, text});
}

}  // namespace logging
