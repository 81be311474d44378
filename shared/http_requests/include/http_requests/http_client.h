#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "quorent_http_api/tls_settings.h"

namespace quorent::http_requests {

enum class Method { Get, Post };

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;
// Query parameters, appended to the URL in this order and URL-encoded.
using Query = std::vector<std::pair<std::string, std::string>>;

struct Request {
  Method method = Method::Get;
  std::string url;
  Query query;
  // Sent in this order, after the client's own (Host, Accept unless given here).
  Headers headers;
  // Sent as is; no content type is added when the headers name none.
  std::string body;
  // Answer bytes kept at most (headers and decoded body together); nothing means the
  // client's own cap. More is the error "answer too large" and the connection is dropped.
  std::optional<std::size_t> max_answer_bytes;
  // The body is read and thrown away: the response carries the status and headers
  // only. A body longer than the cap ends the transfer early, without an error.
  bool discard_body = false;
  // When the request must be over. Asked when the request starts (it shortens the
  // client's time-out) and after each wait while it runs; no wait lasts past it or
  // longer than a second, so a request in flight ends at the deadline, also one that
  // appears a second or more before it passes. Passing it is a time-out.
  std::function<std::optional<std::chrono::steady_clock::time_point>()> deadline;
  // Run once on the calling thread when the request has gone out and its answer is
  // awaited, so that the caller can use that time; the answer is read after it
  // returns. Its time counts towards the request's time-out. Not run when the
  // request never goes out (no connection) or is answered at once.
  std::function<void()> while_waiting;
};

struct Response {
  long status = 0;
  // Of the final answer when redirects were followed.
  Headers headers;
  std::string body;

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class ErrorKind {
  // The request could not be built (malformed URL, unsupported scheme).
  InvalidRequest,
  // Name resolution or the TCP connection failed.
  Connect,
  // The TLS handshake failed or the server's certificate was refused.
  Tls,
  // The request did not finish within the client's time-out.
  Timeout,
  TooManyRedirects,
  // Any other failure while sending or receiving.
  Transport,
  // The client itself could not be set up.
  Build,
  // The answer was longer than the bytes the request may keep.
  AnswerTooLarge,
};

std::string_view error_text(ErrorKind kind);

struct Error {
  ErrorKind kind;
  // Detail from the transport; never holds a URL's query.
  std::string detail;

  // "<kind text>: <detail>"
  std::string text() const;
};

struct ClientOptions {
  // The TLS set-up; nothing means the HTTP library's own defaults (system roots).
  std::optional<quorent_http_api::TlsClientConfig> tls;
  // Whole request, connection and redirects included.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  long max_redirects = 10;
  // Pooled connections idle for longer are not reused.
  std::chrono::seconds idle_connection_timeout{90};
  // Answer bytes a request keeps unless it names its own cap.
  std::size_t max_answer_bytes = std::size_t{1} << 20;
};

// A blocking HTTP/1.1 and HTTP/2 client: pooled connections, redirects, proxies from
// the environment ("https_proxy", "no_proxy", ...), compressed answers. One client
// serves any number of threads; each request blocks its caller.
class HttpClient {
 public:
  static tl::expected<std::unique_ptr<HttpClient>, Error> build(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any HTTP status is a response; only transport failures are errors.
  tl::expected<Response, Error> send(const Request& request);
  tl::expected<Response, Error> get(std::string url, Query query = {}, Headers headers = {});
  tl::expected<Response, Error> post(std::string url, Headers headers, std::string body, Query query = {});

  const ClientOptions& options() const;

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The URL without its query, fragment and user information: what may be logged.
std::string url_for_log(std::string_view url);

// The client that the whole process shares, built on first use from the TLS
// settings plus EXTRA_ROOT_CERTIFICATE. Never fails: falls back to a client with
// default settings, and stops the process when even that cannot be built.
HttpClient& shared_http_client();

// How the shared client is built; `build` is replaceable in tests.
using ClientFactory = std::function<tl::expected<std::unique_ptr<HttpClient>, Error>(ClientOptions)>;
std::unique_ptr<HttpClient> build_shared_client(ClientOptions defaults = {},
                                                const ClientFactory& build = HttpClient::build);

}  // namespace quorent::http_requests
