/*
 * Keeps the installed logger and the maximum level in atomics, so call sites on any thread read
 * them without a lock. set_logger installs at most once, and dispatch hands each record to that
 * logger unless the same thread is already inside it.
 */
#include "log/log.h"

#include <atomic>

namespace quorent::log {
namespace {

std::atomic<Logger*> installed_logger{nullptr};
std::atomic<std::uint8_t> max_level_value{static_cast<std::uint8_t>(LevelFilter::Off)};
// Per thread, so a nested record on one thread never blocks logging on another.
thread_local bool inside_logger = false;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

bool set_logger(Logger* logger) {
  Logger* expected = nullptr;
  // Fails, and keeps the first logger, once expected no longer finds null there.
  return installed_logger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel);
}

bool logger_installed() { return installed_logger.load(std::memory_order_acquire) != nullptr; }

void set_max_level(LevelFilter filter) {
  max_level_value.store(static_cast<std::uint8_t>(filter), std::memory_order_relaxed);
}

LevelFilter max_level() {
  return static_cast<LevelFilter>(max_level_value.load(std::memory_order_relaxed));
}

void dispatch(const Record& record) {
  Logger* logger = installed_logger.load(std::memory_order_acquire);
  if (logger == nullptr || inside_logger) return;
  if (!logger->enabled(record.level, record.target)) return;
  inside_logger = true;
  // Clears the flag on every exit from dispatch, including when log throws.
  struct Reset {
    ~Reset() { inside_logger = false; }
  } reset;
  logger->log(record);
}

}  // namespace quorent::log
