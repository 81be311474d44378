#pragma once

#include <string>

namespace quorent::panic_handling {

// The calling thread's stack, one frame a line, with demangled symbol names.
std::string capture_backtrace();

}  // namespace quorent::panic_handling
