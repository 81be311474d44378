#pragma once

// For a test that needs a process nobody used before it: the loaded-once services
// (the configuration and data folders, the shared configuration, the credentials
// worker), once-per-process warnings and the process-wide registries are whatever
// the tests that ran before left, and a thread the test starts (a watcher, a worker)
// can neither be stopped nor be forked with.

#include <functional>

#include <gtest/gtest.h>

namespace quorent::test_support {

// Runs `body` in a new copy of this test program (started from the program's file, in
// the folder the program started in, with this process's environment less Google
// Test's own variables) that runs the current test alone, once, with Google Test's
// default flags whatever this run was given, and writes no result file of its own.
// The copy runs the test from its start, fixture included, and gets here with nothing
// of the other tests in it; what `body` starts ends with the copy, which ends as soon
// as `body` returns.
//
// The copy's failures, in `body` or on any thread of it, count as the test's own: each
// is sent here as it happens and reported with its file, line and message, so a copy
// that aborts, crashes, leaves with _exit or hangs until the run is stopped still shows
// every failure that came before. An exception out of `body` is a fatal failure. A
// copy that ends before `body` returned fails the test with how it ended and the end
// of what it wrote on its standard output and error (shown otherwise only when the
// test failed). A skip in the copy skips the test. Call it once per test, from the
// test's own thread, with the whole of what needs the fresh process inside.
void in_fresh_process(const std::function<void()>& body);

}  // namespace quorent::test_support

// As TEST_F, for a fixture that itself needs the fresh process (it starts a server, a
// worker or a subscription, or points a loaded-once service somewhere): the fixture is
// made, set up and torn down only in the new copy, around the body, so that this
// process makes nothing at all. As in TEST_F, a fatal failure or a skip in SetUp
// leaves the body out and TearDown still runs; the skip skips the test. Every test of
// the suite must be declared this way.
#define FRESH_PROCESS_TEST_F(fixture, name)                                          \
  class fixture##_##name##_InFreshProcess : public fixture {                         \
   public:                                                                           \
    void run() {                                                                     \
      SetUp();                                                                       \
      if (!HasFatalFailure() && !IsSkipped()) TestBody();                            \
      TearDown();                                                                    \
    }                                                                                \
                                                                                     \
   private:                                                                          \
    void TestBody() override;                                                        \
  };                                                                                 \
  TEST(fixture, name) {                                                              \
    ::quorent::test_support::in_fresh_process([] { fixture##_##name##_InFreshProcess().run(); }); \
  }                                                                                  \
  void fixture##_##name##_InFreshProcess::TestBody()
