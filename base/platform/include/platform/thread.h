#pragma once

#include <string_view>

namespace quorent::platform {

// Names the calling thread for the OS (debuggers, /proc, top). Linux keeps at most
// 15 bytes of a thread name, so longer names are cut there and only there.
void set_current_thread_name(std::string_view name);

}  // namespace quorent::platform
