/*
 * Exercises the token-service client and the account lookup against a local HTTPS server that the
 * fixture holds as server_. Each test registers a reply for a path and calls post_id_token,
 * lookup_account or remove_refresh_token. It then checks the returned value or error kind, the
 * requests the server recorded, the events reported and the log lines captured. Events are read
 * with drain_kinds or drain_events, which empty the queue, so a later read holds only newer
 * events. The last tests build AuthHttpClient directly to check timeouts and certificate trust.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "auth_settings.h"
#include "auth_test_support.h"
#include "test_support/temp_env.h"

namespace quorent::auth {
namespace {

using https_test_kit::Reply;
using testing::AuthTest;
using testing::error_answer;
using testing::json_reply;
using testing::lookup_answer;
using testing::token_answer;

// Route paths the fixture's server answers on; every expected request path is compared against
// these.
constexpr std::string_view kTokenPath = "/firebase/token/v1/token";
constexpr std::string_view kLookupPath = "/firebase/api/v1/accounts:lookup";

// Empty subclass that gives these tests their own suite name while using AuthTest's server,
// helpers and state.
class TokenServiceTest : public AuthTest {};

// One refresh must send exactly one POST with the API key as the whole query, a JSON content type,
// and neither an authorization nor a user-agent header.
FRESH_PROCESS_TEST_F(TokenServiceTest, TokenRefreshSendsExactlyTheDocumentedRequest) {
  server_.on(std::string(kTokenPath), json_reply(200, token_answer()));
  // The quote and the newline inside the token also check JSON escaping: the body below shows them
  // as \" and \n.
  auto response = post_id_token("  tok\"en\n ", CallerContext::RefreshIdTokenNow);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->id_token, "new-id-token");
  EXPECT_EQ(response->expires_in, "3600");

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kTokenPath);
  EXPECT_EQ(request.query, "key=" + std::string(settings::kWebApiKey));
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_FALSE(request.header("authorization").has_value());
  EXPECT_FALSE(request.header("user-agent").has_value());
  // The token goes as given, surrounding white space included.
  EXPECT_EQ(request.body, R"({"grant_type":"refresh_token","refresh_token":"  tok\"en\n "})");
  // A successful refresh reports no events.
  EXPECT_TRUE(drain_kinds().empty());
}

FRESH_PROCESS_TEST_F(TokenServiceTest, AccountLookupSendsTheIdentityToken) {
  server_.on(std::string(kLookupPath), json_reply(200, lookup_answer(1)));
  // The identity token, slash included, must reach the body unchanged in an id_token field.
  auto user = lookup_account("id/token");
  ASSERT_TRUE(user.has_value()) << user.error().text();
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, kLookupPath);
  EXPECT_EQ(requests[0].query, "key=" + std::string(settings::kWebApiKey));
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"id_token":"id/token"})");
}

// Every token here is empty or only white space, ASCII or Unicode. Each must be refused before any
// request is made, with InvalidRefreshToken, one log line and one event, and the server must end
// with no recorded requests.
FRESH_PROCESS_TEST_F(TokenServiceTest, EmptyRefreshTokensMakeNoRequest) {
  for (std::string_view token : {std::string_view(""), std::string_view(" \t\r\n"), std::string_view("\u3000\u00a0 ")}) {
    // Clearing the capture on each pass makes the log comparison hold for that token alone.
    test_support::LogCapture::install().clear();
    auto response = post_id_token(token, CallerContext::RefreshIdTokenNow);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), FirebaseApiError::Kind::InvalidRefreshToken);
    EXPECT_EQ(auth_log("auth::firebase::api"),
              std::vector<std::string>{"Attempted to post id token with empty refresh token"});
    EXPECT_EQ(drain_kinds(), std::vector<std::string>{"Empty Refresh Token Error"});
  }
  EXPECT_TRUE(server_.requests().empty());
}

// Each case pairs an HTTP status and body with the expected error kind, the events expected in
// order, and whether exactly one api log line is written.
FRESH_PROCESS_TEST_F(TokenServiceTest, ErrorAnswersAreLoggedReportedAndClassified) {
  struct Case {
    int status;
    std::string body;
    FirebaseApiError::Kind kind;
    std::vector<std::string> events;
    bool logged;
  };
  // Only a body whose message is exactly TOKEN_EXPIRED, with body code 400, becomes
  // RefreshTokenExpiredError. Lower case, a suffix or a leading space falls back to
  // InvalidResponseCodeError, as do other well-formed error bodies. Bodies that are not such an
  // error object or a proper token answer give HttpClientError with no event and no log. These
  // include HTML, a negative code, a missing status, deep bracket nesting, trailing bytes or
  // truncated JSON.
  const std::vector<Case> cases = {
      {400, error_answer(401, "INVALID_REFRESH_TOKEN"), FirebaseApiError::Kind::InvalidResponseCodeError,
       {"Post Id Token Failed"}, true},
      {400, error_answer(400, "TOKEN_EXPIRED"), FirebaseApiError::Kind::RefreshTokenExpiredError,
       {"Remove Refresh Token", "Firebase Refresh Token Expired"}, true},
      {400, error_answer(400, "token_expired"), FirebaseApiError::Kind::InvalidResponseCodeError,
       {"Post Id Token Failed"}, true},
      {400, error_answer(400, "TOKEN_EXPIRED: later"), FirebaseApiError::Kind::InvalidResponseCodeError,
       {"Post Id Token Failed"}, true},
      {400, error_answer(400, " TOKEN_EXPIRED"), FirebaseApiError::Kind::InvalidResponseCodeError,
       {"Post Id Token Failed"}, true},
      {500, error_answer(500, "INTERNAL"), FirebaseApiError::Kind::InvalidResponseCodeError,
       {"Post Id Token Failed"}, true},
      {502, "<html><body>Bad gateway</body></html>", FirebaseApiError::Kind::HttpClientError, {}, false},
      {400, R"({"error":{"code":-1,"message":"x","status":"y"}})", FirebaseApiError::Kind::HttpClientError, {}, false},
      {400, R"({"error":{"code":1,"message":"x"}})", FirebaseApiError::Kind::HttpClientError, {}, false},
      {400, std::string(200, '[') + std::string(200, ']'), FirebaseApiError::Kind::HttpClientError, {}, false},
      {200, R"({"expires_in":3600,"token_type":"a","refresh_token":"b","id_token":"c","user_id":"d"})",
       FirebaseApiError::Kind::HttpClientError, {}, false},
      {200, token_answer() + "x", FirebaseApiError::Kind::HttpClientError, {}, false},
      {200, std::string(200, '{'), FirebaseApiError::Kind::HttpClientError, {}, false},
  };
  // The same route is registered again on each pass, and the reply seen is always the current
  // case's.
  for (const Case& c : cases) {
    // The trace keeps at most 80 bytes of the body, so the 200-character cases stay readable on
    // failure.
    SCOPED_TRACE(c.body.substr(0, 80));
    test_support::LogCapture::install().clear();
    server_.on(std::string(kTokenPath), json_reply(c.status, c.body));
    auto response = post_id_token("refresh", CallerContext::LoadUserWithRefreshToken);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), c.kind) << response.error().text();
    EXPECT_EQ(drain_kinds(), c.events);
    EXPECT_EQ(auth_log("auth::firebase::api").size(), c.logged ? 1u : 0u);
  }
}

// The error value keeps the HTTP status (400) and the body message, while the event takes
// error_code from the body's own code (401), as a string. The log line prints the whole parsed
// body, status included.
FRESH_PROCESS_TEST_F(TokenServiceTest, FailedAnswerCarriesTheStatusWhileTheEventCarriesTheBodyCode) {
  // The raw string keeps backslashes, so the JSON message decodes to BAD "one" and is escaped
  // again in the text and the event below.
  server_.on(std::string(kTokenPath), json_reply(400, error_answer(401, R"(BAD \"one\")")));
  auto response = post_id_token("refresh", CallerContext::RefreshIdTokenNow);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().code(), 400);
  EXPECT_EQ(AuthError::firebase(response.error()).text(),
            R"(FirebaseApiError(InvalidResponseCodeError { code: 400, body: "BAD \"one\"" }))");
  auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].properties.dump(), R"({"error_code":"401","error_message":"BAD \"one\""})");
  EXPECT_EQ(auth_log("auth::firebase::api"),
            std::vector<std::string>{
                R"(Post Id Token Failed IdTokenErrorResponse { error: IdTokenErrorResponseBody { code: 401, message: "BAD \"one\"", status: "INVALID_ARGUMENT" } })"});
}

// When signed in with a stored token file, a TOKEN_EXPIRED answer must delete the file and blank
// only the refresh token in the stored credentials, keeping the identity token.
FRESH_PROCESS_TEST_F(TokenServiceTest, TokenExpiredClearsTheStoredRefreshTokenAndItsFile) {
  ASSERT_TRUE(write_refresh_token("refresh").has_value());
  // Signing in and then draining its events leaves the event list below holding only what the
  // expiry causes.
  send_credentials(testing::sample_credentials());
  ASSERT_TRUE(wait_for_credentials_worker(std::chrono::seconds(10)));
  drain_events();

  server_.on(std::string(kTokenPath), json_reply(400, error_answer(400, "TOKEN_EXPIRED")));
  auto response = post_id_token("refresh", CallerContext::RefreshIdTokenNow);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind(), FirebaseApiError::Kind::RefreshTokenExpiredError);
  // The clearing is awaited on the credentials worker, so the file and credential checks must come
  // after this wait.
  ASSERT_TRUE(wait_for_credentials_worker(std::chrono::seconds(10)));

  EXPECT_FALSE(std::filesystem::exists(token_file()));
  auto stored = copy_current_user_credentials();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->refresh_token, "");
  EXPECT_EQ(stored->id_token.token, "id-token-abc");
  auto events = drain_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "Remove Refresh Token");
  // Removal reports unload_refresh_token here, not the caller's refresh_id_token_now, which the
  // expiry event keeps.
  EXPECT_EQ(events[0].properties.dump(), R"({"caller_context":"unload_refresh_token"})");
  EXPECT_EQ(events[1].kind, "Firebase Refresh Token Expired");
  EXPECT_EQ(events[1].properties.dump(), R"({"error_code":"400","caller_context":"refresh_id_token_now"})");
}

// With no user loaded, expiry still reports both events in the same order, but must leave no
// credentials and write no cache file.
FRESH_PROCESS_TEST_F(TokenServiceTest, TokenExpiredWhileSignedOutSendsNone) {
  server_.on(std::string(kTokenPath), json_reply(400, error_answer(400, "TOKEN_EXPIRED")));
  auto response = post_id_token("refresh", CallerContext::LoadUserWithRefreshToken);
  ASSERT_FALSE(response.has_value());
  ASSERT_TRUE(wait_for_credentials_worker(std::chrono::seconds(10)));
  EXPECT_FALSE(copy_current_user_credentials().has_value());
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
  EXPECT_EQ(drain_kinds(), (std::vector<std::string>{"Remove Refresh Token", "Firebase Refresh Token Expired"}));
}

// An identity token that could not stand in the "authorization" header is refused
// like a malformed answer, with one warning that shows no token; the rule is the
// sender's, so a tab (allowed in a header value) passes.
FRESH_PROCESS_TEST_F(TokenServiceTest, AnIdentityTokenThatCannotBeAHeaderValueIsRefused) {
  // Each token is written as JSON escapes, so the parsed token holds CR and LF, NUL, DEL or ESC.
  // Tab and plain URL-safe characters are accepted.
  struct Case {
    std::string json_token;
    bool refused;
  };
  const std::vector<Case> cases = {
      {R"(sec\r\nx-injected: 1)", true},
      {R"(sec\u0000ret)", true},
      {R"(sec\u007fret)", true},
      {R"(sec\u001bret)", true},
      {R"(sec\tret)", false},
      {"sec.ret-_~", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_token);
    test_support::LogCapture::install().clear();
    // Each pass replaces the reply, so each case's token is the one in the answer.
    server_.on(std::string(kTokenPath), json_reply(200, token_answer(c.json_token)));
    auto response = post_id_token("refresh", CallerContext::RefreshIdTokenNow);
    std::vector<std::string> warnings;
    // Every captured line, at any level, must omit the token, which is detected through its sec
    // prefix.
    for (const auto& line : test_support::LogCapture::install().lines()) {
      EXPECT_EQ(line.message.find("sec"), std::string::npos) << line.message;
      if (line.level == log::Level::Warn) warnings.push_back(line.target + ": " + line.message);
    }
    if (c.refused) {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().kind(), FirebaseApiError::Kind::HttpClientError);
      EXPECT_EQ(response.error().text().find("sec"), std::string::npos);
      EXPECT_EQ(warnings, std::vector<std::string>{"auth::firebase::api: token service answer refused: its identity "
                                                   "token holds a control character"});
    } else {
      ASSERT_TRUE(response.has_value()) << response.error().text();
      EXPECT_TRUE(warnings.empty());
    }
  }
  // Neither a refused nor an accepted token reports an event.
  EXPECT_TRUE(drain_kinds().empty());
}

// A 70 KiB token pushes the answer over a size limit, and the error text must name 65536.
FRESH_PROCESS_TEST_F(TokenServiceTest, OversizedAnswerIsAClientError) {
  server_.on(std::string(kTokenPath), json_reply(200, token_answer(std::string(70 * 1024, 'a'))));
  auto response = post_id_token("refresh", CallerContext::RefreshIdTokenNow);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind(), FirebaseApiError::Kind::HttpClientError);
  EXPECT_NE(response.error().text().find("65536"), std::string::npos) << response.error().text();
}

// A 307 to another path on the same server repeats the POST with an identical body. A redirect to
// another server, to the same port under the name localhost, or to plain HTTP is refused as
// HttpClientError. The error text must not hold the API key, and the other server must receive
// nothing.
FRESH_PROCESS_TEST_F(TokenServiceTest, RedirectsStayOnTheSameHttpsService) {
  server_.on("/moved", json_reply(200, token_answer("after-redirect")));
  server_.on(std::string(kTokenPath), Reply::redirect(307, server_.url("/moved")));
  auto response = post_id_token("refresh", CallerContext::RefreshIdTokenNow);
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_EQ(response->id_token, "after-redirect");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, requests[0].body);

  // The second server uses a certificate from the same test CA, so trust alone would not stop the
  // hop.
  https_test_kit::TestServer other(testing::test_ca().server_certificate());
  other.set_default(json_reply(200, token_answer()));
  for (const std::string& target : {other.url("/steal"), server_.url_on("localhost", "/moved"),
                                    "http://127.0.0.1:" + std::to_string(server_.port()) + "/moved"}) {
    SCOPED_TRACE(target);
    server_.on(std::string(kTokenPath), Reply::redirect(307, target));
    auto refused = post_id_token("refresh", CallerContext::RefreshIdTokenNow);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), FirebaseApiError::Kind::HttpClientError);
    EXPECT_EQ(refused.error().text().find("key="), std::string::npos);
  }
  EXPECT_TRUE(other.requests().empty());
}

// 301, 302 and 303 from the token service continue to the same service as a GET
// without the body (the refresh token is not sent on), as browsers and common
// clients do; only 307 and 308 repeat the POST.
FRESH_PROCESS_TEST_F(TokenServiceTest, SeeOtherStyleRedirectsContinueAsGetWithoutTheBody) {
  server_.on("/moved", json_reply(200, token_answer("after-redirect")));
  for (int status : {301, 302, 303}) {
    SCOPED_TRACE(status);
    // Counting earlier requests lets each status check only its own two requests.
    const std::size_t before = server_.requests().size();
    server_.on(std::string(kTokenPath), Reply::redirect(status, server_.url("/moved")));
    // A recognisable token makes it easy to see that it is on the first request and absent from
    // the second.
    auto response = post_id_token("refresh-secret", CallerContext::RefreshIdTokenNow);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->id_token, "after-redirect");
    auto all = server_.requests();
    ASSERT_EQ(all.size(), before + 2);
    const std::vector<https_test_kit::RecordedRequest> requests(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_NE(requests[0].body.find("refresh-secret"), std::string::npos);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/moved");
    // The live connection is kept between hops and between exchanges.
    EXPECT_EQ(requests[1].connection, 1);
    EXPECT_EQ(requests[1].body, "");
    EXPECT_FALSE(requests[1].header("content-type").has_value());
    // A missing content-length counts as zero, so sending none and sending 0 both pass.
    EXPECT_EQ(requests[1].header("content-length").value_or("0"), "0");
  }
}

// With nothing listening, the connection fails. The error must not leak the key query, and no
// event is reported.
FRESH_PROCESS_TEST_F(TokenServiceTest, RefusedConnectionIsAClientErrorWithoutEvents) {
  // A port that was just free: nothing listens on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port zero lets the system choose a free port, which getsockname reads back before
  // the socket is closed so nothing listens.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // ntohs turns the network-order port into a plain number for the URL.
  override_token_service_for_tests("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  auto response = post_id_token("refresh", CallerContext::RefreshIdTokenNow);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind(), FirebaseApiError::Kind::HttpClientError);
  EXPECT_EQ(response.error().text().find("key="), std::string::npos) << response.error().text();
  EXPECT_TRUE(drain_kinds().empty());
}

// Both limits are 300 ms. The first route never sends a head; the second sends a head and one
// chunk, then stalls. Each must end as Timeout.
FRESH_PROCESS_TEST_F(TokenServiceTest, StalledHeadAndStalledBodyEndAtTheirLimits) {
  AuthClientLimits limits;
  limits.head = std::chrono::milliseconds(300);
  limits.body = std::chrono::milliseconds(300);
  auto client = AuthHttpClient::build(testing::test_tls(), limits);
  ASSERT_TRUE(client.has_value());

  Reply stall;
  stall.stall = true;
  server_.on("/stall", stall);
  // Calling the client directly bypasses the token-service helpers, so only the HTTP error kind is
  // checked.
  auto head = (*client)->post_json(server_.url("/stall"), "{}");
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, http_requests::ErrorKind::Timeout);

  // A complete head, then a chunked body whose last chunk never comes.
  Reply short_body = json_reply(200, "1\r\n{\r\n");
  short_body.headers.emplace_back("Transfer-Encoding", "chunked");
  // The script answers the next request with this reply whatever its path, so /short receives it.
  server_.script([&](const https_test_kit::RecordedRequest&) { return short_body; });
  auto body = (*client)->post_json(server_.url("/short"), "{}");
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, http_requests::ErrorKind::Timeout) << body.error().text();
  server_.stop();
}

// The token service's own client trusts as the shared one does: a root's validity
// period plays no part, the server certificate's does.
FRESH_PROCESS_TEST_F(TokenServiceTest, ExpiredRootStillEndsTheChainButAnExpiredServerCertificateDoesNot) {
  // One test CA whose root is expired issues both a current and an expired server certificate.
  const https_test_kit::TestCa expired_root("Expired Root", https_test_kit::expired_request());
  quorent_http_api::TlsClientConfig tls;
  // The expired root's acceptance here, and the success against valid below, show that the root's
  // validity period is not checked.
  ASSERT_TRUE(tls.roots.add(expired_root.root().certificate_der()).has_value());
  auto client = AuthHttpClient::build(tls);
  ASSERT_TRUE(client.has_value());
  https_test_kit::TestServer valid(expired_root.server_certificate());
  https_test_kit::TestServer expired(expired_root.expired_server_certificate());
  auto accepted = (*client)->post_json(valid.url("/"), "{}");
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
  EXPECT_EQ(accepted->status, 200);
  auto refused = (*client)->post_json(expired.url("/"), "{}");
  ASSERT_FALSE(refused.has_value());
  // The expired server certificate fails as a TLS error even though its chain ends in a trusted
  // root.
  EXPECT_EQ(refused.error().kind, http_requests::ErrorKind::Tls);
}

// Lookup takes the first user in the answer whatever the HTTP status. Status 400 with one user
// still succeeds, and two users give uid-1. Zero users give NoAccountError, while an error body or
// non-JSON gives FirebaseApiError. No events are reported.
FRESH_PROCESS_TEST_F(TokenServiceTest, AccountLookupTakesTheFirstUserWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> user;
    std::optional<AuthError::Kind> error;
  };
  const std::vector<Case> cases = {
      {200, lookup_answer(0), std::nullopt, AuthError::Kind::NoAccountError},
      {200, lookup_answer(1), "uid-1", std::nullopt},
      {200, lookup_answer(2), "uid-1", std::nullopt},
      {400, lookup_answer(1), "uid-1", std::nullopt},
      {400, error_answer(400, "INVALID_ID_TOKEN"), std::nullopt, AuthError::Kind::FirebaseApiError},
      {200, "not json", std::nullopt, AuthError::Kind::FirebaseApiError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server_.on(std::string(kLookupPath), json_reply(c.status, c.body));
    auto user = lookup_account("id");
    if (c.user) {
      ASSERT_TRUE(user.has_value()) << user.error().text();
      EXPECT_EQ(user->localId, *c.user);
    } else {
      ASSERT_FALSE(user.has_value());
      EXPECT_EQ(user.error().kind(), *c.error);
    }
  }
  EXPECT_TRUE(drain_kinds().empty());
}

FRESH_PROCESS_TEST_F(TokenServiceTest, RemoveRefreshTokenReportsBeforeDeleting) {
  // Every caller context except UnloadRefreshToken is reported on the wire as unload_user.
  for (auto [context, wire] : {std::pair{CallerContext::RefreshIdTokenNow, "unload_user"},
                               std::pair{CallerContext::LoadUserWithRefreshToken, "unload_user"},
                               std::pair{CallerContext::UnloadUser, "unload_user"},
                               std::pair{CallerContext::UnloadRefreshToken, "unload_refresh_token"}}) {
    // Writing the file on each pass gives the first removal something to delete.
    ASSERT_TRUE(write_refresh_token("t").has_value());
    EXPECT_TRUE(remove_refresh_token(context).has_value());
    EXPECT_FALSE(std::filesystem::exists(token_file()));
    // A second removal fails with MockFs once the file is gone, yet it is still reported, so each
    // pass yields two events.
    auto missing = remove_refresh_token(context);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), AuthError::Kind::MockFs);
    auto events = drain_events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) {
      EXPECT_EQ(event.kind, "Remove Refresh Token");
      EXPECT_EQ(event.properties["caller_context"], wire);
    }
  }
}

}  // namespace
}  // namespace quorent::auth
