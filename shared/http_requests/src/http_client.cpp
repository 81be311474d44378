/*
 * Sends blocking HTTP requests through libcurl. Each request borrows a pooled pair of easy and
 * multi handle, configures it from the client options and the request, and runs it through
 * drive_transfer. The header, body and progress callbacks share one Transfer record, which caps
 * the kept bytes and records why a callback stopped the transfer; send turns that reason into an
 * Error. A pair whose transfer ended fully is reset and put back on an idle list of at most eight
 * under a mutex, while a failed one is closed, so one client can serve many threads.
 */
#include "http_requests/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "application/sync.h"
#include "http_requests/curl_owned.h"
#include "http_requests/curl_transfer.h"
#include "log/log.h"

namespace quorent::http_requests {
namespace {

constexpr std::string_view kTarget = "http_requests";
// Idle easy handles kept for reuse; each keeps its own live connections.
constexpr std::size_t kMaxIdleHandles = 8;

// Folds only ASCII A to Z by adding 32, so 'A' (65) matches 'a' (97); other bytes compare as they
// are, and strings of different lengths never match.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

bool names_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& header) { return equals_ignoring_case(header.name, name); });
}

// Any code not listed, such as CURLE_RECV_ERROR, CURLE_WRITE_ERROR or CURLE_ABORTED_BY_CALLBACK,
// becomes Transport unless send replaces it from Transfer::stop.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT: return ErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS: return ErrorKind::TooManyRedirects;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return ErrorKind::Tls;
    default: return ErrorKind::Transport;
  }
}

// What the callbacks of one transfer share. libcurl is C: nothing may be thrown
// through it, so every callback catches and turns a failure into an abort, and the
// reason is kept here for the caller.
struct Transfer {
  // Points at send's local Response and is used only while perform runs.
  Response* response = nullptr;
  std::size_t max_bytes = 0;
  // Header and body bytes are counted together against max_bytes.
  std::size_t kept_bytes = 0;
  bool discard_body = false;
  const std::function<std::optional<std::chrono::steady_clock::time_point>()>* deadline = nullptr;

  // Why a callback ended the transfer, when one did.
  enum class Stop { None, TooLarge, BodyNotWanted, Deadline, OutOfMemory } stop = Stop::None;

  // kept_bytes never exceeds max_bytes, so the subtraction cannot wrap. With max 100 and 90 kept,
  // 10 bytes are taken (kept becomes 100), while 11 are refused and kept stays 90.
  bool take(std::size_t bytes) {
    if (bytes > max_bytes - kept_bytes) return false;
    kept_bytes += bytes;
    return true;
  }
};

// libcurl's write callback. Returning fewer bytes than given (here 0) makes libcurl end the
// transfer with CURLE_WRITE_ERROR, and stop tells send why.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer->discard_body) {
    // Reading a short body through keeps the connection for reuse; a longer one is
    // not worth the wait.
    if (transfer->take(bytes)) return bytes;
    // Bytes of a discarded body still count against the cap; they are only not stored.
    transfer->stop = Transfer::Stop::BodyNotWanted;
    return 0;
  }
  if (!transfer->take(bytes)) {
    transfer->stop = Transfer::Stop::TooLarge;
    return 0;
  }
  try {
    transfer->response->body.append(data, bytes);
  } catch (...) {
    transfer->stop = Transfer::Stop::OutOfMemory;
    return 0;
  }
  return bytes;
}

// Called for each header line, including the status line and the blank line that ends the block.
// Each line, with its CR LF, counts against the cap.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  Headers& headers = transfer->response->headers;
  std::string_view line(data, size * count);
  if (!transfer->take(line.size())) {
    transfer->stop = Transfer::Stop::TooLarge;
    return 0;
  }
  try {
    // Every answer of a redirect chain starts anew; keep the final one's headers.
    if (line.starts_with("HTTP/")) {
      headers.clear();
      // A status line resets the list, so after redirects only the last answer's headers remain.
      return line.size();
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    // Lines without a colon, such as the blank line that ends the block, are accepted but not
    // stored.
    if (colon == std::string_view::npos) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Only leading blanks are cut from the value: "Content-Type:  text/html\r\n" gives the name
    // "Content-Type" and the value "text/html".
    headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  } catch (...) {
    transfer->stop = Transfer::Stop::OutOfMemory;
    return 0;
  }
  return size * count;
}

// libcurl's progress callback, installed only when the request has a deadline, so the dereference
// has a function to call. A non-zero return aborts with CURLE_ABORTED_BY_CALLBACK, and a deadline
// function that throws counts as passed.
int check_deadline(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    auto deadline = (*transfer->deadline)();
    if (!deadline || std::chrono::steady_clock::now() < *deadline) return 0;
  } catch (...) {
  }
  transfer->stop = Transfer::Stop::Deadline;
  return 1;
}

// Called by libcurl when it builds a TLS context; `setup` is the State's TlsContextSetup. A failed
// apply becomes CURLE_SSL_CERTPROBLEM and so ErrorKind::Tls.
CURLcode install_tls(CURL*, void* context, void* setup) {
  return static_cast<const quorent_http_api::TlsContextSetup*>(setup)->apply(static_cast<SSL_CTX*>(context))
             ? CURLE_OK
             : CURLE_SSL_CERTPROBLEM;
}

tl::expected<std::string, Error> full_url(const Request& request) {
  // Without a query the URL goes out as given, unparsed, so a malformed one fails only in the
  // transfer.
  if (request.query.empty()) return request.url;
  OwnedUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    return tl::unexpected(Error{ErrorKind::InvalidRequest, "malformed URL"});
  }
  for (const auto& [key, value] : request.query) {
    const std::string pair = key + "=" + value;
    if (curl_url_set(url.get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK) {
      return tl::unexpected(Error{ErrorKind::InvalidRequest, "malformed query"});
    }
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
    return tl::unexpected(Error{ErrorKind::InvalidRequest, "malformed URL"});
  }
  // The string libcurl allocated is freed by its own curl_free once copied.
  OwnedCurlString owned(text);
  return std::string(text);
}

void ensure_curl_initialised() {
  // A function-local static, so curl_global_init runs once even when clients are built from
  // several threads.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)result;  // a failure shows as curl_easy_init returning nothing
}

}  // namespace

std::string_view error_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidRequest: return "invalid request";
    case ErrorKind::Connect: return "connection failed";
    case ErrorKind::Tls: return "TLS failure";
    case ErrorKind::Timeout: return "request timed out";
    case ErrorKind::TooManyRedirects: return "too many redirects";
    case ErrorKind::Transport: return "transport failure";
    case ErrorKind::Build: return "client could not be built";
    case ErrorKind::AnswerTooLarge: return "answer too large";
  }
  // Reached only for a value outside the enum.
  return "transport failure";
}

std::string Error::text() const {
  // For example Timeout with "deadline passed" gives "request timed out: deadline passed"; an
  // empty detail gives the kind's text alone.
  return detail.empty() ? std::string(error_text(kind)) : fmt::format("{}: {}", error_text(kind), detail);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& header : headers) {
    if (equals_ignoring_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::string url_for_log(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme = url.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t path = url.find('/', authority);
  const std::size_t at = url.substr(0, path).rfind('@');
  // An '@' only in the path, or no '@' at all, leaves the URL as cut.
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

namespace {

// One pooled connection owner: the handle and the multi handle that drives its
// transfers, whose connection cache keeps the live connections between requests.
struct Connection {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// Takes the pair by value; either handle may be null after a failed init.
void close_connection(Connection connection) {
  if (connection.easy != nullptr) curl_easy_cleanup(connection.easy);
  if (connection.multi != nullptr) curl_multi_cleanup(connection.multi);
}

}  // namespace

// `tls` is what install_tls receives through CURLOPT_SSL_CTX_DATA, so it is pointed to by every
// configured handle.
struct HttpClient::State {
  ClientOptions options;
  std::optional<quorent_http_api::TlsContextSetup> tls;
  application::Mutex<std::vector<Connection>> idle;

  // Reuses the most recently returned pair. The lock is released before a new pair is created, so
  // libcurl's init does not run under it.
  std::optional<Connection> take_connection() {
    {
      auto connections = idle.lock();
      if (!connections->empty()) {
        Connection connection = connections->back();
        connections->pop_back();
        return connection;
      }
    }
    Connection connection{curl_easy_init(), curl_multi_init()};
    if (connection.easy == nullptr || connection.multi == nullptr) {
      close_connection(connection);
      return std::nullopt;
    }
    return connection;
  }

  // A handle whose transfer failed is not reused: its connection may be half-read.
  void discard(Connection connection) { close_connection(connection); }

  void give_back(Connection connection) {
    // Reset keeps the live connections (in the multi handle's cache), TLS sessions
    // and DNS cache.
    curl_easy_reset(connection.easy);
    {
      auto connections = idle.lock();
      // Beyond kMaxIdleHandles the pair is closed rather than kept.
      if (connections->size() < kMaxIdleHandles) {
        connections->push_back(connection);
        return;
      }
    }
    close_connection(connection);
  }

  void configure(CURL* handle) const {
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, options.max_redirects);
    // Zero would mean "no time limit" to libcurl.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(options.timeout.count())));
    curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_connection_timeout.count()));
    // Offers HTTP/2 only over TLS; plain http stays on HTTP/1.1.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Every encoding this libcurl can decode.
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    // The minimum and maximum are combined into one value: TLS 1.2 up to TLS 1.3.
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    if (tls) {
      // The roots come from the set-up alone; the default bundle is not loaded.
      curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, install_tls);
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &*tls);
      // The chain is always judged by the set-up's verifier (which accepts any
      // chain when insecure); the name is libcurl's to check, except when insecure.
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, tls->insecure() ? 0L : 2L);
    }
  }
};

namespace {

// True once the request has gone out, not merely its connection begun.
bool request_sent(CURL* easy) {
  long bytes = 0;
  // CURLINFO_REQUEST_SIZE counts request bytes already sent, and it stays zero while the
  // connection is still being made.
  return curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &bytes) == CURLE_OK && bytes > 0;
}

// Whether the request's deadline has passed; the time left until it otherwise.
std::optional<std::chrono::milliseconds> time_left(Transfer& transfer) {
  // Without a deadline, or when it answers nothing, waits keep their one-second bound and
  // CURLOPT_TIMEOUT_MS alone ends the transfer. A deadline that throws ends it as a time-out.
  if (transfer.deadline == nullptr || !*transfer.deadline) return kLongestPoll;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  try {
    deadline = (*transfer.deadline)();
  } catch (...) {
    return std::nullopt;
  }
  if (!deadline) return kLongestPoll;
  // Rounded up so that a fraction of a millisecond left is not taken as passed: 1500.2 ms left
  // gives 1501.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
  return left;
}

// Drives one transfer to its end as curl_easy_perform would, but gives the caller's
// `while_waiting` the first moment the request is out and its answer awaited, and
// ends the transfer at the request's deadline itself rather than at the next progress
// report (about once a second).
CURLcode perform(const Connection& connection, Transfer& transfer, const std::function<void()>& while_waiting) {
  // Starts true when there is no while_waiting, so the step callback then does nothing.
  bool waited = !while_waiting;
  const DrivenTransfer driven = drive_transfer(
      connection.multi, connection.easy, [&transfer] { return time_left(transfer); },
      [&] {
        if (!waited && request_sent(connection.easy)) {
          waited = true;
          // What arrives meanwhile makes the next wait return at once.
          while_waiting();
        }
      });
  if (!driven.deadline_passed) return driven.code;
  // Setting stop makes send report Timeout with "deadline passed" rather than libcurl's abort
  // text.
  transfer.stop = Transfer::Stop::Deadline;
  return CURLE_ABORTED_BY_CALLBACK;
}

}  // namespace

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpClient::~HttpClient() {
  // Closes the idle pairs under the list's lock.
  for (const Connection& connection : *state_->idle.lock()) close_connection(connection);
}

const ClientOptions& HttpClient::options() const { return state_->options; }

tl::expected<std::unique_ptr<HttpClient>, Error> HttpClient::build(ClientOptions options) {
  ensure_curl_initialised();
  auto state = std::make_unique<State>();
  if (options.tls) {
    // The TLS set-up is prepared before anything else, so a bad configuration is a Build error
    // with the set-up's own text.
    auto setup = quorent_http_api::TlsContextSetup::prepare(*options.tls);
    if (!setup) return tl::unexpected(Error{ErrorKind::Build, setup.error()});
    state->tls = std::move(*setup);
  }
  state->options = std::move(options);
  // Proves libcurl is usable now rather than at the first request.
  auto first = state->take_connection();
  if (!first) return tl::unexpected(Error{ErrorKind::Build, "libcurl could not be initialised"});
  // The proven pair becomes the first idle one, so the first request does not create another.
  state->idle.lock()->push_back(*first);
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(state)));
}

tl::expected<Response, Error> HttpClient::send(const Request& request) {
  auto url = full_url(request);
  if (!url) return tl::unexpected(url.error());

  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The deadline is asked once before any handle is taken, and one already passed fails without a
  // connection.
  if (request.deadline) deadline = request.deadline();
  std::chrono::milliseconds time_limit = state_->options.timeout;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      return tl::unexpected(Error{ErrorKind::Timeout, "deadline passed before the request started"});
    }
    // For example, a 30 s client time-out and a deadline 2.4 s away give a 2400 ms limit.
    time_limit = std::min(time_limit, left);
  }

  const std::optional<Connection> connection = state_->take_connection();
  if (!connection) return tl::unexpected(Error{ErrorKind::Transport, "libcurl could not be initialised"});
  CURL* handle = connection->easy;
  // `failed` starts true, so every early return and every failed transfer closes the pair; only
  // the success path at the end changes it.
  struct GiveBack {
    State* state;
    Connection connection;
    bool failed = true;
    ~GiveBack() {
      if (failed) {
        state->discard(connection);
      } else {
        state->give_back(connection);
      }
    }
  } give_back{state_.get(), *connection};

  state_->configure(handle);
  curl_easy_setopt(handle, CURLOPT_URL, url->c_str());
  // Replaces the time-out set by configure with the one shortened by the deadline.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(time_limit.count())));

  curl_slist* raw_list = nullptr;
  for (const Header& header : request.headers) {
    // A header with an empty value goes out as "Name;", the form libcurl sends as an empty header;
    // "Name:" with nothing after it would make libcurl drop that header.
    const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* next = curl_slist_append(raw_list, line.c_str());
    if (next == nullptr) break;
    raw_list = next;
  }
  OwnedSlist list(raw_list);
  if (request.method == Method::Post) {
    // A body goes out as given: no form content type, no 100-continue round trip.
    if (!names_header(request.headers, "Content-Type")) list.reset(curl_slist_append(list.release(), "Content-Type:"));
    if (!names_header(request.headers, "Expect")) list.reset(curl_slist_append(list.release(), "Expect:"));
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // libcurl reads the body from request.body without copying it, which holds because send blocks
    // until the transfer ends.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.get());

  Response response;
  Transfer transfer;
  transfer.response = &response;
  // The client's default cap is 1 << 20, that is 1048576 bytes.
  transfer.max_bytes = request.max_answer_bytes.value_or(state_->options.max_answer_bytes);
  transfer.discard_body = request.discard_body;
  transfer.deadline = &request.deadline;
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  if (request.deadline) {
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, check_deadline);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    // The progress callback is called only with NOPROGRESS off.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);

  const CURLcode result = perform(*connection, transfer, request.while_waiting);
  // The buffer lives on this stack frame, so it is detached before the pair is reused or closed.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  // An unwanted body cut short still leaves a complete answer to the caller.
  const bool body_cut = result == CURLE_WRITE_ERROR && transfer.stop == Transfer::Stop::BodyNotWanted;
  if (result != CURLE_OK && !body_cut) {
    // The detail is libcurl's buffer text when it wrote one, otherwise the generic text for the
    // code.
    Error error{kind_of(result), detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(result))};
    // A callback's recorded reason replaces the libcurl code, so a capped answer reads "answer too
    // large: more than 1048576 bytes" with the default cap.
    switch (transfer.stop) {
      case Transfer::Stop::TooLarge:
        error = Error{ErrorKind::AnswerTooLarge, fmt::format("more than {} bytes", transfer.max_bytes)};
        break;
      case Transfer::Stop::Deadline: error = Error{ErrorKind::Timeout, "deadline passed"}; break;
      case Transfer::Stop::OutOfMemory: error = Error{ErrorKind::Transport, "out of memory"}; break;
      case Transfer::Stop::BodyNotWanted:
      case Transfer::Stop::None: break;
    }
    log::debug(kTarget, "{} {} failed: {}", request.method == Method::Post ? "POST" : "GET", url_for_log(request.url),
               error.text());
    return tl::unexpected(std::move(error));
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  // A cut body still returns the response, but the pair is closed, since its connection stopped
  // mid-body.
  give_back.failed = body_cut;
  return response;
}

// Builds a GET Request from the parts; other fields keep their defaults (client cap, no deadline).
tl::expected<Response, Error> HttpClient::get(std::string url, Query query, Headers headers) {
  Request request;
  request.url = std::move(url);
  request.query = std::move(query);
  request.headers = std::move(headers);
  return send(request);
}

tl::expected<Response, Error> HttpClient::post(std::string url, Headers headers, std::string body, Query query) {
  Request request;
  request.method = Method::Post;
  request.url = std::move(url);
  request.query = std::move(query);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return send(request);
}

}  // namespace quorent::http_requests
