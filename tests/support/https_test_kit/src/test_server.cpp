/*
 * Runs a small HTTP/1.1 server on loopback, optionally over TLS. The constructor binds an
 * OS-chosen port and starts an accept thread. Each accepted socket gets a Connection whose own
 * thread runs serve, which parses requests in turn, records each one, asks reply_for for the
 * answer and writes it. One mutex guards the recorded requests, routes, handler, default reply,
 * connection list, stopping flag and TLS context. Its condition variable wakes both threads
 * waiting for requests and replies that are delaying or stalling once stop sets the flag. The
 * destructor calls stop.
 */
#include "https_test_kit/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "application/thread.h"

namespace quorent::https_test_kit {
namespace {

// This is the largest request head accepted; a connection whose buffer passes it without a blank
// line is dropped.
constexpr std::size_t kMaxHead = 64 * 1024;

// Names match when their lengths are equal and their letters agree ignoring ASCII case:
// "content-length" matches "Content-Length", but "Content-Lengths" does not.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                std::tolower(static_cast<unsigned char>(y)); });
}

// Strips spaces and tabs at both ends, and a carriage return at the end.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Codes that are not listed get the generic phrase "Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// stop closes fd, not serve. serve sets tls under the mutex, so stop can free it after joining the
// thread.
struct TestServer::Connection {
  int fd = -1;
  int number = 0;
  SSL* tls = nullptr;
  std::thread thread;

  // The result is the number of bytes read, or zero or less at end or on error, for either
  // transport.
  long read(char* buffer, std::size_t size) {
    if (tls != nullptr) return SSL_read(tls, buffer, static_cast<int>(size));
    return ::recv(fd, buffer, size, 0);
  }
  // Loops because one write may send only part of the data. MSG_NOSIGNAL keeps a vanished peer
  // from raising SIGPIPE on plain sockets. Returns false as soon as any write fails.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const long n = tls != nullptr ? SSL_write(tls, data.data(), static_cast<int>(data.size()))
                                    : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

TestServer::TestServer() {
  // A client that hangs up mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 the OS picks a free port, which getsockname reads back below.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = application::spawn_thread("test-server-accept", [this] { accept_loop(); });
}

TestServer::TestServer(const TestCertificate& certificate, const std::vector<TestCertificate>& chain) : TestServer() {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  // The chain belongs to the certificate in use, so it is added after it.
  bool ready = context != nullptr && SSL_CTX_use_certificate(context, certificate.certificate()) == 1 &&
               SSL_CTX_use_PrivateKey(context, certificate.key()) == 1;
  for (const TestCertificate& link : chain) ready = ready && SSL_CTX_add1_chain_cert(context, link.certificate()) == 1;
  if (!ready) {
    SSL_CTX_free(context);
    // Stops the accept thread that is already running before throwing. A later stop returns early
    // at its guard.
    stop();
    throw std::runtime_error("cannot set up the server's TLS");
  }
  // tls_ is set under the mutex because the accept thread is already running, and serve reads tls_
  // under the same lock.
  std::lock_guard<std::mutex> lock(mutex_);
  tls_.reset(context, SSL_CTX_free);
}

TestServer::~TestServer() { stop(); }

std::string TestServer::url(std::string_view path_and_query) const { return url_on("127.0.0.1", path_and_query); }

std::string TestServer::url_on(std::string_view host, std::string_view path_and_query) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
         std::string(path_and_query);
}

void TestServer::on(std::string path, Reply reply) { on(std::move(path), std::vector<Reply>{std::move(reply)}); }

void TestServer::on(std::string path, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[std::move(path)] = std::move(replies);
}

void TestServer::script(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void TestServer::set_default(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_reply_ = std::move(reply);
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool TestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

int TestServer::connections_accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(connections_.size());
}

void TestServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns early only when an earlier stop has already closed the listener.
    if (stopping_ && listener_ < 0) return;
    stopping_ = true;
  }
  changed_.notify_all();
  // shutdown wakes the accept thread blocked in accept4; that thread then sees stopping_ and
  // returns.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  // No connection is added once the acceptor has ended.
  for (auto& connection : connections_) ::shutdown(connection->fd, SHUT_RDWR);
  for (auto& connection : connections_) {
    if (connection->thread.joinable()) connection->thread.join();
    if (connection->tls != nullptr) SSL_free(connection->tls);
    ::close(connection->fd);
  }
}

void TestServer::accept_loop() {
  for (;;) {
    // The lock is taken only after accept returns. A connection that arrives while stopping is
    // closed without being listed.
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // EINTR and ECONNABORTED are retried; any other accept error ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    // Connections are numbered by list size plus one, so the first is 1 and connections_accepted
    // equals the last number.
    connection->number = static_cast<int>(connections_.size()) + 1;
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->thread = application::spawn_thread("test-server-conn", [this, raw] { serve(*raw); });
  }
}

// The handler wins over routes, and routes match the exact path. A route holding [a, b, c] answers
// a, then b, then c for every later request, since the last reply is never erased. The handler
// runs with the mutex held, so it must not call the server's locking methods.
Reply TestServer::reply_for(const RecordedRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handler_) return handler_(request);
  auto route = routes_.find(request.path);
  if (route == routes_.end() || route->second.empty()) return default_reply_;
  Reply reply = route->second.front();
  if (route->second.size() > 1) route->second.erase(route->second.begin());
  return reply;
}

void TestServer::serve(Connection& connection) {
  std::shared_ptr<SSL_CTX> tls;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tls = tls_;
  }
  if (tls) {
    SSL* session = SSL_new(tls.get());
    if (session == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connection.tls = session;
    }
    SSL_set_fd(session, connection.fd);
    // A client that refuses the certificate ends the handshake here.
    if (SSL_accept(session) != 1) {
      ERR_clear_error();
      return;
    }
  }
  std::string buffer;
  char chunk[16 * 1024];
  for (;;) {
    std::size_t head_end;
    // Reads until the blank line that ends the head. Bytes after it may already belong to the body
    // or to a following request, and they stay in buffer.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead) return;
      const long n = connection.read(chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    RecordedRequest request;
    request.connection = connection.number;
    std::string_view head(buffer.data(), head_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const std::size_t first_space = request_line.find(' ');
    const std::size_t second_space = request_line.find(' ', first_space + 1);
    // A request line without two spaces ends the connection without an answer.
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) return;
    request.method = std::string(request_line.substr(0, first_space));
    const std::string_view target = request_line.substr(first_space + 1, second_space - first_space - 1);
    const std::size_t question = target.find('?');
    // With no '?' the substr length is npos, so the whole target becomes the path.
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
      const std::size_t end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
      const std::size_t colon = line.find(':');
      // Header lines without a colon are skipped.
      if (colon == std::string_view::npos) continue;
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    std::size_t body_length = 0;
    // Content-Length is the only body framing read here. A request without it has an empty body,
    // and a value strtoull cannot parse counts as 0.
    if (auto length = request.header("Content-Length")) body_length = std::strtoull(length->c_str(), nullptr, 10);
    // Drops the head and its four-byte blank line, leaving buffer at the start of the body.
    buffer.erase(0, head_end + 4);
    while (buffer.size() < body_length) {
      const long n = connection.read(chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    request.body = buffer.substr(0, body_length);
    // Bytes past the body stay in buffer for the next request on this connection.
    buffer.erase(0, body_length);
    const bool client_closes = request.header("Connection").has_value() && same_name(*request.header("Connection"), "close");

    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The request is recorded before its reply is chosen, so wait_for_requests sees it even when
      // the reply stalls or hangs up.
      requests_.push_back(request);
    }
    changed_.notify_all();

    const Reply reply = reply_for(request);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Both waits use the shared condition variable, so stop ends a stall or a delay at once. A
      // zero delay returns immediately unless the server is stopping. A wait that ends because of
      // stop returns without answering.
      if (reply.stall) {
        changed_.wait(lock, [&] { return stopping_; });
        return;
      }
      if (changed_.wait_for(lock, reply.delay, [&] { return stopping_; })) return;
    }
    if (reply.hang_up) {
      // The descriptor stays open until stop(); the client must see the end now.
      ::shutdown(connection.fd, SHUT_RDWR);
      return;
    }
    // An endless answer has no Content-Length and says Connection: close. An empty body is
    // replaced by 64 KiB of 'x' per write. stopping_ is checked before each piece, and shutdown in
    // stop makes a blocked write fail.
    if (reply.endless) {
      std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      for (const auto& [name, value] : reply.headers) answer += name + ": " + value + "\r\n";
      answer += "Connection: close\r\n\r\n";
      if (!connection.write_all(answer)) return;
      const std::string piece = reply.body.empty() ? std::string(64 * 1024, 'x') : reply.body;
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (stopping_) return;
        }
        if (!connection.write_all(piece)) return;
      }
    }
    // Normal answers always carry Content-Length, so the same connection can serve the next
    // request. It ends when the reply or the client asked for close, or when the write fails.
    std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    answer += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const auto& [name, value] : reply.headers) answer += name + ": " + value + "\r\n";
    if (reply.close) answer += "Connection: close\r\n";
    answer += "\r\n" + reply.body;
    if (!connection.write_all(answer) || reply.close || client_closes) return;
  }
}

// Removes the lower-case and upper-case forms of each proxy variable, including the no_proxy
// lists.
void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

}  // namespace quorent::https_test_kit
