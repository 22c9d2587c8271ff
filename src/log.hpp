// A minimal logging facade: records carry a level, a target and a text. A
// host may install one sink; without a sink every record is dropped.
#pragma once

#include <functional>
#include <string_view>

namespace logging {

enum class Level { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
const char* level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view text;
};

using Sink = std::function<void(const Record&)>;

// Installs `sink` in place of the previous one; an empty function removes it.
// Returns the sink that was installed before.
Sink set_sink(Sink sink);

// Whether a sink is installed.
bool has_sink();

// Hands the record to the installed sink, if any. Safe to call from any
// thread; the sink runs on the calling thread, outside the facade's lock.
void emit(Level level, std::string_view target, std::string_view text);

}  // namespace logging
