#pragma once

// The records of the sign-in flow, their JSON forms, the expiry test of an identity
// token, and the flow's three error enumerations with their text forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "json/date_time.h"
#include "json/error.h"
#include "json/record.h"
#include "mock_fs/fs_error.h"

namespace quorent::auth {

using json::DateTime;

// An account as the token service describes it.
struct User {
  std::string localId;
  std::string email;
  std::optional<std::string> displayName;
  std::optional<std::string> photoUrl;
  std::optional<bool> emailVerified;
  friend bool operator==(const User&, const User&) = default;
};

// An identity token (a bearer credential) with its lifetime.
struct IdToken {
  // Seconds, counted from `refresh_time`.
  std::int64_t expires_in = 0;
  DateTime refresh_time;
  std::string token;
  friend bool operator==(const IdToken&, const IdToken&) = default;
};

struct UserCredentials {
  IdToken id_token;
  // Empty once the token service has declared it expired.
  std::string refresh_token;
  User user;
  friend bool operator==(const UserCredentials&, const UserCredentials&) = default;
};

// The content of the credentials cache file.
struct UserCredentialsCache {
  UserCredentials user_credentials;
  DateTime time;
  // 64 lower-case hexadecimal digits over the credentials and the time.
  std::string signature;
};

// The token endpoint's success body; every member is text.
struct IdTokenResponse {
  std::string expires_in;
  std::string token_type;
  std::string refresh_token;
  std::string id_token;
  std::string user_id;
};

struct IdTokenErrorResponseBody {
  std::uint32_t code = 0;
  std::string message;
  std::string status;
};

struct IdTokenErrorResponse {
  IdTokenErrorResponseBody error;
};

struct AccountsLookupResponse {
  std::vector<User> users;
};

// The compact JSON text of the credentials: keys in declaration order, optional
// members as null, only control characters, '"' and '\' escaped.
std::string credentials_json(const UserCredentials& credentials);

// "IdTokenErrorResponse { error: IdTokenErrorResponseBody { code: C, message: "M", status: "S" } }"
std::string debug_text(const IdTokenErrorResponse& response);
// The records that hold tokens show them as "<redacted>" so that a debug line can
// never carry a credential.
std::string debug_text(const IdToken& token);
std::string debug_text(const UserCredentials& credentials);

// Whether the token's lifetime is over at `now`: now strictly later than
// `refresh_time` + `expires_in` seconds. Computed in 128 bits, so every lifetime
// the 64-bit field can hold gives an answer.
bool is_expired_at(const IdToken& token, const DateTime& now);
bool is_expired(const IdToken& token);

// `time` + `seconds`, clamped to the range of DateTime.
DateTime add_seconds_saturating(const DateTime& time, std::int64_t seconds);

// ---- errors ----

enum class ParseIntKind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };

class UserCredentialsCacheError {
 public:
  enum class Kind : std::uint8_t { JsonError, FsError };
  static UserCredentialsCacheError json(std::string description);
  static UserCredentialsCacheError fs(mock_fs::FsError error);
  Kind kind() const { return kind_; }
  const std::optional<mock_fs::FsError>& fs_error() const { return fs_; }
  // "JsonError(...)" or "FsError(...)".
  std::string text() const;

 private:
  explicit UserCredentialsCacheError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string description_;
  std::optional<mock_fs::FsError> fs_;
};

class FirebaseApiError {
 public:
  enum class Kind : std::uint8_t { HttpClientError, InvalidResponseCodeError, RefreshTokenExpiredError, InvalidRefreshToken };
  static FirebaseApiError http_client(std::string description);
  static FirebaseApiError invalid_response_code(std::uint16_t code, std::string body);
  static FirebaseApiError refresh_token_expired() { return FirebaseApiError(Kind::RefreshTokenExpiredError); }
  static FirebaseApiError invalid_refresh_token() { return FirebaseApiError(Kind::InvalidRefreshToken); }
  Kind kind() const { return kind_; }
  std::uint16_t code() const { return code_; }
  const std::string& body() const { return text_; }
  const std::string& description() const { return text_; }
  std::string text() const;

 private:
  explicit FirebaseApiError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint16_t code_ = 0;
  // The client's description, or the error body's message.
  std::string text_;
};

class AuthError {
 public:
  enum class Kind : std::uint8_t {
    MockFs,
    ParseIntError,
    HttpClientError,
    NoAccountError,
    UserCredentialsCacheError,
    TimeOutOfRangeError,
    FirebaseApiError,
  };
  static AuthError mock_fs(mock_fs::FsError error);
  static AuthError parse_int(ParseIntKind kind);
  static AuthError http_client(std::string description);
  static AuthError no_account() { return AuthError(Kind::NoAccountError); }
  static AuthError cache(auth::UserCredentialsCacheError error);
  static AuthError time_out_of_range() { return AuthError(Kind::TimeOutOfRangeError); }
  static AuthError firebase(auth::FirebaseApiError error);

  Kind kind() const { return kind_; }
  ParseIntKind parse_int_kind() const { return parse_int_; }
  const std::optional<mock_fs::FsError>& fs_error() const { return fs_; }
  const std::optional<auth::FirebaseApiError>& firebase_error() const { return firebase_; }
  const std::optional<auth::UserCredentialsCacheError>& cache_error() const { return cache_; }
  // The debug text, for example "FirebaseApiError(InvalidRefreshToken)".
  std::string text() const;

 private:
  explicit AuthError(Kind kind) : kind_(kind) {}
  Kind kind_;
  ParseIntKind parse_int_ = ParseIntKind::Empty;
  std::string description_;
  std::optional<mock_fs::FsError> fs_;
  std::optional<auth::UserCredentialsCacheError> cache_;
  std::optional<auth::FirebaseApiError> firebase_;
};

}  // namespace quorent::auth

namespace quorent::json {

template <>
struct RecordSchema<auth::User> {
  static constexpr std::string_view name = "User";
  static constexpr auto fields = std::make_tuple(
      field("localId", &auth::User::localId), field("email", &auth::User::email),
      field("displayName", &auth::User::displayName, Presence::Optional),
      field("photoUrl", &auth::User::photoUrl, Presence::Optional),
      field("emailVerified", &auth::User::emailVerified, Presence::Optional));
};

template <>
struct RecordSchema<auth::IdToken> {
  static constexpr std::string_view name = "IdToken";
  static constexpr auto fields = std::make_tuple(field("expires_in", &auth::IdToken::expires_in),
                                                 field("refresh_time", &auth::IdToken::refresh_time),
                                                 field_with<SecretStringCodec>("token", &auth::IdToken::token));
};

template <>
struct RecordSchema<auth::UserCredentials> {
  static constexpr std::string_view name = "UserCredentials";
  static constexpr auto fields =
      std::make_tuple(field("id_token", &auth::UserCredentials::id_token),
                      field_with<SecretStringCodec>("refresh_token", &auth::UserCredentials::refresh_token),
                      field("user", &auth::UserCredentials::user));
};

template <>
struct RecordSchema<auth::UserCredentialsCache> {
  static constexpr std::string_view name = "UserCredentialsCache";
  static constexpr auto fields = std::make_tuple(field("user_credentials", &auth::UserCredentialsCache::user_credentials),
                                                 field("time", &auth::UserCredentialsCache::time),
                                                 field("signature", &auth::UserCredentialsCache::signature));
};

template <>
struct RecordSchema<auth::IdTokenResponse> {
  static constexpr std::string_view name = "IdTokenResponse";
  static constexpr auto fields = std::make_tuple(
      field("expires_in", &auth::IdTokenResponse::expires_in), field("token_type", &auth::IdTokenResponse::token_type),
      field_with<SecretStringCodec>("refresh_token", &auth::IdTokenResponse::refresh_token),
      field_with<SecretStringCodec>("id_token", &auth::IdTokenResponse::id_token),
      field("user_id", &auth::IdTokenResponse::user_id));
};

template <>
struct RecordSchema<auth::IdTokenErrorResponseBody> {
  static constexpr std::string_view name = "IdTokenErrorResponseBody";
  static constexpr auto fields = std::make_tuple(field("code", &auth::IdTokenErrorResponseBody::code),
                                                 field("message", &auth::IdTokenErrorResponseBody::message),
                                                 field("status", &auth::IdTokenErrorResponseBody::status));
};

template <>
struct RecordSchema<auth::IdTokenErrorResponse> {
  static constexpr std::string_view name = "IdTokenErrorResponse";
  static constexpr auto fields = std::make_tuple(field("error", &auth::IdTokenErrorResponse::error));
};

template <>
struct RecordSchema<auth::AccountsLookupResponse> {
  static constexpr std::string_view name = "AccountsLookupResponse";
  static constexpr auto fields = std::make_tuple(field("users", &auth::AccountsLookupResponse::users));
};

}  // namespace quorent::json
