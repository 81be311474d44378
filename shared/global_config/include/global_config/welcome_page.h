#pragma once

// The product's welcome page, opened once in the default browser by the process
// that created the configuration of a new installation.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "global_config/global_config.h"

namespace quorent::global_config {

// The https address of the welcome page (its path "/welcome/"), a build setting.
std::string_view welcome_page_base();

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space
// becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view text);

// The base address alone without a client name; with one, the query
// "clientName=<client>&timeStamp=<configuration id>".
std::string welcome_page_address(std::string_view base, const std::optional<std::string>& client,
                                 const GlobalConfig& config);

// Opens an address; a failure carries its text.
using BrowserLauncher = std::function<tl::expected<void, std::string>(const std::string&)>;

// The platform launcher, with a thread that reaps the started opener.
tl::expected<void, std::string> launch_default_browser(const std::string& address);

// Takes the client from the properties every event would receive, opens the
// page, and on failure logs it and reports it from a thread of its own.
void open_welcome_page(const GlobalConfig& config, const BrowserLauncher& launcher = launch_default_browser);

// Publishes "Failed to open browser" {"error", "url"}.
void report_open_browser_failure(std::string address, std::string error);

}  // namespace quorent::global_config
