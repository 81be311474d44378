#pragma once

// The "Basic" observer: the same thirty properties on every analytics event, about
// the product, this process and the two above it, the machine, the installation,
// the active experiment as it stood at the first event, the processor and whether a
// Docker Engine runs here.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/cpu_info.h"
#include "analytics_event/analytics_event.h"
#include "analytics_event/observer.h"
#include "defaults/experiment.h"
#include "system_util/system_facts.h"

namespace quorent::analytics {

using analytics_event::JsonMap;
using system_util::HardwareAddress;

// The experiment configuration as the events report it.
struct ExperimentSnapshot {
  std::string experiment;
  std::string variation;
  defaults::Flags flags;
  defaults::ExperimentSource experiment_source = defaults::ExperimentSource::Unknown;
  std::optional<std::vector<std::string>> rollouts;
};

ExperimentSnapshot snapshot_of(const defaults::Configuration& configuration);
// A snapshot of `current_experiment_config()`.
ExperimentSnapshot init_experiment_snapshot();
// Taken at the first use and never refreshed: every event of the process reports
// the experiment it started with.
const std::shared_ptr<const ExperimentSnapshot>& EXPERIMENT_SNAPSHOT();

// Addresses that never identify an installation: AC:DE:48:00:11:22 and all zeros.
const std::array<HardwareAddress, 2>& ignored_mac_addresses();

// The instant "elapsed" counts from: the first time it is asked for.
std::chrono::steady_clock::time_point analytics_start_instant();

// SipHash-1-3 under the zero key of: the first usable address as "0A:1B:...",
// the byte 0xFF, the host name's length as a little-endian u64, the host name's
// bytes; in decimal. "" when the list failed or holds no usable address.
std::string install_uuid(const std::optional<std::vector<HardwareAddress>>& addresses,
                         const std::optional<std::string>& host_name);

// "@a@b@" for the rollouts a and b; "@@" for none.
std::string rollouts_text(const std::optional<std::vector<std::string>>& rollouts);

// The variant names of the flags that have one, in the flags' order.
JsonMap flags_variants(const defaults::Flags& flags);

std::string_view experiment_source_name(defaults::ExperimentSource source);

// The last component of `path` without its last dot and what follows (a component
// that is "..", has no dot, or whose only dot comes first is its own stem); nothing
// when there is no last component.
std::optional<std::string> file_stem(std::string_view path);

// Where the properties come from; tests put fakes in.
struct SystemInfoSources {
  const system_util::SystemFacts* facts = nullptr;
  std::function<const CpuInfo&()> cpu;
  std::function<std::shared_ptr<const ExperimentSnapshot>()> experiment;
  // Time since `analytics_start_instant`.
  std::function<std::chrono::nanoseconds()> elapsed;
};

// This machine and process, the processor probe, the experiment snapshot and the
// process's start instant.
SystemInfoSources machine_sources();

// Inserts the thirty properties in their order; a fact that cannot be had gives
// its fallback value. Reports nothing and logs nothing.
void build_system_info(JsonMap& properties, const SystemInfoSources& sources = machine_sources());

class BasicAnalyticsObserver final : public analytics_event::AnalyticsObserver {
 public:
  std::string name() const override { return "Basic"; }
  bool accepts(std::string_view) const override { return true; }
  std::unique_ptr<analytics_event::PropertiesProvider> properties_provider() const override;
  std::unique_ptr<analytics_event::PropertiesProvider> obfuscated_properties_provider() const override;
};

// Registers one BasicAnalyticsObserver, the first time it runs in the process.
void register_basic_observer_once();

}  // namespace quorent::analytics
