/*
 * An HTTPS client for the token service built on libcurl's multi interface, with a small pool of
 * handles that keep connections and TLS sessions between requests. post_json takes a handle from
 * the pool and runs one hop at a time through State::perform. It follows redirects itself, but
 * only to the same scheme, host and port, and drops the body for 301, 302 and 303. Each request
 * has a head deadline shared by all hops and, once response headers end, a separate body deadline,
 * enforced by the progress callback under a looser hard curl timeout. Bodies over a byte cap are
 * cut off. The process-wide client is built on first use.
 */
#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "analytics/send_queue.h"
#include "application/fatal_stop.h"
#include "application/sync.h"
#include "auth/token_service.h"
#include "auth_settings.h"
#include "http_requests/curl_owned.h"
#include "http_requests/curl_transfer.h"

namespace quorent::auth {
namespace {

using Clock = std::chrono::steady_clock;
using http_requests::Error;
using http_requests::ErrorKind;
using http_requests::OwnedCurlString;
using http_requests::OwnedSlist;
using http_requests::OwnedUrl;

// A handle given back while four are already idle is closed. Its connection cache is lost with it.
constexpr std::size_t kMaxIdleHandles = 4;

// What one transfer tracks: the answer, the cap, and the two deadlines.
struct Transfer {
  // Set once by post_json and shared by every redirect hop of one request.
  Clock::time_point head_deadline;
  // Added to the moment the blank line that ends a final head arrives, to form body_deadline.
  std::chrono::milliseconds body_limit;
  // Cap on kept body bytes. With a cap of 0, any non-empty chunk sets too_large.
  std::size_t max_body = 0;
  // Empty until a head with status 200 or more ends. Once set, deadline_of uses it instead of
  // head_deadline.
  std::optional<Clock::time_point> body_deadline;
  std::string body;
  // Status of the most recent status line. Interim 1xx heads, and status lines that cannot be
  // read, leave it below 200, so they never start the body clock.
  long last_status = 0;
  bool too_large = false;
  bool timed_out = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Returning fewer bytes than offered makes libcurl abort with a write error. too_large lets
  // perform report the cap instead of that error. For example, with a cap of 1000 and 900 bytes
  // held, a 200-byte chunk is refused.
  if (transfer->body.size() + n > transfer->max_body) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // libcurl passes each header line on its own, including the status line and the blank line that
  // ends each head.
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    // The three characters after the first space are read as the code, so "HTTP/2 200\r\n" gives
    // 200. A status line with no space gives 0.
    transfer->last_status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if ((line == "\r\n" || line == "\n") && transfer->last_status >= 200 && !transfer->body_deadline) {
    // The head is complete: the body now has its own time.
    transfer->body_deadline = Clock::now() + transfer->body_limit;
  }
  // Returning the full length tells libcurl to continue. Any other value aborts the transfer.
  return size * count;
}

// When the transfer must be over now: the head's or the body's deadline, and for a
// refresh that the send loop makes for an event, the exit drain's too.
Clock::time_point deadline_of(const Transfer& transfer) {
  Clock::time_point deadline = transfer.body_deadline.value_or(transfer.head_deadline);
  // The exit drain's tighter deadline applies only on the analytics send loop thread. On any other
  // thread the transfer keeps its own deadline.
  if (analytics::on_send_loop_thread()) {
    if (auto drain = analytics::exit_drain_deadline()) deadline = std::min(deadline, *drain);
  }
  return deadline;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  // A non-zero return makes libcurl abort the transfer. timed_out records that the deadline was
  // the cause, so perform reports a timeout rather than the abort code.
  if (Clock::now() > deadline_of(*transfer)) {
    transfer->timed_out = true;
    return 1;
  }
  return 0;
}

// libcurl calls this with the OpenSSL context when it sets up a TLS connection, and setup is the
// State's tls given through CURLOPT_SSL_CTX_DATA. When apply returns false, the connection fails
// as a certificate problem.
CURLcode install_tls(CURL*, void* context, void* setup) {
  return static_cast<const quorent_http_api::TlsContextSetup*>(setup)->apply(static_cast<SSL_CTX*>(context))
             ? CURLE_OK
             : CURLE_SSL_CERTPROBLEM;
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return ErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return ErrorKind::Tls;
    // Any code not listed, including an abort by a callback, is reported as a transport error.
    default: return ErrorKind::Transport;
  }
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<Origin> origin_of(const std::string& url) {
  OwnedUrl parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin origin;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &origin.scheme}, std::pair{CURLUPART_HOST, &origin.host},
                           std::pair{CURLUPART_PORT, &origin.port}}) {
    char* text = nullptr;
    const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
    if (curl_url_get(parsed.get(), part, &text, flags) != CURLUE_OK) return std::nullopt;
    // Frees the libcurl-allocated string at the end of the iteration, after it has been copied
    // into the origin.
    OwnedCurlString owned(text);
    *out = text;
  }
  std::transform(origin.host.begin(), origin.host.end(), origin.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

bool same_origin(const Origin& a, const Origin& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// A pooled handle and the multi handle that drives it, whose connection cache keeps
// the live connections between requests.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// Either pointer may be null, which take_handle relies on when only one of the two could be
// created.
void close_handle(Handle handle) {
  if (handle.easy != nullptr) curl_easy_cleanup(handle.easy);
  if (handle.multi != nullptr) curl_multi_cleanup(handle.multi);
}

// Runs one transfer as curl_easy_perform would, waiting at most until its deadline.
CURLcode run_transfer(Handle handle, Transfer& transfer) {
  const http_requests::DrivenTransfer driven =
      http_requests::drive_transfer(handle.multi, handle.easy, [&transfer]() -> std::optional<std::chrono::milliseconds> {
        // drive_transfer asks this how long it may still wait. Rounding up means a sub-millisecond
        // remainder still counts as one millisecond.
        return std::chrono::ceil<std::chrono::milliseconds>(deadline_of(transfer) - Clock::now());
      });
  // A deadline reached while waiting is reported the same way as one caught by the progress
  // callback.
  if (driven.deadline_passed) transfer.timed_out = true;
  return driven.code;
}

}  // namespace

// Shared by every call on one client: the limits, the TLS setup and the idle handle pool under its
// mutex.
struct AuthHttpClient::State {
  AuthClientLimits limits;
  quorent_http_api::TlsContextSetup tls;
  application::Mutex<std::vector<Handle>> idle;

  explicit State(quorent_http_api::TlsContextSetup setup) : tls(std::move(setup)) {}

  std::optional<Handle> take_handle() {
    {
      // The pool lock is released before a new pair is built, so other callers are not held up by
      // libcurl's initialisation.
      auto handles = idle.lock();
      if (!handles->empty()) {
        Handle handle = handles->back();
        handles->pop_back();
        return handle;
      }
    }
    // A new pair is built only when the pool is empty. If either half fails, whatever was created
    // is freed and nothing is returned.
    Handle handle{curl_easy_init(), curl_multi_init()};
    if (handle.easy == nullptr || handle.multi == nullptr) {
      close_handle(handle);
      return std::nullopt;
    }
    return handle;
  }

  void give_back(Handle handle) {
    // Reset keeps the live connections (in the multi handle's cache) and TLS sessions
    // for the next use.
    curl_easy_reset(handle.easy);
    {
      auto handles = idle.lock();
      if (handles->size() < kMaxIdleHandles) {
        handles->push_back(handle);
        return;
      }
    }
    close_handle(handle);
  }

  // One hop: no redirect is followed by libcurl itself.
  tl::expected<AuthResponse, Error> perform(Handle pooled, const std::string& url, const std::string* body,
                                            Clock::time_point head_deadline, std::string* location) {
    CURL* handle = pooled.easy;
    // Resetting first keeps settings from the previous use from carrying over, such as POST mode,
    // header lists or callbacks pointing at a Transfer that no longer exists.
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Only https may be used. With automatic following off, libcurl only reports a redirect target
    // and post_json decides whether to go there.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Connections idle for more than 90 seconds are not reused.
    curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, 90L);
    // An empty string offers every encoding libcurl supports and has it decode the body, so
    // max_body counts decoded bytes.
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // TLS 1.2 is the lowest version allowed and TLS 1.3 the highest.
    curl_easy_setopt(handle, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    // libcurl loads no CA file or directory of its own. Trust comes from the TLS context setup
    // applied by install_tls.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, install_tls);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &tls);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // Host name checking is turned off only when the TLS setup reports insecure. Peer verification
    // stays on either way.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, tls.insecure() ? 0L : 2L);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());

    // A hard bound behind the two deadlines, which the progress callback enforces.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline - Clock::now());
    // If earlier hops used up the head budget, this hop fails before anything is sent.
    if (remaining.count() <= 0) return tl::unexpected(Error{ErrorKind::Timeout, "no answer in time"});
    // The hard limit is the remaining head time plus the body allowance plus one second, so the
    // progress callback normally trips first. For example, 3 s of head time and a 10 s body limit
    // give 14000 ms.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>((remaining + limits.body).count()) + 1000L);

    // The callbacks point at this frame's Transfer, which is safe because the next use resets the
    // handle before anything else.
    Transfer transfer;
    transfer.head_deadline = head_deadline;
    transfer.body_limit = limits.body;
    transfer.max_body = limits.max_body_bytes;
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

    OwnedSlist headers;
    if (body != nullptr) {
      curl_slist* list = curl_slist_append(nullptr, "content-type: application/json");
      // An empty Expect header stops libcurl from sending Expect: 100-continue and waiting for an
      // interim answer before the body.
      if (list != nullptr) list = curl_slist_append(list, "Expect:");
      headers.reset(list);
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      // The body is not copied here, so the string must live until the transfer ends. post_json
      // owns it for the whole redirect loop.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
    const CURLcode result = run_transfer(pooled, transfer);
    // The buffer lives on this frame, so it is detached before the handle goes back to the pool.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    // The cap is checked first and the deadline second because either one also makes libcurl
    // return its own abort or write error code.
    if (transfer.too_large) {
      return tl::unexpected(
          Error{ErrorKind::Transport, fmt::format("answer larger than {} bytes", limits.max_body_bytes)});
    }
    if (transfer.timed_out || result == CURLE_OPERATION_TIMEDOUT) {
      // Whether the body deadline had started tells which limit was missed.
      return tl::unexpected(Error{ErrorKind::Timeout, transfer.body_deadline ? "answer body not read in time"
                                                                             : "no answer in time"});
    }
    if (result != CURLE_OK) {
      return tl::unexpected(
          Error{kind_of(result), detail[0] != '\0' ? std::string(detail) : std::string(curl_easy_strerror(result))});
    }
    AuthResponse response;
    // Any status is returned here. Only transport failures become errors in this method.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    char* redirect = nullptr;
    // Set when the answer names a target that libcurl would have followed. The string belongs to
    // the handle, so it is copied out before the next reset.
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
      *location = redirect;
    }
    return response;
  }
};

AuthHttpClient::AuthHttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

AuthHttpClient::~AuthHttpClient() {
  // Closes the handles waiting in the pool.
  for (const Handle& handle : *state_->idle.lock()) close_handle(handle);
}

tl::expected<std::unique_ptr<AuthHttpClient>, Error> AuthHttpClient::build(const quorent_http_api::TlsClientConfig& tls,
                                                                           AuthClientLimits limits) {
  // Runs once per process through static initialisation, and the result is remembered, so a failed
  // global init fails every later build too.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) return tl::unexpected(Error{ErrorKind::Build, "libcurl could not be initialised"});
  auto setup = quorent_http_api::TlsContextSetup::prepare(tls);
  if (!setup) return tl::unexpected(Error{ErrorKind::Build, setup.error()});
  auto state = std::make_unique<State>(std::move(*setup));
  state->limits = limits;
  // One handle is created up front so a libcurl failure shows when the client is built rather than
  // on the first request.
  auto first = state->take_handle();
  if (!first) return tl::unexpected(Error{ErrorKind::Build, "libcurl could not be initialised"});
  state->idle.lock()->push_back(*first);
  return std::unique_ptr<AuthHttpClient>(new AuthHttpClient(std::move(state)));
}

tl::expected<AuthResponse, Error> AuthHttpClient::post_json(const std::string& url, const std::string& body) {
  const auto start_origin = origin_of(url);
  // The parsed starting origin is kept, because every redirect target is compared against it.
  if (!start_origin || start_origin->scheme != "https") {
    return tl::unexpected(Error{ErrorKind::InvalidRequest, "only https addresses are used"});
  }
  const std::optional<Handle> handle = state_->take_handle();
  if (!handle) return tl::unexpected(Error{ErrorKind::Transport, "libcurl could not be initialised"});
  // Puts the handle back in the pool on every exit from the loop, whether it returns a response or
  // an error.
  struct GiveBack {
    State* state;
    Handle handle;
    ~GiveBack() { state->give_back(handle); }
  } give_back{state_.get(), *handle};

  // Set once, so slow hops shorten the time left for later ones.
  const Clock::time_point head_deadline = Clock::now() + state_->limits.head;
  std::string current = url;
  bool post = true;
  for (int hop = 0;; ++hop) {
    std::string location;
    auto response = state_->perform(*handle, current, post ? &body : nullptr, head_deadline, &location);
    if (!response) return response;
    const long status = response->status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A redirect status without a Location is returned to the caller unchanged.
    if (!redirect || location.empty()) return response;
    // hop counts the redirects already followed. With max_redirects at 2, two are followed and the
    // third redirect answer is refused.
    if (hop >= state_->limits.max_redirects) {
      return tl::unexpected(Error{ErrorKind::TooManyRedirects, "too many redirects"});
    }
    // The body carries a credential: it may only go back to the same service.
    const auto next = origin_of(location);
    if (!next || !same_origin(*next, *start_origin)) {
      return tl::unexpected(Error{ErrorKind::Transport, "redirect refused: only https on the same host is followed"});
    }
    // As browsers and common clients do: 301, 302 and 303 continue without the body.
    if (status != 307 && status != 308) post = false;
    // Once post becomes false it stays false, so a later 307 or 308 also goes without the body.
    current = std::move(location);
  }
}

// ---- the process's client and the service's address ----

namespace {

struct ServiceOverride {
  // Empty means the built-in token service host.
  std::optional<std::string> origin;
  AuthClientLimits limits;
};

application::RwLock<ServiceOverride>& service_override() {
  // Allocated once and never freed, so it stays usable while statics are being destroyed.
  static auto* value = new application::RwLock<ServiceOverride>;
  return *value;
}

}  // namespace

// The limits count only if this runs before the first auth_http_client call, because the client is
// built once. The origin is read on every request.
void override_token_service_for_tests(std::string origin, AuthClientLimits limits) {
  auto value = service_override().write();
  value->origin = std::move(origin);
  value->limits = limits;
}

std::string token_service_origin() {
  {
    auto value = service_override().read();
    if (value->origin) return *value->origin;
  }
  return fmt::format("https://{}", settings::kTokenServiceHost);
}

AuthHttpClient& auth_http_client() {
  // The build is attempted once. On failure, null is remembered and every call, the first
  // included, stops the process through fatal_stop.
  static AuthHttpClient* client = [] {
    AuthClientLimits limits = service_override().read()->limits;
    auto built = AuthHttpClient::build(quorent_http_api::client_tls_config(), limits);
    if (!built) return static_cast<AuthHttpClient*>(nullptr);
    return built->release();
  }();
  if (client == nullptr) application::fatal_stop("Failed to build the token service client");
  return *client;
}

}  // namespace quorent::auth
