#pragma once

// Numeric metrics recorded anywhere in the process and reported, then forgotten,
// on one kind of analytics event.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analytics/hdr_histogram.h"
#include "analytics_event/observer.h"
#include "application/sync.h"

namespace quorent::analytics {

using JsonMap = analytics_event::JsonMap;

// The identity of one metric: its name and its labels, in order. The same labels in
// another order make another key.
struct MetricKey {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;

  explicit MetricKey(std::string key_name, std::vector<std::pair<std::string, std::string>> key_labels = {})
      : name(std::move(key_name)), labels(std::move(key_labels)) {}

  friend bool operator==(const MetricKey&, const MetricKey&) = default;
};

// Keyed hash of a metric key. Each hasher draws its own random key when built, so
// each map of the registry walks its keys in an order of its own.
class MetricKeyHash {
 public:
  MetricKeyHash();
  MetricKeyHash(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}
  std::size_t operator()(const MetricKey& key) const;

 private:
  std::uint64_t k0_;
  std::uint64_t k1_;
};

template <typename Value>
using MetricMap = std::unordered_map<MetricKey, Value, MetricKeyHash>;

// What the recorder fills and the observer drains. Each map has its own lock, held
// only for one lookup and update or one drain; no code holds two at once. A fatal
// stop while holding one poisons it.
struct MetricsRegistry {
  application::Mutex<MetricMap<std::uint64_t>> counters;
  application::Mutex<MetricMap<std::int64_t>> gauges;
  application::Mutex<MetricMap<HdrHistogram>> histograms;
};

// The recorder interface of the process-wide metrics facility.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void increment_counter(MetricKey key, std::uint64_t value) = 0;
  virtual void update_gauge(MetricKey key, std::int64_t value) = 0;
  virtual void record_histogram(MetricKey key, std::uint64_t value) = 0;
};

// Records into a registry that must outlive it.
class MetricsRecorder final : public Recorder {
 public:
  explicit MetricsRecorder(MetricsRegistry& registry) : registry_(registry) {}

  // Adds to the key's total, wrapping modulo 2^64. A poisoned counters lock loses
  // the value silently: a counter is not worth stopping the process for.
  void increment_counter(MetricKey key, std::uint64_t value) override;
  // Replaces the key's value. A poisoned gauges lock is a fatal stop.
  void update_gauge(MetricKey key, std::int64_t value) override;
  // Adds the value to the label-less counter "<name>.total" (a sum, not a count),
  // then records it in the key's histogram. The two are separate critical sections.
  // A poisoned histograms lock is a fatal stop after the ".total" step.
  void record_histogram(MetricKey key, std::uint64_t value) override;

 private:
  MetricsRegistry& registry_;
};

// Sets the process's recorder, once; false (and the recorder dropped) when one is
// already set. The recorder lives until the process ends.
bool set_recorder(std::unique_ptr<Recorder> recorder);

// Sets a `MetricsRecorder` over `registry`, which must live until the process ends,
// as the process's recorder. A second installation is a fatal stop.
void install_metrics_recorder(MetricsRegistry& registry);

// The facility's recording entry points: they hand the value to the process's
// recorder, or do nothing while none is set.
namespace metrics {
void increment_counter(MetricKey key, std::uint64_t value);
void update_gauge(MetricKey key, std::int64_t value);
void record_histogram(MetricKey key, std::uint64_t value);
}  // namespace metrics

// Which entries a report takes: true takes the entry out of its map and reports it,
// false leaves it to go on accumulating. Copies share one predicate.
class MetricsFilter {
 public:
  using Predicate = std::function<bool(const MetricKey&)>;

  explicit MetricsFilter(Predicate predicate) : predicate_(std::make_shared<const Predicate>(std::move(predicate))) {}
  // Admits every key.
  static MetricsFilter all();

  bool operator()(const MetricKey& key) const { return (*predicate_)(key); }

 private:
  std::shared_ptr<const Predicate> predicate_;
};

// The labels and quantiles of a histogram's summary: "min" 0, "p50" 0.5, "p90" 0.9,
// "p99" 0.99, "p999" 0.999, "max" 1.
const std::vector<std::pair<std::string, double>>& quantile_labels();

class MetricsPoller {
 public:
  MetricsPoller(std::shared_ptr<MetricsRegistry> registry, MetricsFilter filter)
      : registry_(std::move(registry)), filter_(std::move(filter)) {}

  // Takes every admitted entry out of the registry and writes it into `properties`:
  // all counters ("<name>" = total), then all gauges ("<name>" = value), then for
  // each histogram "<name>.count" followed by "<name>.<label>" for each quantile
  // label. Labels play no part in the names, so entries that differ only in labels
  // end as one property, the last written. A report is destructive: the next one
  // holds only what was recorded since. Poisoned registry locks are fatal stops.
  void metrics_properties(JsonMap& properties) const;

 private:
  std::shared_ptr<MetricsRegistry> registry_;
  MetricsFilter filter_;
};

// Adds the poller's report to the events of one kind.
class MetricsObserver final : public analytics_event::AnalyticsObserver {
 public:
  MetricsObserver(std::string kind, std::shared_ptr<const MetricsPoller> poller)
      : kind_(std::move(kind)), poller_(std::move(poller)) {}

  std::string name() const override { return "MetricsObserver"; }
  bool accepts(std::string_view kind) const override { return kind == kind_; }
  std::unique_ptr<analytics_event::PropertiesProvider> properties_provider() const override;
  std::unique_ptr<analytics_event::PropertiesProvider> obfuscated_properties_provider() const override;

 private:
  std::string kind_;
  std::shared_ptr<const MetricsPoller> poller_;
};

}  // namespace quorent::analytics
