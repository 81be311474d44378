/*
 * Names the calling thread for the system, cutting the name to the 15 characters
 * pthread_setname_np accepts.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <string>

namespace quorent::platform {

void set_current_thread_name(std::string_view name) {
  constexpr std::size_t kLinuxThreadNameMax = 15;
  std::string shortened(name.substr(0, kLinuxThreadNameMax));
  pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace quorent::platform
