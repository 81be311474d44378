/*
 * Turns errno values and error codes into IoError values, a kind name plus a readable detail, and
 * renders them as "<kind>: <message>", wrapped as "IOError(...)" by HttpApiError.
 */
#include "quorent_http_api/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quorent::quorent_http_api {
namespace {

// Errno values not listed here become "Other", but from_errno still keeps the number and its
// strerror text in the message.
std::string_view errno_kind(int error_number) {
  switch (error_number) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EISDIR: return "IsADirectory";
    case EINVAL: return "InvalidInput";
    case EINTR: return "Interrupted";
    default: return "Other";
  }
}

}  // namespace

IoError IoError::from_errno(int error_number) {
  return IoError{std::string(errno_kind(error_number)),
                 fmt::format("{} (os error {})", std::strerror(error_number), error_number)};
}

IoError IoError::from_error_code(const std::error_code& code) {
  // Codes of both standard categories are read as errno values; other categories keep their own
  // message.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return from_errno(code.value());
  }
  return IoError{"Other", code.message()};
}

IoError IoError::invalid_data(std::string message) { return IoError{"InvalidData", std::move(message)}; }

std::string IoError::describe() const { return kind + ": " + message; }

std::string_view error_text(HttpApiErrorKind kind) {
  switch (kind) {
    case HttpApiErrorKind::IOError: return "IOError";
  }
  // Reached only for a value outside the enumerators.
  return "IOError";
}

std::string HttpApiError::describe() const {
  return fmt::format("{}({})", error_text(kind), io.describe());
}

}  // namespace quorent::quorent_http_api
