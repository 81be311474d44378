#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace quorent::quorent_http_api {

// The I/O side of a failure: a kind name as diagnostics show it ("NotFound",
// "PermissionDenied", "InvalidData", ...) and a human-readable detail.
struct IoError {
  std::string kind;
  std::string message;

  static IoError from_errno(int error_number);
  static IoError from_error_code(const std::error_code& code);
  static IoError invalid_data(std::string message);
  // "<kind>: <message>"
  std::string describe() const;
};

enum class HttpApiErrorKind {
  // A file the settings name could not be read or holds malformed data.
  IOError,
};

std::string_view error_text(HttpApiErrorKind kind);

struct HttpApiError {
  HttpApiErrorKind kind;
  IoError io;

  // The diagnostic rendering: the kind name with the I/O details,
  // e.g. "IOError(NotFound: No such file or directory (os error 2))".
  std::string describe() const;
};

}  // namespace quorent::quorent_http_api
