#pragma once

// The product ends the watchdog by creating, touching or deleting "exit_signal" in
// the data directory. Only the entry's existence and last-write time matter.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace quorent::process_setup {

inline constexpr std::string_view kExitSignalFileName = "exit_signal";

using ExitSignalTime = std::chrono::system_clock::time_point;

// The last-write time of the exit-signal entry (a directory counts too); nothing
// when it is absent, unreadable or the data directory is unknown.
std::optional<ExitSignalTime> exit_signal_mtime();

// Thread body: takes the first reading, then checks once a second and ends the
// process through the application exit with code 101 when the entry appears,
// changes its time or disappears. The exit counts as asked for when the last check
// that found no change began, so the exit's time limits hold from the change itself.
// Never returns otherwise.
[[noreturn]] void watch_exit_signal();

// The loop of `watch_exit_signal` after its first reading, begun at `taken`, for a
// starter that must know the reading was taken before it goes on.
// `after_unchanged_look`, when given, runs on the watcher's thread right after each
// look that found no change.
[[noreturn]] void watch_exit_signal_since(std::optional<ExitSignalTime> initial,
                                          std::chrono::steady_clock::time_point taken,
                                          const std::function<void()>& after_unchanged_look = {});

}  // namespace quorent::process_setup
