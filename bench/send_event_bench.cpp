// The analytics send path, end to end and in parts, against loopback endpoints that
// answer 204. The endpoints run in a forked child so that what they record stays
// out of this process's resident memory.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "analytics/analytics_metrics.h"
#include "analytics/basic_analytics_observer.h"
#include "analytics/properties_observer.h"
#include "analytics/send_event.h"
#include "analytics/send_params.h"
#include "analytics/send_queue.h"
#include "analytics_event/analytics_event.h"
#include "analytics_event/registry.h"
#include "async_world/event_bus.h"
#include "defaults/object_storage.h"
#include "defaults/properties.h"
#include "global_config/lifecycle.h"
#include "global_config/observer.h"
#include "global_config/state.h"
#include "http_requests/http_client.h"
#include "https_test_kit/certificates.h"
#include "https_test_kit/test_server.h"
#include "platform/memory.h"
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

// The endpoints stand in for a remote server: on processors of their own, so that
// the sender's work does not delay their answers by sharing a processor with them
// (the scheduler tends to wake a loopback peer on the waker's processor). Both the
// whole path and the bare loop run under the same split.
struct ProcessorSplit {
  cpu_set_t sender;
  cpu_set_t endpoints;
  bool split = false;
};

ProcessorSplit processors;

ProcessorSplit split_processors() {
  ProcessorSplit halves{};
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return halves;
  CPU_ZERO(&halves.sender);
  CPU_ZERO(&halves.endpoints);
  int seen = 0;
  const int half = CPU_COUNT(&allowed) / 2;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, seen++ < half ? &halves.endpoints : &halves.sender);
  }
  halves.split = true;
  return halves;
}

void start_endpoints() {
  processors = split_processors();
  auto keep_to = [&](const cpu_set_t& set) {
    if (processors.split) (void)::sched_setaffinity(0, sizeof set, &set);
  };
  https_test_kit::TestCa ca;
  const https_test_kit::TestCertificate certificate = ca.server_certificate();
  endpoints.ca_pem = ca.root().certificate_pem();
  endpoints.ca_der = ca.root().certificate_der();
  int ports[2];
  int alive[2];
  if (::pipe(ports) != 0 || ::pipe(alive) != 0) std::abort();
  endpoints.child = ::fork();
  if (endpoints.child == 0) {
    keep_to(processors.endpoints);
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
  keep_to(processors.sender);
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

std::shared_ptr<quorent::analytics::MetricsRegistry> metrics_registry;

// Processor time of every thread of this process (the endpoints run in the child).
std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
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
  // Every observer the watchdog registers: "Basic" and "properties-observer" (which
  // the send path registers at its first event anyway), "Global Config", and the
  // metrics observer on "wd_heartbeat" over a recorder the send path feeds.
  quorent::analytics::register_basic_observer_once();
  quorent::analytics::register_properties_observer_once();
  quorent::global_config::register_global_config_observer();
  metrics_registry = std::make_shared<quorent::analytics::MetricsRegistry>();
  quorent::analytics::install_metrics_recorder(*metrics_registry);
  quorent::analytics_event::register_observer(std::make_unique<quorent::analytics::MetricsObserver>(
      "wd_heartbeat",
      std::make_shared<quorent::analytics::MetricsPoller>(metrics_registry, quorent::analytics::MetricsFilter::all())));
  std::string names;
  for (const auto& observer : quorent::analytics_event::registry_snapshot().observers) names += observer->name() + ";";
  if (names != "Basic;properties-observer;Global Config;MetricsObserver;") {
    std::fprintf(stderr, "unexpected observers: %s\n", names.c_str());
    std::abort();
  }
  quorent::analytics::start_send_queue();
}

// Publishes `count` events and returns once the send loop announced the last.
void send_batch(int count) {
  for (int i = 1; i < count; ++i) quorent::analytics_event::publish_event(typical_event());
  auto last = typical_event();
  last.flush_blocking = true;
  quorent::analytics_event::publish_event(std::move(last));
}

// Publishes `count` events and returns once the send loop announced the last,
// watched by polling the flushed topic: no publisher of the watchdog waits for its
// events, so none is woken at each announcement here either.
void send_round(int count) {
  auto announced = quorent::analytics_event::flushed_topic().subscribe();
  std::string last_id;
  for (int i = 0; i < count; ++i) {
    auto event = typical_event();
    if (i + 1 == count) last_id = event.id;
    quorent::analytics_event::publish_event(std::move(event));
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto result = announced.try_recv();
    if (auto* id = std::get_if<std::string>(&result)) {
      if (*id == last_id) return;
      continue;
    }
    if (!std::holds_alternative<quorent::async_world::TopicEmpty>(result) ||
        std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "the round's last event was not announced\n");
      std::abort();
    }
    timespec pause{0, 20000};
    ::nanosleep(&pause, nullptr);
  }
}

void BM_SendPath(benchmark::State& state) {
  const bool https = state.range(0) == 1;
  quorent::analytics::set_send_params_provider(quorent::analytics::send_params_provider(https ? https_url() : http_url()));
  auto& client = quorent::http_requests::shared_http_client();
  send_batch(8);  // connection set up outside the measurement
  const int connections_before = connections(client, https);
  constexpr int kBatch = 64;
  for (auto _ : state) send_round(kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
  // 0: every event went over the connection opened before the measurement.
  state.counters["new_connections"] = connections(client, https) - connections_before;
  state.SetLabel(https ? "https" : "http");
}
BENCHMARK(BM_SendPath)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: one libcurl handle POSTing the same enriched body over one kept-alive
// connection, with the headers the send path sends.
class BareLoop {
 public:
  explicit BareLoop(bool https) {
    auto event = typical_event();
    quorent::analytics::enrich_event(event);
    body_ = *quorent::analytics::event_body(event.kind, event.properties);
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(headers_, "x-attempt: 1");
    headers_ = curl_slist_append(headers_, "content-type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    url_ = (https ? https_url() : http_url()) + "/notify/v1";
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_blob ca{endpoints.ca_pem.data(), endpoints.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_perform(curl_);
  }
  BareLoop(const BareLoop&) = delete;
  BareLoop& operator=(const BareLoop&) = delete;
  ~BareLoop() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }

  // False when a POST failed.
  bool post() { return curl_easy_perform(curl_) == CURLE_OK; }
  long connects() const {
    long connects = 0;
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &connects);
    return connects;
  }

 private:
  std::string body_;
  std::string url_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

void BM_CurlKeepAlivePost(benchmark::State& state) {
  const bool https = state.range(0) == 1;
  BareLoop bare(https);
  long connects_total = 0;
  for (auto _ : state) {
    if (!bare.post()) state.SkipWithError("POST failed");
    connects_total += bare.connects();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["new_connections"] = static_cast<double>(connects_total);
  state.SetLabel(https ? "https" : "http");
}
BENCHMARK(BM_CurlKeepAlivePost)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The ids of this process's threads.
std::vector<pid_t> thread_ids() {
  std::vector<pid_t> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.push_back(static_cast<pid_t>(std::stoi(task.path().filename().string())));
  }
  return ids;
}

std::string thread_name(pid_t tid) {
  std::string name;
  std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm"), name);
  return name;
}

// The send loop and the bare loop run on one processor of the sender's half, so
// that the ratio compares the two loops and not two processors of a shared
// machine (whose speeds differ from one to another and from run to run); every
// other thread of this process keeps to the rest of the half.
class SameProcessor {
 public:
  SameProcessor() {
    if (!processors.split || CPU_COUNT(&processors.sender) < 2) return;
    rest_ = processors.sender;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &rest_)) continue;
      CPU_ZERO(&loop_);
      CPU_SET(cpu, &loop_);
      CPU_CLR(cpu, &rest_);
      break;
    }
    const std::vector<pid_t> threads = thread_ids();
    const auto send_loop = std::count_if(threads.begin(), threads.end(),
                                         [](pid_t tid) { return thread_name(tid) == "analytics-send-"; });
    if (send_loop != 1) return;
    for (const pid_t tid : threads) {
      (void)::sched_setaffinity(tid, sizeof rest_, thread_name(tid) == "analytics-send-" ? &loop_ : &rest_);
    }
    active_ = true;
  }
  SameProcessor(const SameProcessor&) = delete;
  SameProcessor& operator=(const SameProcessor&) = delete;
  ~SameProcessor() {
    if (!active_) return;
    for (const pid_t tid : thread_ids()) (void)::sched_setaffinity(tid, sizeof processors.sender, &processors.sender);
  }

  // The calling thread to the loops' processor, or away from it.
  void join_loop() const {
    if (active_) (void)::sched_setaffinity(0, sizeof loop_, &loop_);
  }
  void leave_loop() const {
    if (active_) (void)::sched_setaffinity(0, sizeof rest_, &rest_);
  }
  bool active() const { return active_; }

 private:
  cpu_set_t loop_{};
  cpu_set_t rest_{};
  bool active_ = false;
};

// The whole path and the floor, in alternating rounds in one run, so that the
// machine's load weighs on both alike. A round is as long as the events topic
// allows without the publisher overrunning the send loop, so that starting and
// draining the pipeline each round (a cost a running sender does not have) weighs
// little. The second argument picks how a round's end is seen: 0 as the watchdog
// publishes (nobody waits; the end is polled on the flushed topic), 1 through a
// flush-blocking publisher, which the event bus wakes at every announcement.
// "ratio" is the whole path's events per second over the floor's; the processor
// times count every thread of this process (the send loop and the event bus's
// workers included) per event.
struct SideBySide {
  double ratio = 0;
  double whole_per_second = 0;
  double bare_per_second = 0;
};
SideBySide side_by_side[2][2];  // [https][flush waiter]

void BM_SideBySide(benchmark::State& state) {
  const bool https = state.range(0) == 1;
  const bool flush_waiter = state.range(1) == 1;
  quorent::analytics::set_send_params_provider(quorent::analytics::send_params_provider(https ? https_url() : http_url()));
  BareLoop bare(https);
  send_batch(8);
  constexpr int kRound = static_cast<int>(quorent::async_world::kTopicCapacity) - 8;
  using Clock = std::chrono::steady_clock;
  Clock::duration whole_time{};
  Clock::duration bare_time{};
  std::chrono::nanoseconds whole_cpu{};
  std::chrono::nanoseconds bare_cpu{};
  std::int64_t rounds = 0;
  const SameProcessor same_processor;
  for (auto _ : state) {
    same_processor.leave_loop();
    auto cpu = process_cpu_time();
    auto start = Clock::now();
    if (flush_waiter) {
      send_batch(kRound);
    } else {
      send_round(kRound);
    }
    auto middle = Clock::now();
    const auto cpu_middle = process_cpu_time();
    same_processor.join_loop();
    for (int i = 0; i < kRound; ++i) {
      if (!bare.post()) state.SkipWithError("POST failed");
    }
    bare_time += Clock::now() - middle;
    bare_cpu += process_cpu_time() - cpu_middle;
    whole_time += middle - start;
    whole_cpu += cpu_middle - cpu;
    ++rounds;
  }
  const double events = static_cast<double>(rounds * kRound);
  auto per_second = [events](Clock::duration time) {
    return events / std::chrono::duration<double>(time).count();
  };
  SideBySide& figures = side_by_side[https ? 1 : 0][flush_waiter ? 1 : 0];
  figures.whole_per_second = per_second(whole_time);
  figures.bare_per_second = per_second(bare_time);
  figures.ratio = figures.whole_per_second / figures.bare_per_second;
  state.counters["whole_per_s"] = figures.whole_per_second;
  state.counters["bare_per_s"] = figures.bare_per_second;
  state.counters["ratio"] = figures.ratio;
  state.counters["whole_cpu_us"] = std::chrono::duration<double, std::micro>(whole_cpu).count() / events;
  state.counters["bare_cpu_us"] = std::chrono::duration<double, std::micro>(bare_cpu).count() / events;
  state.counters["same_processor"] = same_processor.active() ? 1 : 0;
  state.SetLabel(std::string(https ? "https" : "http") + (flush_waiter ? ", flush waiter" : ""));
}
BENCHMARK(BM_SideBySide)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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

// The metrics observer's report on a "wd_heartbeat": a counter, a gauge and a
// histogram recorded since the last one, as a supervision interval leaves them.
void BM_MetricsObserver(benchmark::State& state) {
  auto observer = quorent::analytics::MetricsObserver(
      "wd_heartbeat",
      std::make_shared<quorent::analytics::MetricsPoller>(metrics_registry, quorent::analytics::MetricsFilter::all()));
  auto provider = observer.properties_provider();
  const JsonMap context = JsonMap::object();
  for (auto _ : state) {
    state.PauseTiming();
    quorent::analytics::metrics::increment_counter(quorent::analytics::MetricKey{"wd.kills"}, 1);
    quorent::analytics::metrics::update_gauge(quorent::analytics::MetricKey{"wd.supervised"}, 12);
    quorent::analytics::metrics::record_histogram(quorent::analytics::MetricKey{"wd.pass_us"}, 830);
    state.ResumeTiming();
    JsonMap properties = JsonMap::object();
    provider->provide(properties, context);
    benchmark::DoNotOptimize(properties);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsObserver)->Unit(benchmark::kMicrosecond);

void BM_ResidentMemoryAfter100kEvents(benchmark::State& state) {
  quorent::analytics::set_send_params_provider(quorent::analytics::send_params_provider(http_url()));
  for (auto _ : state) {
    const std::int64_t before = resident_kib();
    std::int64_t after_10k = 0;
    for (int sent = 0; sent < 100000; sent += 100) {
      // One heartbeat in each hundred, so that every observer's provider runs.
      quorent::analytics::metrics::increment_counter(quorent::analytics::MetricKey{"wd.kills"}, 1);
      quorent::analytics_event::publish_event(AnalyticsEvent::create("wd_heartbeat"));
      send_batch(99);
      if (sent + 100 == 10000) after_10k = resident_kib();
    }
    state.counters["rss_before_kib"] = static_cast<double>(before);
    // The first events warm the allocator's pools up; flat means no growth after them.
    state.counters["rss_10k_kib"] = static_cast<double>(after_10k);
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
  // As the watchdog's main does: the first event's "Global Config" observer loads
  // the configuration, whose texts would otherwise leave resident a heap grown for
  // them.
  quorent::platform::fix_heap_thresholds();
  https_test_kit::clear_proxy_environment();
  const std::string home = isolate_home();
  // Before any thread exists, so that the child forks cleanly.
  start_endpoints();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  set_up_process();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const bool flush_waiter : {false, true}) {
    const SideBySide& http = side_by_side[0][flush_waiter ? 1 : 0];
    const SideBySide& https = side_by_side[1][flush_waiter ? 1 : 0];
    if (http.ratio <= 0 && https.ratio <= 0) continue;
    std::printf("whole path%s / bare keep-alive loop, events per second: http %.0f / %.0f = %.2f, https %.0f / %.0f = %.2f\n",
                flush_waiter ? " (flush waiter)" : "", http.whole_per_second, http.bare_per_second, http.ratio,
                https.whole_per_second, https.bare_per_second, https.ratio);
  }
  ::kill(endpoints.child, SIGTERM);
  ::waitpid(endpoints.child, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  // The send loop is still running: end without tearing process-wide values down.
  std::fflush(nullptr);
  ::_exit(0);
}
