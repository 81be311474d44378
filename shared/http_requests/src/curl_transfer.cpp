/*
 * Drives one easy handle to its end on a multi handle it is attached to only for this call,
 * waiting at most kLongestPoll or the time left per round. The outcome is taken from the multi
 * handle's completion message for this handle.
 */
#include "http_requests/curl_transfer.h"

#include <algorithm>

namespace quorent::http_requests {

DrivenTransfer drive_transfer(CURLM* multi, CURL* easy,
                              const std::function<std::optional<std::chrono::milliseconds>()>& time_left,
                              const std::function<void()>& after_step) {
  // A failure to attach, perform or poll is reported as out of memory, with the deadline not
  // passed.
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return {CURLE_OUT_OF_MEMORY, false};
  // Also when `after_step` throws: the handle goes back to its owner unattached.
  struct Remove {
    CURLM* multi;
    CURL* easy;
    ~Remove() { curl_multi_remove_handle(multi, easy); }
  } remove{multi, easy};
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return {CURLE_OUT_OF_MEMORY, false};
    if (running == 0) break;
    if (after_step) after_step();
    const std::optional<std::chrono::milliseconds> left = time_left();
    // Nothing or zero left ends the transfer as a time-out; the Remove guard detaches the handle
    // on this return as on every other.
    if (!left || *left <= std::chrono::milliseconds::zero()) return {CURLE_OPERATION_TIMEDOUT, true};
    const auto wait = std::min(*left, kLongestPoll);
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
      return {CURLE_OUT_OF_MEMORY, false};
    }
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return {message->data.result, false};
  }
  return {CURLE_RECV_ERROR, false};
}

}  // namespace quorent::http_requests
