#pragma once

// For a test that needs a process nobody used before it: the loaded-once services
// (the configuration and data folders, the shared configuration, the credentials
// worker), once-per-process warnings and the process-wide registries are whatever
// the tests that ran before left, and a thread the test starts (a watcher, a worker)
// can neither be stopped nor be forked with.

#include <functional>

namespace quorent::test_support {

// Runs `body` in a new copy of this test program started for the current test alone
// (a "threadsafe" death test). The copy runs the test from its start, fixture
// included, and gets here with nothing of the other tests in it; what `body` starts
// ends with the copy. The expectations inside `body` count as the test's own: each
// failure is shown with its message and the test fails. Call it once per test, with
// the whole of what needs the fresh process inside.
void in_fresh_process(const std::function<void()>& body);

}  // namespace quorent::test_support
