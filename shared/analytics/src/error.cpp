/*
 * Builds and renders the analytics error type. Each factory records its kind and only the field
 * that kind uses: message text, the HTTP error or a status code. `debug_string` gives a structured
 * form of the kind and its fields followed by a fixed chain state, while `text` gives a plain
 * message. Status codes appear with their standard reason phrase through `status_text`, or a
 * placeholder when the code has none.
 */
#include "analytics/error.h"

#include <fmt/format.h>

#include "json/text_forms.h"

namespace quorent::analytics {
namespace {

// Errors are made where they are found and carry no cause or backtrace.
constexpr std::string_view kChainState = "State { next_error: None, backtrace: None }";

// Names the HTTP error kind for the debug form; a value outside the listed kinds falls back to
// "Transport".
std::string_view http_kind_name(http_requests::ErrorKind kind) {
  switch (kind) {
    case http_requests::ErrorKind::InvalidRequest: return "InvalidRequest";
    case http_requests::ErrorKind::Connect: return "Connect";
    case http_requests::ErrorKind::Tls: return "Tls";
    case http_requests::ErrorKind::Timeout: return "Timeout";
    case http_requests::ErrorKind::TooManyRedirects: return "TooManyRedirects";
    case http_requests::ErrorKind::Transport: return "Transport";
    case http_requests::ErrorKind::Build: return "Build";
    case http_requests::ErrorKind::AnswerTooLarge: return "AnswerTooLarge";
  }
  return "Transport";
}

}  // namespace

std::string JsonError::debug_string() const { return "JsonError { message: " + json::quoted_debug(message) + " }"; }

std::string Base64Error::debug_string() const { return "Base64Error { message: " + json::quoted_debug(message) + " }"; }

// Only the message survives; `kind_debug_string` rebuilds a `JsonError` from it for the debug
// form.
Error Error::serialization(JsonError error) {
  Error made(ErrorKind::Serialization);
  made.message_ = std::move(error.message);
  return made;
}
Error Error::http(http_requests::Error error) {
  Error made(ErrorKind::Http);
  made.http_ = std::move(error);
  return made;
}
Error Error::base64(Base64Error error) {
  Error made(ErrorKind::Base64);
  made.message_ = std::move(error.message);
  return made;
}
Error Error::msg(std::string text) {
  Error made(ErrorKind::Msg);
  made.message_ = std::move(text);
  return made;
}
// Only the status is stored; it feeds both `text` and the debug form.
Error Error::sending_analytics(std::uint16_t status) {
  Error made(ErrorKind::ErrorSendingAnalytics);
  made.status_ = status;
  return made;
}
Error Error::send_parameters_not_set() { return Error(ErrorKind::SendParametersNotSet); }

std::uint16_t Error::status() const { return status_; }

std::string Error::kind_debug_string() const {
  switch (kind_) {
    // The `{{` and `}}` in the format strings below are literal braces.
    case ErrorKind::Serialization: return "Serialization(" + JsonError{message_}.debug_string() + ")";
    case ErrorKind::Http:
      return fmt::format("Http(Error {{ kind: {}, detail: {} }})", http_kind_name(http_.kind), json::quoted_debug(http_.detail));
    case ErrorKind::Base64: return "Base64(" + Base64Error{message_}.debug_string() + ")";
    case ErrorKind::Msg: return "Msg(" + json::quoted_debug(message_) + ")";
    // A 503 gives "ErrorSendingAnalytics { status: 503 }".
    case ErrorKind::ErrorSendingAnalytics: return fmt::format("ErrorSendingAnalytics {{ status: {} }}", status_);
    case ErrorKind::SendParametersNotSet: return "SendParametersNotSet";
  }
  return "SendParametersNotSet";
}

// For a 503 this gives "Error(ErrorSendingAnalytics { status: 503 }, State { next_error: None,
// backtrace: None })".
std::string Error::debug_string() const { return fmt::format("Error({}, {})", kind_debug_string(), kChainState); }

std::string Error::text() const {
  switch (kind_) {
    case ErrorKind::Serialization:
    case ErrorKind::Base64:
    case ErrorKind::Msg: return message_;
    case ErrorKind::Http: return http_.text();
    // A 503 reads "Failed to send analytics with status 503 Service Unavailable".
    case ErrorKind::ErrorSendingAnalytics: return "Failed to send analytics with status " + status_text(status_);
    case ErrorKind::SendParametersNotSet: return "default send parameters not set";
  }
  return {};
}

// Any code not listed gives an empty view, which `status_text` replaces.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(std::uint16_t status) {
  const std::string_view phrase = reason_phrase(status);
  // A code without a phrase, such as 299, gives "299 <unknown status code>".
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

}  // namespace quorent::analytics
