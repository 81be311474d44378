#pragma once

// The process-wide slot that tells the sender where to post and with which
// identity token.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "analytics/error.h"

namespace quorent::analytics {

struct SendParameters {
  // Base address of the analytics endpoint.
  std::string url;
  // Account key of the endpoint; the sender does not read it.
  std::optional<std::string> key;
  // Identity token of the signed-in user; none when nobody is signed in.
  std::optional<std::string> jwt;
};

// Whether `value` can stand in a header value: no byte below 0x20 but tab, and no
// 0x7F, which would end the header early. The identity token goes out as one
// ("authorization"), so the sign-in flow refuses any token that fails this where it
// enters, and the sender refuses to send one.
bool is_header_value(std::string_view value);

// Called on the send-loop thread for every event, with the slot's read lock held;
// it may block.
using SendParamsProvider = std::function<SendParameters()>;

// Replaces the installed provider (waits for a call of the old one to finish).
void set_send_params_provider(SendParamsProvider provider);

// The provider's answer, or `SendParametersNotSet` when none is installed.
tl::expected<SendParameters, Error> get_send_params();

// The provider to install until the user's credentials are available: the given
// base address, no key and no identity token.
SendParamsProvider send_params_provider(std::string url);

// The base address used when the command line names none: scheme and host only.
std::string_view default_notify_url();

// The account key used when the configuration names none.
std::string_view builtin_analytics_key();

}  // namespace quorent::analytics
