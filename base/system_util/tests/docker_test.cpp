/*
 * Checks DockerPing against a fake engine that listens on a Unix socket in a temporary directory.
 * The fake serves on its own thread, counting connections and recording each request's headers.
 * Tests cover how DOCKER_HOST maps to a socket path, which replies count as running, the immediate
 * false when there is no socket, the pause after a timeout (driven by an injected clock), and a
 * deadline that cuts a ping short without starting that pause.
 */
#include "system_util/docker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application/thread.h"
#include "test_support/temp_env.h"

namespace quorent::system_util {
namespace {

using namespace std::chrono_literals;

// A stand-in Docker Engine on a Unix socket: it reads one request per connection
// and writes `reply`, or, with no reply, holds the connection open without a word.
class FakeEngine {
 public:
  // If setup fails, the test is marked failed and no thread is started, so the destructor only
  // closes the descriptors that were opened.
  FakeEngine(std::string path, std::string reply) : path_(std::move(path)), reply_(std::move(reply)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zero-initialised, so copying at most size-1 bytes always leaves a
    // terminating zero.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_;
      return;
    }
    thread_ = application::spawn_thread("fake-docker", [this] { serve(); });
  }
  // Writing to the pipe wakes the serving thread's poll and makes it leave its loop. Held
  // connections are closed by that thread before join returns.
  ~FakeEngine() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  int connections() const { return connections_.load(); }
  std::string first_request() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.empty() ? std::string() : requests_.front();
  }

 private:
  void serve() {
    std::vector<int> held;
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // A stop signal wins even when a connection is waiting in the same poll.
      if (fds[1].revents != 0) break;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      // With no reply, the connection is kept open unread, so the client waits until its own time
      // limit or deadline.
      if (reply_.empty()) {
        held.push_back(client);
        continue;
      }
      std::string request;
      char buffer[1024];
      // Reads until the end of the headers. It gives up if the client closes or stays silent for 5
      // seconds, and records whatever was read.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd in{client, POLLIN, 0};
        if (::poll(&in, 1, 5000) <= 0) break;
        const ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      (void)!::write(client, reply_.data(), reply_.size());
      ::close(client);
    }
    for (int fd : held) ::close(fd);
  }

  std::string path_;
  std::string reply_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// For example, reply(204, "") gives "HTTP/1.1 204 X\r\nContent-Length: 0\r\nConnection:
// close\r\n\r\n"; only the status number matters to the ping.
std::string reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(DockerSocketPath, UnixDockerHostElseTheDefaultSocket) {
  const struct {
    const char* docker_host;
    std::string path;
  } cases[] = {
      {nullptr, "/var/run/docker.sock"},
      {"", "/var/run/docker.sock"},
      {"unix:///run/user/1000/docker.sock", "/run/user/1000/docker.sock"},
      {"unix://", "/var/run/docker.sock"},
      {"tcp://10.0.0.1:2375", "/var/run/docker.sock"},
      {"ssh://me@host", "/var/run/docker.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(docker_socket_path(c.docker_host), c.path) << (c.docker_host ? c.docker_host : "unset");
}

// Each case gets its own socket file and engine. Exactly one connection per ping shows that a
// failed answer is not retried. The 64 KiB body is over the ping's 4096-byte answer cap, so the
// transfer is aborted even though the status is 200.
TEST(DockerPing, AnswersOfAnEngine) {
  test_support::TempDir dir;
  const struct {
    std::string reply;
    bool running;
  } cases[] = {
      {reply(200, "OK"), true},
      {reply(204, ""), true},
      {reply(500, "down"), false},
      {reply(404, "page not found"), false},
      {"not http at all\r\n\r\n", false},
      // An answer far longer than a ping's is cut off.
      {reply(200, std::string(64 * 1024, 'x')), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = (dir.path() / ("e" + std::to_string(n++) + ".sock")).string();
    FakeEngine engine(path, c.reply);
    DockerPing ping(DockerPing::Options{path});
    EXPECT_EQ(ping.ping(), c.running) << c.reply.substr(0, 40);
    EXPECT_EQ(engine.connections(), 1);
    const std::string request = engine.first_request();
    EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /v1.43/_ping HTTP/1.1");
  }
}

// A missing path and a regular file both fail the stat check before any connection. The stale
// socket's file remains after its listener closed, so it passes the check, but the connection is
// refused.
TEST(DockerPing, NoEngineIsFalseAtOnce) {
  test_support::TempDir dir;
  const auto not_a_socket = dir.write("docker.sock", "x");
  for (const std::string& path : {(dir.path() / "missing.sock").string(), not_a_socket.string()}) {
    DockerPing ping(DockerPing::Options{path});
    EXPECT_FALSE(ping.ping()) << path;
  }
  // A socket nobody listens on any more.
  const std::string stale = (dir.path() / "stale.sock").string();
  { FakeEngine gone(stale, reply(200, "OK")); }
  EXPECT_FALSE(DockerPing(DockerPing::Options{stale}).ping());
}

// A stalled engine costs one limit, then is not asked again for a minute.
TEST(DockerPing, StalledEngineTimesOutAndRestsAMinute) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "stalled.sock").string();
  FakeEngine engine(path, "");
  // Shared so that the clock copied into the pinger's options sees each change to `now`.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  DockerPing::Options options{path};
  options.clock = [now] { return *now; };
  ASSERT_EQ(options.limit, 1s);
  ASSERT_EQ(options.pause_after_timeout, 60s);
  DockerPing ping(options);

  // Curl's time limit runs on the real clock; the injected clock only decides the pause.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ping.ping());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s) << "bounded by the limit, not by the engine";
  EXPECT_EQ(engine.connections(), 1);

  *now += 59s;
  // The pause ends 60 seconds after the timeout, so at +59 s the engine is still not asked.
  EXPECT_FALSE(ping.ping());
  EXPECT_EQ(engine.connections(), 1) << "no second try within the pause";
  *now += 2s;
  // At +61 s the pause is over and the engine is asked again; this ping also times out, so a new
  // pause begins.
  EXPECT_FALSE(ping.ping());
  EXPECT_EQ(engine.connections(), 2);
}

// At exit a ping ends by the drain's deadline, however long its own limit; one cut
// short that way says nothing of the engine, so the next ping asks again.
TEST(DockerPing, ADeadlineCutsThePingShortWithoutRestingTheEngine) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "stalled.sock").string();
  FakeEngine engine(path, "");
  DockerPing::Options options{path};
  options.limit = 120s;
  DockerPing ping(options);

  // A deadline already past returns before the socket check, so nothing connects.
  EXPECT_FALSE(ping.ping(std::chrono::steady_clock::now() - 1ms));
  EXPECT_EQ(engine.connections(), 0) << "nothing is asked once the deadline has passed";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(ping.ping(started + 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "bounded by the deadline, not by the limit";
    EXPECT_EQ(engine.connections(), attempt);
  }
}

}  // namespace
}  // namespace quorent::system_util
