#include "test_support/fresh_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace quorent::test_support {
namespace {

// In the copy: the failures of `body`, on standard error (which the test shows when
// the copy fails), and the copy's end with 0 only when there was none.
[[noreturn]] void run_and_end(const std::function<void()>& body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    body();
  }
  bool failed = false;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& result = results.GetTestPartResult(i);
    // A skip cannot reach the test from here: the test decides it before.
    if (result.skipped()) std::fprintf(stderr, "a skip inside a fresh process counts as a failure\n");
    if (result.passed()) continue;
    failed = true;
    std::fprintf(stderr, "%s:%d: %s\n", result.file_name() != nullptr ? result.file_name() : "?",
                 result.line_number(), result.message());
  }
  std::fflush(nullptr);
  ::_exit(failed ? 1 : 0);
}

}  // namespace

void in_fresh_process(const std::function<void()>& body) {
  // A forked copy would keep what the other tests left; only a new program has none.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_and_end(body), ::testing::ExitedWithCode(0), "") << "the test's body failed in its own process";
}

}  // namespace quorent::test_support
