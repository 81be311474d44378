#include "system_util/docker.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace quorent::system_util {
namespace {

constexpr std::string_view kDefaultSocket = "/var/run/docker.sock";
// The engine answers "OK"; anything longer than this is not a ping's answer.
constexpr std::size_t kAnswerCap = 4096;

struct EasyFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

extern "C" std::size_t keep_capped(char* data, std::size_t size, std::size_t count, void* user) {
  auto* kept = static_cast<std::size_t*>(user);
  const std::size_t bytes = size * count;
  if (*kept + bytes > kAnswerCap) return 0;  // ends the transfer with a write error
  *kept += bytes;
  (void)data;
  return bytes;
}

}  // namespace

std::string docker_socket_path(const char* docker_host) {
  constexpr std::string_view kUnix = "unix://";
  if (docker_host != nullptr) {
    const std::string_view host(docker_host);
    if (host.substr(0, kUnix.size()) == kUnix && host.size() > kUnix.size()) {
      return std::string(host.substr(kUnix.size()));
    }
  }
  return std::string(kDefaultSocket);
}

DockerPing::DockerPing(Options options)
    : options_(std::move(options)), paused_until_(std::chrono::steady_clock::time_point::min().time_since_epoch().count()) {}

bool DockerPing::ping(std::optional<std::chrono::steady_clock::time_point> deadline) const {
  if (options_.clock().time_since_epoch().count() < paused_until_.load(std::memory_order_relaxed)) return false;
  std::chrono::milliseconds limit = options_.limit;
  if (deadline) {
    const auto left = std::chrono::floor<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    limit = std::min(limit, left);
  }
  // Without a socket there is no engine: no need to build a request.
  struct stat info{};
  if (::stat(options_.socket_path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;

  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return false;
  std::size_t kept = 0;
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_UNIX_SOCKET_PATH, options_.socket_path.c_str());
  // The host part only names the engine in the request; the socket is what is dialled.
  curl_easy_setopt(handle, CURLOPT_URL, "http://localhost/v1.43/_ping");
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keep_capped);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &kept);
  const CURLcode result = curl_easy_perform(handle);
  // A ping cut short by the deadline says nothing about the engine.
  if (result == CURLE_OPERATION_TIMEDOUT && limit == options_.limit) {
    const auto resume = options_.clock() + options_.pause_after_timeout;
    paused_until_.store(resume.time_since_epoch().count(), std::memory_order_relaxed);
    return false;
  }
  if (result != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299;
}

}  // namespace quorent::system_util
