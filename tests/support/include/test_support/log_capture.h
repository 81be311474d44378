#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"

namespace quorent::test_support {

// Keeps the log records of the running test for assertions. Installed once per
// process (the facade takes one logger), with every level enabled. Emptied by
// clear() alone: as each test starts, so that what one test logged never counts
// in the next, whatever their order; and by a test that looks only from a point on
// (between the cases of a table, after a set-up that logs, in a forked child,
// which starts with what its parent had logged).
class LogCapture : public log::Logger {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };

  static LogCapture& install() {
    static auto* capture = [] {
      auto* created = new LogCapture;
      log::set_logger(created);
      log::set_max_level(log::LevelFilter::Trace);
      ::testing::UnitTest::GetInstance()->listeners().Append(new ClearedAtTestStart(*created));
      return created;
    }();
    return *capture;
  }

  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Line{record.level, std::string(record.target), std::string(record.message)});
  }

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<Line> lines_of(std::string_view target) const {
    std::vector<Line> found;
    for (Line& line : lines()) {
      if (line.target == target) found.push_back(std::move(line));
    }
    return found;
  }
  // The messages logged under `target`, oldest first.
  std::vector<std::string> messages_of(std::string_view target) const {
    std::vector<std::string> found;
    for (Line& line : lines_of(target)) found.push_back(std::move(line.message));
    return found;
  }
  bool contains(log::Level level, std::string_view target, std::string_view message) const {
    for (const Line& line : lines()) {
      if (line.level == level && line.target == target && line.message == message) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  class ClearedAtTestStart : public ::testing::EmptyTestEventListener {
   public:
    explicit ClearedAtTestStart(LogCapture& capture) : capture_(capture) {}
    void OnTestStart(const ::testing::TestInfo&) override { capture_.clear(); }

   private:
    LogCapture& capture_;
  };

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace quorent::test_support
