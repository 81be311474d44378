#pragma once

// The compact JSON form of analytics requests: no white space, members in map
// order, floats in their shortest round-trip form (plain from 1e-5 up to below
// 1e16, else with an exponent), non-finite floats as null, and only the quote,
// the backslash and control characters escaped.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "analytics/error.h"
#include "analytics_event/analytics_event.h"

namespace quorent::analytics {

// Appends the value; fails on text that is not UTF-8 and on binary values, leaving
// `out` partly written.
tl::expected<void, JsonError> append_json(std::string& out, const analytics_event::JsonMap& value);

tl::expected<std::string, JsonError> to_compact_json(const analytics_event::JsonMap& value);

// {"<first_key>":<first_value>, then every member of `members` in order} in one pass;
// a member under `first_key` is written again. `members` is an object or null.
tl::expected<std::string, JsonError> to_compact_object(std::string_view first_key, std::string_view first_value,
                                                       const analytics_event::JsonMap& members);

// The shortest text that reads back as the same double, as described above.
void append_json_float(std::string& out, double value);

}  // namespace quorent::analytics
