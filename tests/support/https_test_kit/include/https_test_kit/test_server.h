#pragma once

// An HTTP or HTTPS server on 127.0.0.1 (port chosen by the OS) that records every
// request exactly as it arrived and answers from a per-test script. HTTP/1.1 with
// keep-alive, so a client's connection reuse shows in `connections_accepted`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "https_test_kit/certificates.h"

namespace quorent::https_test_kit {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  // Without the query.
  std::string path;
  // The raw query after "?", still encoded; empty when there is none.
  std::string query;
  // In the order the client sent them, names as sent.
  HeaderList headers;
  std::string body;
  // 1 for the first connection the server accepted, 2 for the next, ...
  int connection = 0;

  // First header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // Never answers; the connection is held until the server stops.
  bool stall = false;
  // Closes the connection after this answer.
  bool close = false;
  // Closes the connection without answering at all.
  bool hang_up = false;
  // Sends `body` again and again without a length, until the client goes away or the
  // server stops: an answer that never ends.
  bool endless = false;

  static Reply redirect(int status, std::string location) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
  }
};

class TestServer {
 public:
  // Plain HTTP.
  TestServer();
  // HTTPS presenting this certificate, with its key, followed by `chain` (the
  // intermediate authorities a client needs to reach its root).
  explicit TestServer(const TestCertificate& certificate, const std::vector<TestCertificate>& chain = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>" + path_and_query.
  std::string url(std::string_view path_and_query = "/") const;
  // The same with another host name (for example "localhost").
  std::string url_on(std::string_view host, std::string_view path_and_query = "/") const;

  // Answers every request for `path` (query ignored) with `reply`.
  void on(std::string path, Reply reply);
  // Answers successive requests for `path` with these replies; the last repeats.
  void on(std::string path, std::vector<Reply> replies);
  // Decides every answer; overrides the routes.
  void script(std::function<Reply(const RecordedRequest&)> handler);
  // Answer for paths without a route; 200 with an empty body unless set.
  void set_default(Reply reply);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests were recorded.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  int connections_accepted() const;

  // Releases stalled answers, closes every connection and joins the threads.
  void stop();

 private:
  struct Connection;
  void accept_loop();
  void serve(Connection& connection);
  Reply reply_for(const RecordedRequest& request);

  std::shared_ptr<SSL_CTX> tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::vector<Reply>> routes_;
  std::function<Reply(const RecordedRequest&)> handler_;
  Reply default_reply_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

// Removes the proxy variables that would route loopback requests elsewhere.
void clear_proxy_environment();

}  // namespace quorent::https_test_kit
