/*
 * Exercises LogBuffer through BufferLogger: log_line sends each line as a record's message, and
 * state_of copies the State that inspect builds under the history lock. The first test checks
 * trimming and counting across limits; the second holds that lock while another thread logs, so
 * its line stays queued until a later push drains it.
 */
#include "log_buffer/log_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "application/thread.h"

namespace quorent::log_buffer {
namespace {

using ::testing::ElementsAre;

LogBuffer::State state_of(LogBuffer& buffer) {
  LogBuffer::State copy;
  buffer.inspect([&copy](const LogBuffer::State& state) { copy = state; });
  return copy;
}

void log_line(BufferLogger& logger, const std::string& line) {
  logger.log(log::Record{log::Level::Trace, "any::target", "", line});
}

TEST(LogBuffer, KeepsTheNewestLinesInOrderAndCountsEveryLine) {
  struct Case {
    std::size_t limit;
    int lines;
  };
  // With limit 0 every line is popped right after it is pushed, yet counter still reaches 3, since
  // it counts dropped lines too.
  for (const Case& c : {Case{2000, 2001}, Case{5, 3}, Case{0, 3}}) {
    SCOPED_TRACE(c.limit);
    auto buffer = std::make_shared<LogBuffer>(c.limit);
    BufferLogger buffer_logger(buffer);
    for (int i = 1; i <= c.lines; ++i) log_line(buffer_logger, "line " + std::to_string(i));

    LogBuffer::State state = state_of(*buffer);
    EXPECT_EQ(state.counter, static_cast<std::uint64_t>(c.lines));
    EXPECT_EQ(state.queued, 0u);
    const std::size_t kept = std::min<std::size_t>(c.limit, static_cast<std::size_t>(c.lines));
    ASSERT_EQ(state.history.size(), kept);
    for (std::size_t i = 0; i < kept; ++i) {
      EXPECT_EQ(state.history[i], "line " + std::to_string(c.lines - kept + 1 + i));
    }
  }
}

TEST(LogBuffer, LineLoggedWhileTheHistoryIsBusyWaitsAndGoesFirstLater) {
  auto buffer = std::make_shared<LogBuffer>(10);
  BufferLogger logger(buffer);
  EXPECT_TRUE(logger.enabled(log::Level::Trace, "anything"));
  log_line(logger, "first");

  buffer->inspect([&logger](const LogBuffer::State&) {
    // This thread holds the history; another logging thread must not wait for it.
    application::spawn_thread("other-logger", [&logger] { log_line(logger, "while busy"); }).join();
  });
  LogBuffer::State busy = state_of(*buffer);
  EXPECT_THAT(busy.history, ElementsAre("first"));
  EXPECT_EQ(busy.queued, 1u);

  log_line(logger, "next");
  LogBuffer::State after = state_of(*buffer);
  EXPECT_THAT(after.history, ElementsAre("first", "while busy", "next"));
  EXPECT_EQ(after.counter, 3u);
}

}  // namespace
}  // namespace quorent::log_buffer
