#pragma once

// One transfer driven on a multi handle of its own, for the clients that need a
// deadline kept to the millisecond. Users link libcurl themselves.

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <optional>

namespace quorent::http_requests {

// The longest single wait for socket activity: libcurl shortens it to its own next
// time-out, the transfer's deadline to the time left.
inline constexpr std::chrono::milliseconds kLongestPoll{1000};

struct DrivenTransfer {
  CURLcode code;
  // The transfer was ended because `time_left` answered that its deadline had passed.
  bool deadline_passed;
};

// Runs `easy` to its end as curl_easy_perform would, added to `multi` for the time of
// the call. Before each wait `time_left` gives the time left until the deadline
// (nothing once it has passed, which ends the transfer), so the transfer ends at its
// deadline itself rather than at libcurl's next progress report (about once a
// second). `after_step`, when given, runs on the calling thread after every step of
// the transfer; what it throws ends the transfer and reaches the caller. A transfer
// that ends without an outcome is a receive error, never a success.
DrivenTransfer drive_transfer(CURLM* multi, CURL* easy,
                              const std::function<std::optional<std::chrono::milliseconds>()>& time_left,
                              const std::function<void()>& after_step = {});

}  // namespace quorent::http_requests
