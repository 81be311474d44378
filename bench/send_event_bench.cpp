// The analytics send path, end to end and in parts, against loopback endpoints that
// answer 204. The endpoints run in a forked child so that what they record stays
// out of this process's resident memory.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "analytics/basic_analytics_observer.h"
#include "analytics/properties_observer.h"
#include "analytics/send_event.h"
#include "analytics/send_params.h"
#include "analytics/send_queue.h"
#include "analytics_event/registry.h"
#include "defaults/object_storage.h"
#include "defaults/properties.h"
#include "global_config/observer.h"
#include "global_config/state.h"
#include "http_requests/http_client.h"
#include "https_test_kit/certificates.h"
#include "https_test_kit/test_server.h"
#include "quorent_http_api/tls_settings.h"

namespace {

using quorent::analytics::AnalyticsEvent;
using quorent::analytics::JsonMap;
namespace https_test_kit = quorent::https_test_kit;

struct Endpoints {
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  std::string ca_pem;
  std::vector<std::uint8_t> ca_der;
  pid_t child = -1;
};
Endpoints endpoints;

std::string http_url(std::string_view path = "") {
  return "http://127.0.0.1:" + std::to_string(endpoints.http_port) + std::string(path);
}
std::string https_url(std::string_view path = "") {
  return "https://localhost:" + std::to_string(endpoints.https_port) + std::string(path);
}

// Answers 204, and "/connections" with the number of connections that carried a
// request so far (the script runs under the server's lock, so it counts itself).
void serve_forever(https_test_kit::TestServer& server) {
  auto newest = std::make_shared<int>(0);
  server.script([newest](const https_test_kit::RecordedRequest& request) {
    *newest = std::max(*newest, request.connection);
    https_test_kit::Reply reply;
    reply.status = 204;
    if (request.path == "/connections") {
      reply.status = 200;
      reply.body = std::to_string(*newest);
    }
    return reply;
  });
}

void start_endpoints() {
  https_test_kit::TestCa ca;
  const https_test_kit::TestCertificate certificate = ca.server_certificate();
  endpoints.ca_pem = ca.root().certificate_pem();
  endpoints.ca_der = ca.root().certificate_der();
  int ports[2];
  int alive[2];
  if (::pipe(ports) != 0 || ::pipe(alive) != 0) std::abort();
  endpoints.child = ::fork();
  if (endpoints.child == 0) {
    ::close(ports[0]);
    ::close(alive[1]);
    https_test_kit::TestServer http;
    https_test_kit::TestServer https(certificate);
    serve_forever(http);
    serve_forever(https);
    const std::uint16_t numbers[2] = {http.port(), https.port()};
    (void)!::write(ports[1], numbers, sizeof numbers);
    char byte;
    (void)!::read(alive[0], &byte, 1);  // returns when the parent ends
    ::_exit(0);
  }
  ::close(ports[1]);
  ::close(alive[0]);
  std::uint16_t numbers[2] = {};
  if (::read(ports[0], numbers, sizeof numbers) != sizeof numbers) std::abort();
  endpoints.http_port = numbers[0];
  endpoints.https_port = numbers[1];
}

int connections(quorent::http_requests::HttpClient& client, bool https) {
  auto response = client.get(https ? https_url("/connections") : http_url("/connections"));
  return response ? std::stoi(response->body) : -1;
}

std::int64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

class FixedProvider : public quorent::analytics_event::PropertiesProvider {
 public:
  explicit FixedProvider(const JsonMap& entries) : entries_(entries) {}
  void provide(JsonMap& properties, const JsonMap&) override {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) properties[it.key()] = it.value();
  }

 private:
  const JsonMap& entries_;
};

// A kill event as supervision publishes it.
AnalyticsEvent typical_event() {
  auto event = AnalyticsEvent::create("wd_kill");
  event.properties["reason"] = "cpu";
  event.properties["pid"] = 31337;
  event.properties["name"] = "quorent-language-server";
  event.properties["cpu"] = 97.53;
  event.properties["memory"] = 1572864000;
  event.properties["last_seen"] = "2024-05-01T12:00:00Z";
  return event;
}

void set_up_process() {
  quorent::analytics_event::set_global_property("client", "vscode");
  quorent::analytics_event::set_global_property("client_version", "1.89.0");
  quorent::analytics_event::set_global_property("session", "5a1b6c0e-2f3d-4e5f-8a9b-0c1d2e3f4a5b");
  // The shared client trusts the endpoints' test authority.
  quorent::quorent_http_api::TlsSettings settings;
  (void)settings.roots.add(endpoints.ca_der);
  quorent::quorent_http_api::store_tls_settings(std::move(settings));
  quorent::analytics::set_send_params_provider(quorent::analytics::send_params_provider(http_url()));
  quorent::analytics::start_send_queue();
}

// Publishes `count` events and returns once the send loop announced the last.
void send_batch(int count) {
  for (int i = 1; i < count; ++i) quorent::analytics_event::publish_event(typical_event());
  auto last = typical_event();
  last.flush_blocking = true;
  quorent::analytics_event::publish_event(std::move(last));
}

void BM_SendPath(benchmark::State& state) {
  const bool https = state.range(0) == 1;
  quorent::analytics::set_send_params_provider(quorent::analytics::send_params_provider(https ? https_url() : http_url()));
  auto& client = quorent::http_requests::shared_http_client();
  send_batch(8);  // connection set up outside the measurement
  const int connections_before = connections(client, https);
  constexpr int kBatch = 64;
  for (auto _ : state) send_batch(kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
  // 0: every event went over the connection opened before the measurement.
  state.counters["new_connections"] = connections(client, https) - connections_before;
  state.SetLabel(https ? "https" : "http");
}
BENCHMARK(BM_SendPath)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CurlKeepAlivePost(benchmark::State& state) {
  const bool https = state.range(0) == 1;
  std::string body;
  {
    auto event = typical_event();
    quorent::analytics::enrich_event(event);
    body = *quorent::analytics::event_body(event.kind, event.properties);
  }
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "x-attempt: 1");
  headers = curl_slist_append(headers, "content-type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  const std::string url = (https ? https_url() : http_url()) + "/notify/v1";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_blob ca{endpoints.ca_pem.data(), endpoints.ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_perform(curl);
  long connects_total = 0;
  for (auto _ : state) {
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("POST failed");
    long connects = 0;
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    connects_total += connects;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["new_connections"] = static_cast<double>(connects_total);
  state.SetLabel(https ? "https" : "http");
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_CurlKeepAlivePost)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EnrichAndSerialise(benchmark::State& state) {
  const AnalyticsEvent published = typical_event();
  for (auto _ : state) {
    AnalyticsEvent event = published;
    quorent::analytics::enrich_event(event);
    auto body = quorent::analytics::event_body(event.kind, event.properties);
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnrichAndSerialise)->Unit(benchmark::kMicrosecond);

// The "Global Config" observer's provider, as the send loop runs it for every event:
// a copy of the shared record, one stat of "last_heartbeat", the decisions and the
// cached Copilot detection. Compare with BM_EnrichAndSerialise (the rest of an
// event's enrichment and serialisation) and BM_SendPath (a whole event).
void BM_GlobalConfigProvider(benchmark::State& state) {
  const quorent::global_config::GlobalConfigObserver observer;
  auto provider = observer.properties_provider();
  const JsonMap globals = quorent::analytics_event::registry_snapshot().global_properties;
  const JsonMap context = JsonMap::object();
  for (auto _ : state) {
    JsonMap properties = globals;
    provider->provide(properties, context);
    benchmark::DoNotOptimize(properties);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GlobalConfigProvider)->Unit(benchmark::kMicrosecond);

// What the built-in observers add to one event: the thirty system properties on
// every kind, and the stored properties (three small sources) on "heartbeat".
void BM_BasicObserver(benchmark::State& state) {
  for (auto _ : state) {
    JsonMap properties = JsonMap::object();
    quorent::analytics::build_system_info(properties);
    benchmark::DoNotOptimize(properties);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BasicObserver)->Unit(benchmark::kMicrosecond);

// The global properties copy alone: the floor under the provider's figure.
void BM_GlobalPropertiesCopy(benchmark::State& state) {
  const JsonMap globals = quorent::analytics_event::registry_snapshot().global_properties;
  for (auto _ : state) {
    JsonMap properties = globals;
    benchmark::DoNotOptimize(properties);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GlobalPropertiesCopy)->Unit(benchmark::kMicrosecond);

void BM_PropertiesObserver(benchmark::State& state) {
  for (auto _ : state) {
    JsonMap properties = JsonMap::object();
    quorent::analytics::stored_properties(properties);
    benchmark::DoNotOptimize(properties);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PropertiesObserver)->Unit(benchmark::kMicrosecond);

void BM_ResidentMemoryAfter100kEvents(benchmark::State& state) {
  quorent::analytics::set_send_params_provider(quorent::analytics::send_params_provider(http_url()));
  for (auto _ : state) {
    const std::int64_t before = resident_kib();
    for (int sent = 0; sent < 100000; sent += 100) send_batch(100);
    state.counters["rss_before_kib"] = static_cast<double>(before);
    state.counters["rss_after_kib"] = static_cast<double>(resident_kib());
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ResidentMemoryAfter100kEvents)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The observers read stored objects and the shared configuration: point every
// location the product uses into a temporary home, with a few stored properties, a
// configuration file and a heartbeat file in it, as on a running installation; no
// welcome page opens.
std::string isolate_home() {
  char pattern[] = "/tmp/quorent-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  const std::string root = pattern;
  ::setenv("HOME", root.c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
  ::setenv("QUORENT_CONFIG_LOCATION", (root + "/config").c_str(), 1);
  ::setenv("QUORENT_DATA_LOCATION", (root + "/data").c_str(), 1);
  ::setenv("GITPOD_REPO_ROOT", "bench", 1);
  const std::filesystem::path config = std::filesystem::path(root) / "config" / "Quorent";
  std::filesystem::create_directories(config);
  std::ofstream(config / "quorent_config.json")
      << R"({"creation_time": "2024-01-02T03:04:05Z", "guuid": "g", "generation": 42, "beta_enabled": "No"})";
  std::ofstream(config / "last_heartbeat") << "";
  quorent::defaults::set_property("session", "5a1b6c0e");
  quorent::defaults::set_version_property("installed_from", "marketplace");
  (void)quorent::defaults::store_object_text(quorent::defaults::default_object_storage(), "global_properties",
                                             R"({"channel":"stable","team":"core"})");
  return root;
}

int main(int argc, char** argv) {
  https_test_kit::clear_proxy_environment();
  const std::string home = isolate_home();
  // Before any thread exists, so that the child forks cleanly.
  start_endpoints();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  set_up_process();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(endpoints.child, SIGTERM);
  ::waitpid(endpoints.child, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  // The send loop is still running: end without tearing process-wide values down.
  std::fflush(nullptr);
  ::_exit(0);
}
