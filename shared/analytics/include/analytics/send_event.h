#pragma once

// Turning one analytics event into one POST to the analytics endpoint.

#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "analytics/error.h"
#include "analytics_event/analytics_event.h"
#include "http_requests/http_client.h"

namespace quorent::analytics {

using analytics_event::AnalyticsEvent;
using analytics_event::JsonMap;

struct CollectedProperties {
  JsonMap properties = JsonMap::object();
  JsonMap obfuscated_properties = JsonMap::object();
};

// The global properties overlaid with what every registered observer that accepts
// `kind` adds (all of them for "wildcard"), in registration order; and what their
// obfuscated-property providers add.
CollectedProperties collect_properties(std::string_view kind, const JsonMap& context);

// Merges the collected properties into the event: its own properties win and keep
// the place a global or observer property had; an observer's obfuscated property
// wins over the event's. With obfuscated properties, "extra_info" is set to their
// scrambled form.
void enrich_event(AnalyticsEvent& event);

// XOR of each byte with the key byte at the same position modulo the key's length,
// in padded standard base64.
std::string scramble(std::string_view text, std::string_view key);

// The key that "extra_info" is scrambled with.
std::string_view obfuscation_key();

// {"kind":<kind>, then every property in order}; a property named "kind" is
// written again after the first.
tl::expected<std::string, Error> event_body(std::string_view kind, const JsonMap& properties);

// Enriches the event in place and posts it once to <url>/notify/v1 (one trailing
// "/" of the url dropped). Any 2xx answer is success. The two steps apart follow.
tl::expected<void, Error> send_event(AnalyticsEvent& event,
                                     http_requests::HttpClient& client = http_requests::shared_http_client());

// Enriches the event in place and returns its body.
tl::expected<std::string, Error> prepare_event(AnalyticsEvent& event);

// Posts an enriched event's body once, with the send parameters of this moment.
// `while_waiting` runs once on this thread while the answer is awaited.
tl::expected<void, Error> post_event(const AnalyticsEvent& event, std::string body, http_requests::HttpClient& client,
                                     const std::function<void()>& while_waiting = {});

}  // namespace quorent::analytics
