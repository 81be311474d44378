#pragma once

// The newest formatted log lines of the process, in memory. Logging threads never
// wait for the history: a line is queued, and whichever thread gets the history's
// lock without waiting moves every queued line into it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace quorent::log_buffer {

class LogBuffer {
 public:
  explicit LogBuffer(std::size_t limit) : limit_(limit) {}
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Queues the line, then drains the queue into the history unless another thread
  // is draining it at this moment (that thread, or a later call, moves it).
  void push(std::string line);

  // Diagnostic reads; the program itself never reads the history back.
  struct State {
    std::vector<std::string> history;
    std::uint64_t counter = 0;  // lines moved into the history, dropped ones included
    std::size_t queued = 0;     // lines waiting to be moved
  };
  // Runs `reader` with the history's lock held.
  template <typename Reader>
  void inspect(Reader&& reader) {
    std::lock_guard<std::mutex> lines(lines_mutex_);
    State state{{history_.begin(), history_.end()}, counter_, queued_count()};
    reader(state);
  }

 private:
  std::size_t queued_count();

  // The line channel: unbounded, first in first out; its lock also serialises sends.
  std::mutex channel_mutex_;
  std::deque<std::string> channel_;

  std::mutex lines_mutex_;
  std::deque<std::string> history_;
  const std::size_t limit_;
  std::uint64_t counter_ = 0;
};

// The log sink over a shared buffer. Its records carry the dispatcher's formatted
// line as their message, and the dispatcher has already filtered them.
class BufferLogger : public log::Logger {
 public:
  explicit BufferLogger(std::shared_ptr<LogBuffer> buffer) : buffer_(std::move(buffer)) {}
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& record) override { buffer_->push(std::string(record.message)); }
  void flush() {}

 private:
  std::shared_ptr<LogBuffer> buffer_;
};

}  // namespace quorent::log_buffer
