/*
 * Runs one test because the facade accepts a single logger per process. It checks that records
 * before installation are dropped, that a second installation is refused, that the logger's Debug
 * filter and the facade's level each drop records, and that a record logged from inside the logger
 * is not re-entered.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/process_state.h"

namespace quorent::log {
namespace {

// One logger per test binary: the facade accepts a single installation per process.
class RecordingLogger : public Logger {
 public:
  bool enabled(Level level, std::string_view) const override { return passes(level, LevelFilter::Debug); }
  void log(const Record& record) override {
    lines.push_back(std::string(level_name(record.level)) + " " + std::string(record.target) + " " +
                    std::string(record.message));
    // The nested info is dropped by dispatch, so only "WARN t reenter" appears.
    if (record.message == "reenter") info("t", "nested");
  }
  std::vector<std::string> lines;
};

RecordingLogger& logger() {
  // Never deleted, so the installed pointer stays valid until the process ends.
  static auto* instance = new RecordingLogger;
  return *instance;
}

TEST(LogFacade, DropsRecordsBeforeInstallationAndRefusesSecondLogger) {
  info("t", "before {}", 1);
  EXPECT_FALSE(logger_installed());
  ASSERT_TRUE(set_logger(&logger()));
  EXPECT_FALSE(set_logger(&logger()));
  test_support::ScopedLogLevel level(LevelFilter::Trace);

  info("t", "after {}", 2);
  trace("t", "filtered by the logger");
  warn("t", "reenter");
  set_max_level(LevelFilter::Error);
  warn("t", "filtered by the facade");
  set_max_level(LevelFilter::Trace);

  EXPECT_EQ(logger().lines, (std::vector<std::string>{"INFO t after 2", "WARN t reenter"}));
}

}  // namespace
}  // namespace quorent::log
