#pragma once

// Process-wide settings a long-running agent makes once at start.

#include <cstdint>
#include <system_error>

#include <tl/expected.hpp>

namespace quorent::platform {

// Opens the null device on each of standard input, output and error that is closed.
// A parent may start the process with them closed; the files it opens later would
// otherwise take their numbers and receive what is written to standard error. Called
// first, before any other thread or file is opened. A stream that cannot be opened is
// left closed.
void open_closed_standard_streams();

// A write to a pipe or socket whose reader is gone then fails with an error
// (broken_pipe) instead of ending the process by signal.
void ignore_broken_pipe_signal();

// Raises the soft limit of open descriptors to the hard limit. Returns the new soft
// limit.
tl::expected<std::uint64_t, std::error_code> raise_open_file_limit();

}  // namespace quorent::platform
