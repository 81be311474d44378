#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http_requests/http_client.h"

namespace quorent::analytics {

// A value that cannot be written as JSON (text that is not UTF-8, binary data).
struct JsonError {
  std::string message;
  // JsonError { message: "..." }
  std::string debug_string() const;
};

// A text that is not valid base64.
struct Base64Error {
  std::string message;
  std::string debug_string() const;
};

enum class ErrorKind { Serialization, Http, Base64, Msg, ErrorSendingAnalytics, SendParametersNotSet };

// The error of sending one analytics event.
class Error {
 public:
  static Error serialization(JsonError error);
  static Error http(http_requests::Error error);
  static Error base64(Base64Error error);
  static Error msg(std::string text);
  static Error sending_analytics(std::uint16_t status);
  static Error send_parameters_not_set();

  ErrorKind kind() const { return kind_; }
  // The status of `ErrorSendingAnalytics`, else 0.
  std::uint16_t status() const;
  // The transport error of `Http`.
  const http_requests::Error* http_error() const { return kind_ == ErrorKind::Http ? &http_ : nullptr; }

  // "Error(" + the kind's debug form + ", " + the chain state + ")", for example
  // "Error(ErrorSendingAnalytics { status: 500 }, State { next_error: None, backtrace: None })".
  std::string debug_string() const;
  // The kind's debug form alone: "Msg(\"text\")", "SendParametersNotSet", ...
  std::string kind_debug_string() const;
  // "Failed to send analytics with status 500 Internal Server Error", "default send parameters not set", ...
  std::string text() const;

 private:
  explicit Error(ErrorKind kind) : kind_(kind) {}

  ErrorKind kind_;
  // The message of `Serialization`, `Base64` and `Msg`.
  std::string message_;
  // Meaningful for `Http` only.
  http_requests::Error http_{http_requests::ErrorKind::Transport, {}};
  std::uint16_t status_ = 0;
};

// The standard reason phrase of an HTTP status ("Not Found"), or empty for a code
// without one.
std::string_view reason_phrase(std::uint16_t status);

// "503 Service Unavailable", or "599 <unknown status code>".
std::string status_text(std::uint16_t status);

}  // namespace quorent::analytics
