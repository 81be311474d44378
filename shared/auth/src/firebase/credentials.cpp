/*
 * Time arithmetic and text forms for the credential types, plus the factories and text rendering
 * of the auth error types. Token expiry is compared in 128-bit nanoseconds from the refresh time
 * plus expires_in. Adding seconds to a time clamps the result to the DateTime year range. The
 * debug renderings print each field but write a redaction marker in place of identity and refresh
 * token contents.
 */
#include "auth/credentials.h"

#include <algorithm>

#include <fmt/format.h>

#include "json/text_forms.h"

namespace quorent::auth {
namespace {

using Int128 = __int128;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Instants as (seconds since the epoch, nanoseconds) compared in 128 bits; a leap
// second keeps nanos of one second or more and so orders before the next second.
Int128 as_nanos(Int128 seconds, std::uint32_t nanos) { return seconds * kNanosPerSecond + nanos; }

// Renders a present string as Some followed by its quoted form in parentheses, and an absent one
// as None.
std::string optional_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", json::quoted_debug(*value)) : "None";
}

}  // namespace

// The digest in the cache file is computed over this text, so any change to its output changes the
// digests that credentials_digest produces.
std::string credentials_json(const UserCredentials& credentials) { return json::to_compact_text(credentials); }

// The service's message and status are printed in full; only the token types are redacted.
std::string debug_text(const IdTokenErrorResponse& response) {
  return fmt::format("IdTokenErrorResponse {{ error: IdTokenErrorResponseBody {{ code: {}, message: {}, status: {} }} }}",
                     response.error.code, json::quoted_debug(response.error.message),
                     json::quoted_debug(response.error.status));
}

// The lifetime and refresh time are shown, and the token itself is replaced by the redaction
// marker.
std::string debug_text(const IdToken& token) {
  return fmt::format("IdToken {{ expires_in: {}, refresh_time: {}, token: \"{}\" }}", token.expires_in,
                     json::format_date_time(token.refresh_time), json::kRedacted);
}

// Both tokens are redacted. The optional user fields print as Some(...) or None, as in
// optional_debug.
std::string debug_text(const UserCredentials& credentials) {
  const User& user = credentials.user;
  return fmt::format(
      "UserCredentials {{ id_token: {}, refresh_token: \"{}\", user: User {{ localId: {}, email: {}, displayName: {}, "
      "photoUrl: {}, emailVerified: {} }} }}",
      debug_text(credentials.id_token), json::kRedacted, json::quoted_debug(user.localId),
      json::quoted_debug(user.email), optional_debug(user.displayName), optional_debug(user.photoUrl),
      user.emailVerified ? fmt::format("Some({})", *user.emailVerified) : "None");
}

// A token counts as expired only strictly after refresh_time plus expires_in. For example,
// refreshed at 1000 s with a lifetime of 3600, it is still valid at exactly 4600 s and expired one
// nanosecond later. A negative lifetime puts expiry before the refresh time. The 128-bit sums
// cannot overflow for any int64 inputs.
bool is_expired_at(const IdToken& token, const DateTime& now) {
  const Int128 expiry =
      as_nanos(Int128(token.refresh_time.unix_seconds()) + token.expires_in, token.refresh_time.nanos);
  return as_nanos(now.unix_seconds(), now.nanos) > expiry;
}

// Reads the current clock, so results change between calls. is_expired_at takes an explicit time
// for repeatable checks.
bool is_expired(const IdToken& token) { return is_expired_at(token, DateTime::now()); }

// The sum is formed in 128 bits, then clamped to the first second of kMinYear or the last
// nanosecond of kMaxYear. Within range the original nanoseconds are kept. For example, adding 60
// to 10.5 s gives 70.5 s.
DateTime add_seconds_saturating(const DateTime& time, std::int64_t seconds) {
  static const Int128 kMin = Int128(json::days_from_civil(DateTime::kMinYear, 1, 1)) * kSecondsPerDay;
  // 86399 is the last second of the final day.
  static const Int128 kMax = Int128(json::days_from_civil(DateTime::kMaxYear, 12, 31)) * kSecondsPerDay + 86399;
  const Int128 sum = Int128(time.unix_seconds()) + seconds;
  if (sum < kMin) return DateTime::from_unix(static_cast<std::int64_t>(kMin), 0);
  if (sum > kMax) return DateTime::from_unix(static_cast<std::int64_t>(kMax), 999'999'999);
  return DateTime::from_unix(static_cast<std::int64_t>(sum), time.nanos);
}

// ---- errors ----

UserCredentialsCacheError UserCredentialsCacheError::json(std::string description) {
  UserCredentialsCacheError error(Kind::JsonError);
  error.description_ = std::move(description);
  return error;
}

UserCredentialsCacheError UserCredentialsCacheError::fs(mock_fs::FsError fs_error) {
  UserCredentialsCacheError error(Kind::FsError);
  error.fs_ = std::move(fs_error);
  return error;
}

std::string UserCredentialsCacheError::text() const {
  if (kind_ == Kind::JsonError) return fmt::format("JsonError({})", description_);
  // An FsError without a stored file error prints empty parentheses.
  return fmt::format("FsError({})", fs_ ? fs_->diagnostic() : std::string());
}

FirebaseApiError FirebaseApiError::http_client(std::string description) {
  FirebaseApiError error(Kind::HttpClientError);
  error.text_ = std::move(description);
  return error;
}

FirebaseApiError FirebaseApiError::invalid_response_code(std::uint16_t code, std::string body) {
  FirebaseApiError error(Kind::InvalidResponseCodeError);
  error.code_ = code;
  error.text_ = std::move(body);
  return error;
}

std::string FirebaseApiError::text() const {
  switch (kind_) {
    case Kind::HttpClientError: return fmt::format("HttpClientError({})", text_);
    case Kind::InvalidResponseCodeError:
      return fmt::format("InvalidResponseCodeError {{ code: {}, body: {} }}", code_, json::quoted_debug(text_));
    case Kind::RefreshTokenExpiredError: return "RefreshTokenExpiredError";
    case Kind::InvalidRefreshToken: return "InvalidRefreshToken";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "InvalidRefreshToken";
}

AuthError AuthError::mock_fs(mock_fs::FsError fs_error) {
  AuthError error(Kind::MockFs);
  error.fs_ = std::move(fs_error);
  return error;
}

AuthError AuthError::parse_int(ParseIntKind kind) {
  AuthError error(Kind::ParseIntError);
  error.parse_int_ = kind;
  return error;
}

AuthError AuthError::http_client(std::string description) {
  AuthError error(Kind::HttpClientError);
  error.description_ = std::move(description);
  return error;
}

AuthError AuthError::cache(auth::UserCredentialsCacheError cache_error) {
  AuthError error(Kind::UserCredentialsCacheError);
  error.cache_ = std::move(cache_error);
  return error;
}

AuthError AuthError::firebase(auth::FirebaseApiError firebase_error) {
  AuthError error(Kind::FirebaseApiError);
  error.firebase_ = std::move(firebase_error);
  return error;
}

std::string AuthError::text() const {
  switch (kind_) {
    case Kind::MockFs: return fmt::format("MockFs({})", fs_ ? fs_->diagnostic() : std::string());
    case Kind::ParseIntError: {
      // Indexed by the enumerator value, so this table must keep ParseIntKind's order.
      constexpr std::string_view kNames[] = {"Empty", "InvalidDigit", "PosOverflow", "NegOverflow"};
      return fmt::format("ParseIntError(ParseIntError {{ kind: {} }})", kNames[static_cast<int>(parse_int_)]);
    }
    case Kind::HttpClientError: return fmt::format("HttpClientError({})", description_);
    case Kind::NoAccountError: return "NoAccountError";
    case Kind::UserCredentialsCacheError:
      return fmt::format("UserCredentialsCacheError({})", cache_ ? cache_->text() : std::string());
    case Kind::TimeOutOfRangeError: return "TimeOutOfRangeError";
    case Kind::FirebaseApiError:
      return fmt::format("FirebaseApiError({})", firebase_ ? firebase_->text() : std::string());
  }
  // Reached only for a kind value outside the listed enumerators.
  return "TimeOutOfRangeError";
}

}  // namespace quorent::auth
