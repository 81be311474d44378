#pragma once

#include <string>

namespace quorent::application::detail {

// The diagnostic name of the calling thread.
std::string thread_name();
void set_thread_name(std::string name);
void mark_main_thread();

}  // namespace quorent::application::detail
