#pragma once

// The sign-in flow's client of the token service: its own HTTPS client, the token
// refresh and account lookup exchanges, and the removal of the refresh-token file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "analytics_event/analytics_event.h"
#include "auth/credentials.h"
#include "http_requests/http_client.h"
#include "quorent_http_api/tls_settings.h"

namespace quorent::auth {

// The operation on whose behalf an exchange or a removal runs; its wire string is
// the "caller_context" property.
enum class CallerContext : std::uint8_t {
  RefreshIdTokenNow = 0,
  LoadUserWithRefreshToken = 1,
  UnloadUser = 2,
  UnloadRefreshToken = 3,
};
std::string_view wire_string(CallerContext context);

struct AuthClientLimits {
  // From handing the request over to the final answer's status and headers.
  std::chrono::milliseconds head{std::chrono::seconds(30)};
  // For reading the body, from the end of the headers.
  std::chrono::milliseconds body{std::chrono::seconds(30)};
  // Decoded answer bytes; a larger answer is a failure.
  std::size_t max_body_bytes = 64 * 1024;
  int max_redirects = 10;
};

struct AuthResponse {
  long status = 0;
  std::string body;
};

// A blocking HTTPS-only client with its own pool of connections. Redirects are
// followed only to https on the same host and port, so the refresh token in a body
// can never be carried elsewhere. Safe for use by several threads at once.
class AuthHttpClient {
 public:
  static tl::expected<std::unique_ptr<AuthHttpClient>, http_requests::Error> build(
      const quorent_http_api::TlsClientConfig& tls, AuthClientLimits limits = {});
  ~AuthHttpClient();
  AuthHttpClient(const AuthHttpClient&) = delete;
  AuthHttpClient& operator=(const AuthHttpClient&) = delete;

  // POSTs `body` with the JSON content type; any status is an answer.
  tl::expected<AuthResponse, http_requests::Error> post_json(const std::string& url, const std::string& body);

 private:
  struct State;
  explicit AuthHttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The process's client, built at its first use from the TLS settings of that moment.
// A client that cannot be built is a fatal stop, at that use and at every later one.
AuthHttpClient& auth_http_client();

// "https://<host>" of the token service.
std::string token_service_origin();
// In-process only: points the exchanges at another origin and sets the client's
// limits. For tests against a loopback service; takes effect when called before the
// first exchange of the process.
void override_token_service_for_tests(std::string origin, AuthClientLimits limits = {});

// The token refresh exchange. Logs and reports the error answers it can read; an
// answer "TOKEN_EXPIRED" also removes the refresh-token file and empties the stored
// refresh token. A success answer whose identity token cannot be a header value
// (`analytics::is_header_value`) is refused as malformed, with one warning.
tl::expected<IdTokenResponse, FirebaseApiError> post_id_token(std::string_view refresh_token,
                                                              CallerContext caller_context);

// The new identity token from a success answer, obtained at `now`.
tl::expected<IdToken, AuthError> id_token_from_response(const IdTokenResponse& response, const DateTime& now);

// The first account behind the identity token.
tl::expected<User, AuthError> lookup_account(std::string_view id_token);

// Reports "Remove Refresh Token", then deletes ".refresh_token_v2".
tl::expected<void, AuthError> remove_refresh_token(CallerContext caller_context);

// Removes the refresh-token file and sends the stored credentials back to the store
// without their refresh token (or none when nobody was stored).
void unload_refresh_token();

// Sets `properties[key]` to the text `value`, keeping the place of an existing key.
analytics_event::AnalyticsEvent with_property(analytics_event::AnalyticsEvent event, std::string_view key,
                                              std::string_view value);

// The text with Unicode white space removed from both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quorent::auth
