#pragma once

// Whether a Docker Engine answers on this machine: its API ping over the engine's
// Unix socket.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quorent::system_util {

// The engine's socket: the path of DOCKER_HOST when it names a "unix://" socket,
// else /var/run/docker.sock (a DOCKER_HOST of another scheme is not this machine's
// local socket).
std::string docker_socket_path(const char* docker_host);

class DockerPing {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    std::string socket_path;
    // A stalled engine must not hold the caller for long.
    std::chrono::milliseconds limit{1000};
    // After a ping ran out of time the engine is taken as not running, without
    // asking, for this long.
    std::chrono::milliseconds pause_after_timeout{60'000};
    Clock clock = [] { return std::chrono::steady_clock::now(); };
  };

  explicit DockerPing(Options options);

  // GET /v1.43/_ping; true for an answer of 200 to 299 within the limit, and
  // before `deadline` when there is one. Any thread may call it.
  bool ping(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

 private:
  Options options_;
  // steady_clock ticks before which no ping is tried.
  mutable std::atomic<std::int64_t> paused_until_;
};

}  // namespace quorent::system_util
