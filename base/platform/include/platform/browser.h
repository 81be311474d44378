#pragma once

// Opening a web address with the user's default browser.

#include <sys/types.h>

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quorent::platform {

// The text of a launcher that finds no default-browser handler.
inline constexpr std::string_view kNoDefaultBrowser = "failed to get default browser";

// Starts the desktop's URL opener ("xdg-open", looked up on PATH) with the address
// as its one argument, never through a shell, its standard streams on /dev/null.
// Returns the started process at once; the caller reaps it (`reap_child`). Fails
// with `kNoDefaultBrowser` when no opener is on PATH, else the system's text for
// the failure of the start.
tl::expected<pid_t, std::string> open_in_default_browser(const std::string& address);

// Waits for the end of a child this process started, so that no zombie stays.
void reap_child(pid_t pid);

}  // namespace quorent::platform
