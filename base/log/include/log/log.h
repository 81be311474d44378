#pragma once

// The process-wide logging facade. Records emitted before a logger is installed
// are dropped; the facade's maximum level starts at Off so that the check is a
// single atomic load on every call site.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorent::log {

// Most severe first; the numeric order is what level filters compare.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

constexpr bool passes(Level level, LevelFilter filter) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

struct Record {
  Level level;
  std::string_view target;
  // Empty means the record names no module.
  std::string_view module_path;
  std::string_view message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
};

// Installs the process's logger. The logger must live until the process ends.
// Returns false (and installs nothing) when a logger is already installed.
bool set_logger(Logger* logger);
bool logger_installed();

void set_max_level(LevelFilter filter);
LevelFilter max_level();

inline bool enabled(Level level) { return passes(level, max_level()); }

// Hands a record to the installed logger, if any. A record logged from inside the
// logger on the same thread (for example by a fatal stop raised while writing a
// line) is dropped instead of re-entering it.
void dispatch(const Record& record);

template <typename... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
  if (!enabled(level)) return;
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  dispatch(Record{level, target, target, message});
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace quorent::log
