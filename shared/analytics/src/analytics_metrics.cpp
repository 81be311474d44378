/*
 * Collects counters, gauges and histograms keyed by name and labels, and turns them into event
 * properties. Writes go through the free functions in `metrics`, which reach one process-wide
 * recorder installed by `install_metrics_recorder`; until it is installed they do nothing. The
 * recorder updates the locked maps of a `MetricsRegistry`. `MetricsPoller::metrics_properties`
 * later takes every entry its filter admits out of those maps, so each poll reports only what was
 * recorded since the previous one. `MetricsObserver` hands that poller to events through a
 * properties provider.
 */
#include "analytics/analytics_metrics.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <random>

#include "application/fatal_stop.h"
#include "keyed_hash.h"
#include "no_properties.h"

namespace quorent::analytics {

namespace detail {

// Each 64-bit half joins two draws, the first shifted into the upper 32 bits.
SipKey SipKey::random() {
  std::random_device source;
  auto draw = [&] { return (std::uint64_t(source()) << 32) | source(); };
  return SipKey{draw(), draw()};
}

}  // namespace detail

namespace {

// The text that a second installation of the recorder stops with.
constexpr std::string_view kRecorderAlreadySet = "called `Result::unwrap()` on an `Err` value";

// Never destroyed: the recorder lives as long as the process.
std::atomic<Recorder*>& recorder_slot() {
  static std::atomic<Recorder*> slot{nullptr};
  return slot;
}

// The acquire load pairs with the acq_rel exchange in `set_recorder`, so a thread that sees the
// pointer also sees the fully built recorder.
Recorder* installed_recorder() { return recorder_slot().load(std::memory_order_acquire); }

// Takes every entry that the filter admits out of the map, in the map's walk order.
// The lock is held only for the walk.
template <typename Value>
std::vector<std::pair<MetricKey, Value>> drain(application::Mutex<MetricMap<Value>>& map, const MetricsFilter& filter) {
  std::vector<std::pair<MetricKey, Value>> taken;
  auto guard = map.lock();
  for (auto it = guard->begin(); it != guard->end();) {
    // The next position is taken before extracting, because extracting the node invalidates `it`.
    auto next = std::next(it);
    if (filter(it->first)) {
      auto node = guard->extract(it);
      taken.emplace_back(std::move(node.key()), std::move(node.mapped()));
    }
    it = next;
  }
  return taken;
}

// Gives the shortest text that reads back as the same double, e.g. 0.5 gives "0.5" and 1.0 gives
// "1".
std::string shortest_text(double value) {
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

struct LabelHash {
  // Each instance draws its own key, so label hashes differ from one summary map to the next.
  detail::SipKey key = detail::SipKey::random();
  std::size_t operator()(const std::string& label) const { return detail::siphash<1, 3>(key, label); }
};

class MetricsProvider final : public analytics_event::PropertiesProvider {
 public:
  explicit MetricsProvider(std::shared_ptr<const MetricsPoller> poller) : poller_(std::move(poller)) {}
  void provide(JsonMap& properties, const JsonMap&) override { poller_->metrics_properties(properties); }

 private:
  std::shared_ptr<const MetricsPoller> poller_;
};

}  // namespace

MetricKeyHash::MetricKeyHash() {
  auto key = detail::SipKey::random();
  k0_ = key.k0;
  k1_ = key.k1;
}

// 0xFF never occurs in UTF-8, so it ends each text unambiguously; the label count
// keeps a name from running into its labels.
std::size_t MetricKeyHash::operator()(const MetricKey& key) const {
  std::string bytes;
  // The reserve is the name, its separator and the eight count bytes, plus an estimate per label.
  bytes.reserve(key.name.size() + 9 + key.labels.size() * 16);
  auto text = [&](std::string_view part) {
    bytes.append(part);
    bytes.push_back('\xff');
  };
  text(key.name);
  std::uint64_t count = key.labels.size();
  // The label count goes in as eight bytes, lowest first.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((count >> (8 * i)) & 0xff));
  for (const auto& [label_key, label_value] : key.labels) {
    text(label_key);
    text(label_value);
  }
  return detail::siphash<1, 3>(detail::SipKey{k0_, k1_}, bytes);
}

void MetricsRecorder::increment_counter(MetricKey key, std::uint64_t value) {
  // Checked before locking, since locking a poisoned mutex is a fatal stop.
  if (registry_.counters.is_poisoned()) return;
  auto counters = registry_.counters.lock();
  // A new key starts at zero before the value is added, so the first increment stores the value
  // itself.
  counters->try_emplace(std::move(key), 0).first->second += value;
}

void MetricsRecorder::update_gauge(MetricKey key, std::int64_t value) {
  auto gauges = registry_.gauges.lock();
  gauges->insert_or_assign(std::move(key), value);
}

void MetricsRecorder::record_histogram(MetricKey key, std::uint64_t value) {
  // The ".total" counter carries only the name, no labels, and sums every recorded value; the
  // counters lock is released before the histograms lock is taken, so the two are never held
  // together.
  increment_counter(MetricKey(key.name + ".total"), value);
  auto histograms = registry_.histograms.lock();
  histograms->try_emplace(std::move(key)).first->second.record(value);
}

bool set_recorder(std::unique_ptr<Recorder> recorder) {
  Recorder* none = nullptr;
  // Only the first caller swaps null for its pointer; later calls find the slot taken.
  if (!recorder_slot().compare_exchange_strong(none, recorder.get(), std::memory_order_acq_rel)) return false;
  // From here the slot owns the recorder; on failure the unique_ptr destroys the offered one.
  recorder.release();
  return true;
}

void install_metrics_recorder(MetricsRegistry& registry) {
  if (!set_recorder(std::make_unique<MetricsRecorder>(registry))) application::fatal_stop(kRecorderAlreadySet);
}

namespace metrics {

void increment_counter(MetricKey key, std::uint64_t value) {
  // Before a recorder is installed the value is dropped.
  if (Recorder* recorder = installed_recorder()) recorder->increment_counter(std::move(key), value);
}

void update_gauge(MetricKey key, std::int64_t value) {
  if (Recorder* recorder = installed_recorder()) recorder->update_gauge(std::move(key), value);
}

void record_histogram(MetricKey key, std::uint64_t value) {
  if (Recorder* recorder = installed_recorder()) recorder->record_histogram(std::move(key), value);
}

}  // namespace metrics

MetricsFilter MetricsFilter::all() {
  return MetricsFilter([](const MetricKey&) { return true; });
}

const std::vector<std::pair<std::string, double>>& quantile_labels() {
  // Built once and never destroyed, so the table stays readable during static destruction.
  static const auto* table = [] {
    auto* rows = new std::vector<std::pair<std::string, double>>;
    for (double quantile : {0.0, 0.5, 0.9, 0.99, 0.999, 1.0}) {
      quantile = std::clamp(quantile, 0.0, 1.0);
      std::string text = shortest_text(quantile);
      std::string label;
      // 0 and 1 become "min" and "max"; others become "p" plus the percentage without its dot,
      // e.g. 0.5 gives "50" and so "p50".
      if (text == "0") {
        label = "min";
      } else if (text == "1") {
        label = "max";
      } else {
        // Appended rather than "p" + text: g++ 12 at -O3 reports a false -Wrestrict
        // on the concatenation.
        label = "p";
        label += shortest_text(quantile * 100);
        std::erase(label, '.');
      }
      rows->emplace_back(std::move(label), quantile);
    }
    return rows;
  }();
  return *table;
}

void MetricsPoller::metrics_properties(JsonMap& properties) const {
  // Only the key's name becomes the property, so entries that differ only in labels write the same
  // property and the later one stays; gauges and histogram fields are written after counters.
  for (auto& [key, total] : drain(registry_->counters, filter_)) properties[key.name] = total;
  for (auto& [key, value] : drain(registry_->gauges, filter_)) properties[key.name] = value;
  for (auto& [key, histogram] : drain(registry_->histograms, filter_)) {
    properties[key.name + ".count"] = histogram.total_count();
    // Each quantile label gets the value at that quantile, then every pair becomes a
    // "<name>.<label>" property.
    std::unordered_map<std::string, std::uint64_t, LabelHash> summary;
    for (const auto& [label, quantile] : quantile_labels()) summary[label] = histogram.value_at_quantile(quantile);
    for (const auto& [label, value] : summary) properties[key.name + "." + label] = value;
  }
}

std::unique_ptr<analytics_event::PropertiesProvider> MetricsObserver::properties_provider() const {
  return std::make_unique<MetricsProvider>(poller_);
}

std::unique_ptr<analytics_event::PropertiesProvider> MetricsObserver::obfuscated_properties_provider() const {
  return std::make_unique<NoProperties>();
}

}  // namespace quorent::analytics
