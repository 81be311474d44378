#include "application/thread.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>

#include "application/application.h"
#include "application/fatal_stop.h"
#include "platform/thread.h"
#include "thread_state.h"

namespace quorent::application {
namespace detail {
namespace {
thread_local std::optional<std::string> diagnostic_name;
}  // namespace

std::string thread_name() { return diagnostic_name.value_or("<unnamed>"); }
void set_thread_name(std::string name) { diagnostic_name = std::move(name); }
void mark_main_thread() { diagnostic_name = "main"; }

}  // namespace detail

namespace {

// Runs a body so that a fatal stop ends it quietly (the hook already reported it)
// and any other escaping exception is reported as a stop before ending it.
// Returns true when the body finished normally.
bool run_guarded(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const FatalStop&) {
    return false;
  } catch (const std::exception& e) {
    std::string text = e.what();
    report_fatal_stop(FatalStopInfo{text, false, std::source_location::current()});
    return false;
  }
}

}  // namespace

std::thread spawn_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      // An empty name leaves the thread unnamed, as the OS shows it by default.
      if (!name.empty()) {
        platform::set_current_thread_name(name);
        detail::set_thread_name(std::move(name));
      }
      run_guarded(body);
    });
  } catch (const std::system_error& e) {
    fatal_stop_composed(std::string("failed to spawn thread: ") + e.what());
  }
}

void run_main(const std::function<int()>& body) {
  detail::mark_main_thread();
  int code = 101;
  run_guarded([&] { code = body(); });
  end_process(code);
}

}  // namespace quorent::application
