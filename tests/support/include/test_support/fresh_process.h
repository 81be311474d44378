#pragma once

// For a test that needs a process nobody used before it: the loaded-once services
// (the configuration and data folders, the shared configuration, the credentials
// worker), once-per-process warnings and the process-wide registries are whatever
// the tests that ran before left, and a thread the test starts (a watcher, a worker)
// can neither be stopped nor be forked with.

#include <functional>

#include <gtest/gtest.h>

namespace quorent::test_support {

// Runs `body` in a new copy of this test program started for the current test alone
// (a "threadsafe" death test). The copy runs the test from its start, fixture
// included, and gets here with nothing of the other tests in it; what `body` starts
// ends with the copy. The expectations inside `body` count as the test's own: each
// failure is shown with its message and the test fails. Call it once per test, with
// the whole of what needs the fresh process inside.
void in_fresh_process(const std::function<void()>& body);

}  // namespace quorent::test_support

// As TEST_F, for a fixture that itself needs the fresh process (it starts a server, a
// worker or a subscription, or points a loaded-once service somewhere): the fixture is
// made, set up and torn down only in the new copy, around the body, so that this
// process makes nothing at all. Every test of the suite must be declared this way.
#define FRESH_PROCESS_TEST_F(fixture, name)                                          \
  class fixture##_##name##_InFreshProcess : public fixture {                         \
   public:                                                                           \
    void run() {                                                                     \
      SetUp();                                                                       \
      TestBody();                                                                    \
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
