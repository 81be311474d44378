/*
 * Exchanges a refresh token for an identity token, looks up the account behind an identity token,
 * and drops the stored refresh token when it expires or the user is unloaded. Each request is a
 * small JSON object of strings, posted through the process's auth HTTP client to the token service
 * origin with the web API key as a query parameter. Failures become FirebaseApiError or AuthError
 * values. Analytics events are published for empty, expired and rejected refresh tokens. Unloading
 * deletes the refresh token file, empties the shared credentials slot under its write lock, and
 * hands the result to the credentials worker.
 */
#include <limits>

#include <fmt/format.h>

#include "analytics/send_params.h"
#include "analytics_event/analytics_event.h"
#include "auth/credentials_store.h"
#include "auth/token_service.h"
#include "auth_settings.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/file_ops.h"

namespace quorent::auth {
namespace {

constexpr std::string_view kApiTarget = "auth::firebase::api";
constexpr std::string_view kTokenPath = "/firebase/token/v1/token";
constexpr std::string_view kLookupPath = "/firebase/api/v1/accounts:lookup";

// The origin is fetched on every call, so a test override of the service address applies to every
// later request.
std::string endpoint(std::string_view path) {
  return fmt::format("{}{}?key={}", token_service_origin(), path, settings::kWebApiKey);
}

// Builds a flat object whose members are all strings, in the order given. For example,
// {{"id_token", "t"}} yields an object with the single member id_token holding "t".
std::string object_of_strings(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  json::JsonWriter writer;
  writer.begin_object();
  for (const auto& [key, value] : members) {
    writer.key(key);
    writer.string(value);
  }
  writer.end_object();
  return writer.take();
}

// The White_Space code points of Unicode.
bool is_unicode_whitespace(std::uint32_t cp) {
  // U+FFFD, which decode_at returns for malformed bytes, is not in this set, so a bad byte counts
  // as content and stops trimming.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point starting at `at` and its length; malformed bytes count as one
// non-space unit.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  // The lead byte fixes the length: below 0x80 gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4. A stray continuation byte or anything from 0xF8 up gives 0 and is treated as
  // malformed.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A sequence cut short by the end of the text also falls back to one unit. Callers therefore
  // always advance by at least one byte and never read past the end.
  if (len == 0 || at + len > text.size()) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte: 0x7F >> 2 = 0x1F for two bytes, 0x0F for
  // three and 0x07 for four.
  std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[at + i]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds six bits. For example, E3 80 80 gives 0x3, then 0xC0, then
    // 0x3000, which is a white space code point.
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

}  // namespace

std::string_view wire_string(CallerContext context) {
  constexpr std::string_view kWire[] = {"refresh_id_token_now", "load_user_with_refresh_token", "unload_user",
                                        "unload_refresh_token"};
  // The enumerator value is masked to its low two bits, so it always indexes one of the four
  // names.
  return kWire[static_cast<std::size_t>(context) & 3];
}

// Trims without copying, returning a view into the caller's text. The first loop skips leading
// white space. The second loop records the end of the last non-space code point, so trailing white
// space is dropped and inner spaces stay. For example, " a b " trims to "a b".
std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = decode_at(text, begin);
    if (!is_unicode_whitespace(cp)) break;
    begin += len;
  }
  // End starts at begin, so empty text or text made only of white space yields an empty view.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    auto [cp, len] = decode_at(text, at);
    at += len;
    if (!is_unicode_whitespace(cp)) end = at;
  }
  return text.substr(begin, end - begin);
}

// Takes and returns the event by value so calls chain as event = with_property(std::move(event),
// ...). A repeated key overwrites the earlier value.
analytics_event::AnalyticsEvent with_property(analytics_event::AnalyticsEvent event, std::string_view key,
                                              std::string_view value) {
  event.properties[std::string(key)] = std::string(value);
  return event;
}

tl::expected<IdTokenResponse, FirebaseApiError> post_id_token(std::string_view refresh_token,
                                                              CallerContext caller_context) {
  // A token that is empty or only white space is refused before any request is made, with its own
  // event and error kind.
  if (trim_unicode_whitespace(refresh_token).empty()) {
    log::error(kApiTarget, "Attempted to post id token with empty refresh token");
    analytics_event::publish_event(analytics_event::AnalyticsEvent::create("Empty Refresh Token Error"));
    return tl::unexpected(FirebaseApiError::invalid_refresh_token());
  }

  const std::string body = object_of_strings({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  auto response = auth_http_client().post_json(endpoint(kTokenPath), body);
  // Connection, TLS, timeout and refused-redirect failures all arrive here as an HTTP client error
  // carrying the client's text.
  if (!response) return tl::unexpected(FirebaseApiError::http_client(response.error().text()));

  // Any 2xx status is read as a token answer. Every other status, including a redirect the client
  // did not follow, is read as an error body.
  if (response->status >= 200 && response->status <= 299) {
    auto parsed = json::from_text<IdTokenResponse>(response->body);
    // A 2xx body that does not parse is reported as an HTTP client error, not as a response-code
    // error.
    if (!parsed) return tl::unexpected(FirebaseApiError::http_client(parsed.error().text()));
    // The identity token goes out as a header value with every event; one that cannot
    // be would silence them all.
    if (!analytics::is_header_value(parsed->id_token)) {
      log::warn(kApiTarget, "token service answer refused: its identity token holds a control character");
      return tl::unexpected(FirebaseApiError::http_client("identity token holds a control character"));
    }
    return std::move(*parsed);
  }

  auto parsed = json::from_text<IdTokenErrorResponse>(response->body);
  // When the error body has an unexpected shape, only the parse error is returned and the HTTP
  // status is not reported.
  if (!parsed) return tl::unexpected(FirebaseApiError::http_client(parsed.error().text()));
  const IdTokenErrorResponseBody& error = parsed->error;
  log::error(kApiTarget, "Post Id Token Failed {}", debug_text(*parsed));

  // TOKEN_EXPIRED is the only message handled specially. The refresh token file is removed and the
  // stored credentials cleared before the caller hears of it, so the expired token is not sent
  // again.
  if (error.message == "TOKEN_EXPIRED") {
    unload_refresh_token();
    auto event = analytics_event::AnalyticsEvent::create("Firebase Refresh Token Expired");
    event = with_property(std::move(event), "error_code", std::to_string(error.code));
    event = with_property(std::move(event), "caller_context", wire_string(caller_context));
    analytics_event::publish_event(std::move(event));
    return tl::unexpected(FirebaseApiError::refresh_token_expired());
  }

  auto event = analytics_event::AnalyticsEvent::create("Post Id Token Failed");
  event = with_property(std::move(event), "error_code", std::to_string(error.code));
  event = with_property(std::move(event), "error_message", error.message);
  analytics_event::publish_event(std::move(event));
  // Other failures keep the HTTP status, narrowed to 16 bits, together with the service's message.
  return tl::unexpected(
      FirebaseApiError::invalid_response_code(static_cast<std::uint16_t>(response->status), error.message));
}

// Parses expires_in as a signed decimal int64 with an optional sign and no white space, reporting
// problems as ParseIntKind values. The given now becomes the token's refresh time, from which
// is_expired_at measures the lifetime.
tl::expected<IdToken, AuthError> id_token_from_response(const IdTokenResponse& response, const DateTime& now) {
  std::string_view text = response.expires_in;
  if (text.empty()) return tl::unexpected(AuthError::parse_int(ParseIntKind::Empty));
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
    // A lone "+" or "-" is an invalid digit, not an empty input.
    if (text.empty()) return tl::unexpected(AuthError::parse_int(ParseIntKind::InvalidDigit));
  }
  // Accumulated towards the sign so that the smallest value parses too.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return tl::unexpected(AuthError::parse_int(ParseIntKind::InvalidDigit));
    const int digit = c - '0';
    if (negative) {
      // Checked before multiplying, with division rounding toward zero. For example, from
      // -922337203685477580, digit 8 passes and yields the int64 minimum exactly, while digit 9
      // fails the check.
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
        return tl::unexpected(AuthError::parse_int(ParseIntKind::NegOverflow));
      }
      value = value * 10 - digit;
    } else {
      // For example, from 922337203685477580, digit 7 yields the int64 maximum, while digit 8
      // fails because (max - 8) / 10 is 922337203685477579.
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        return tl::unexpected(AuthError::parse_int(ParseIntKind::PosOverflow));
      }
      value = value * 10 + digit;
    }
  }
  return IdToken{value, now, response.id_token};
}

tl::expected<User, AuthError> lookup_account(std::string_view id_token) {
  const std::string body = object_of_strings({{"id_token", id_token}});
  auto response = auth_http_client().post_json(endpoint(kLookupPath), body);
  // The client's transport error is wrapped twice, first as an API error and then as an AuthError.
  if (!response) return tl::unexpected(AuthError::firebase(FirebaseApiError::http_client(response.error().text())));
  // The status is not looked at: only a body listing accounts counts.
  auto parsed = json::from_text<AccountsLookupResponse>(response->body);
  if (!parsed) return tl::unexpected(AuthError::firebase(FirebaseApiError::http_client(parsed.error().text())));
  // An empty users list means the token maps to no account. When several accounts are listed, only
  // the first is returned.
  if (parsed->users.empty()) return tl::unexpected(AuthError::no_account());
  return std::move(parsed->users.front());
}

tl::expected<void, AuthError> remove_refresh_token(CallerContext caller_context) {
  // Only UnloadRefreshToken is reported under its own name. Every other context is reported as
  // unload_user.
  const std::string_view context =
      caller_context == CallerContext::UnloadRefreshToken ? "unload_refresh_token" : "unload_user";
  analytics_event::publish_event(
      with_property(analytics_event::AnalyticsEvent::create("Remove Refresh Token"), "caller_context", context));
  // The event is already published, so it goes out even if resolving the path or removing the file
  // fails afterwards.
  auto path = refresh_token_path();
  if (!path) return tl::unexpected(std::move(path.error()));
  if (std::error_code error = platform::remove_file(*path)) {
    return tl::unexpected(AuthError::mock_fs(mock_fs::FsError::io(error)));
  }
  return {};
}

void unload_refresh_token() {
  (void)remove_refresh_token(CallerContext::UnloadRefreshToken);
  auto stored = current_user_credentials().write();
  // Exchanging empties the shared slot at once, so readers see no user until the worker applies
  // the message.
  std::optional<UserCredentials> taken = std::exchange(*stored, std::nullopt);
  // The worker stores this value back as current, rewrites the cache file and notifies
  // subscribers. With a user present, the user stays but without a refresh token. With no user,
  // nullopt is sent and the worker removes the cache file.
  if (taken) taken->refresh_token.clear();
  // Sending never waits, so holding the write lock here cannot block the worker.
  (void)send_credentials(std::move(taken));
}

}  // namespace quorent::auth
