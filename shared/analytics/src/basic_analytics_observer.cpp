/*
 * Builds the machine and process description attached to events: versions, process ids, time since
 * analytics started, OS and memory figures, a hashed install identifier, the current experiment,
 * CPU features and the executable's name. `build_system_info` reads all of it through
 * `SystemInfoSources`; `machine_sources` wires those to the process-wide facts, CPU info,
 * experiment snapshot and start instant, and other sources can be given in their place.
 * `BasicAnalyticsObserver` supplies the result through `SystemInfoProvider`, and
 * `register_basic_observer_once` registers that observer with the event registry at most once.
 */
#include "analytics/basic_analytics_observer.h"

#include <algorithm>

#include "analytics/send_queue.h"
#include "analytics_event/registry.h"
#include "defaults/properties.h"
#include "json/utf8.h"
#include "keyed_hash.h"
#include "no_properties.h"

namespace quorent::analytics {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "x86";
#else
constexpr std::string_view kArch = "unknown";
#endif

// "AC:de:48:00:11:22": six hexadecimal bytes, letters in either case.
HardwareAddress parse_mac(std::string_view text) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
  };
  HardwareAddress address{};
  for (std::size_t i = 0; i < address.size(); ++i) {
    // Byte i comes from the two hex digits at 3 × i, skipping the separators; "AC" gives 0xAC.
    address[i] = static_cast<std::uint8_t>(nibble(text[3 * i]) << 4 | nibble(text[3 * i + 1]));
  }
  return address;
}

std::string mac_text(const HardwareAddress& address) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i != 0) text += ':';
    // Digits come out upper-case, so an address has one text form however it was written.
    text += kDigits[address[i] >> 4];
    text += kDigits[address[i] & 0xf];
  }
  return text;
}

// An absent value becomes JSON null rather than being left out.
JsonMap optional_json(const std::optional<std::uint32_t>& value) { return value ? JsonMap(*value) : JsonMap(nullptr); }
JsonMap optional_json(const std::optional<bool>& value) { return value ? JsonMap(*value) : JsonMap(nullptr); }

class SystemInfoProvider final : public analytics_event::PropertiesProvider {
 public:
  void provide(JsonMap& properties, const JsonMap&) override { build_system_info(properties); }
};

}  // namespace

ExperimentSnapshot snapshot_of(const defaults::Configuration& configuration) {
  return ExperimentSnapshot{configuration.experiment, configuration.variation, configuration.flags,
                            configuration.experiment_source, configuration.rollouts};
}

ExperimentSnapshot init_experiment_snapshot() { return snapshot_of(*defaults::current_experiment_config()); }

const std::shared_ptr<const ExperimentSnapshot>& EXPERIMENT_SNAPSHOT() {
  // Taken from the configuration current at the first call and never destroyed; later calls share
  // that one snapshot.
  static const auto* snapshot =
      new std::shared_ptr<const ExperimentSnapshot>(std::make_shared<const ExperimentSnapshot>(init_experiment_snapshot()));
  return *snapshot;
}

const std::array<HardwareAddress, 2>& ignored_mac_addresses() {
  // Addresses that `install_uuid` passes over when choosing one.
  static const std::array<HardwareAddress, 2> addresses{parse_mac("AC:de:48:00:11:22"), parse_mac("00:00:00:00:00:00")};
  return addresses;
}

std::chrono::steady_clock::time_point analytics_start_instant() {
  // The first call fixes the start; every later elapsed time counts from it.
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

std::string install_uuid(const std::optional<std::vector<HardwareAddress>>& addresses,
                         const std::optional<std::string>& host_name) {
  // Without an address list the identifier is the empty string.
  if (!addresses) return "";
  const auto& ignored = ignored_mac_addresses();
  const HardwareAddress* chosen = nullptr;
  // The first address, in list order, that is not ignored is the one hashed.
  for (const auto& address : *addresses) {
    if (address != ignored[0] && address != ignored[1]) {
      chosen = &address;
      break;
    }
  }
  // No usable address also gives the empty string.
  if (chosen == nullptr) return "";
  std::string bytes = mac_text(*chosen);
  // The 0xFF ends the address text, and the eight-byte little-endian length marks where the host
  // name ends, so address and name cannot run into each other.
  bytes += '\xff';
  const std::string name = host_name.value_or("");
  std::uint64_t length = name.size();
  for (int i = 0; i < 8; ++i, length >>= 8) bytes += static_cast<char>(length & 0xff);
  bytes += name;
  // The 64-bit hash is returned as its decimal text.
  return std::to_string(detail::siphash<1, 3>(detail::SipKey{0, 0}, bytes));
}

std::string rollouts_text(const std::optional<std::vector<std::string>>& rollouts) {
  // Rollouts are wrapped and joined by '@': {"a", "b"} gives "@a@b@", and none or an empty list
  // gives "@@".
  std::string text = "@";
  if (rollouts) {
    for (std::size_t i = 0; i < rollouts->size(); ++i) {
      if (i != 0) text += '@';
      text += (*rollouts)[i];
    }
  }
  return text + "@";
}

JsonMap flags_variants(const defaults::Flags& flags) {
  JsonMap names = JsonMap::array();
  for (const auto& [name, parameter] : flags) {
    // Only flags with a variant name contribute, in the flags' walk order.
    if (parameter.variantName) names.push_back(*parameter.variantName);
  }
  return names;
}

std::string_view experiment_source_name(defaults::ExperimentSource source) {
  switch (source) {
    case defaults::ExperimentSource::API: return "API";
    case defaults::ExperimentSource::APIErrorResponse: return "APIErrorResponse";
    case defaults::ExperimentSource::Hardcoded: return "Hardcoded";
    case defaults::ExperimentSource::Unknown: break;
  }
  // Unknown and any value outside the listed ones both give "Unknown".
  return "Unknown";
}

std::optional<std::string> file_stem(std::string_view path) {
  // The last component, with trailing separators and "." components left out.
  std::string_view name;
  // Components are peeled from the end: "/opt/app.bin/./" skips "" and "." and stops at "app.bin".
  while (!path.empty()) {
    const std::size_t slash = path.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (last.empty() || last == ".") continue;
    name = last;
    break;
  }
  // An empty path, one of only separators and dots, or ".." has no stem.
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A name with no dot, or whose only dot leads it like ".profile", is kept whole; otherwise only
  // the last extension goes, so "a.tar.gz" gives "a.tar".
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

SystemInfoSources machine_sources() {
  // Each source reads the process-wide value when called, so every event gets current elapsed time
  // and snapshot.
  return SystemInfoSources{
      &system_util::machine_facts(),
      [] () -> const CpuInfo& { return CPU_INFO(); },
      [] { return EXPERIMENT_SNAPSHOT(); },
      [] {
        // The start instant is taken before the clock is read: in one expression the
        // two calls may run in either order, and the first event would then count
        // from a start that lies after its own reading.
        const std::chrono::steady_clock::time_point start = analytics_start_instant();
        return std::chrono::steady_clock::now() - start;
      },
  };
}

void build_system_info(JsonMap& properties, const SystemInfoSources& sources) {
  const system_util::SystemFacts& facts = *sources.facts;
  const std::string version(defaults::kProductVersion);

  properties["current_version"] = version;
  const std::uint32_t pid = facts.process_id();
  properties["process_id"] = pid;
  properties["arch"] = std::string(kArch);
  const std::optional<std::uint32_t> parent = facts.parent_process_id(pid);
  properties["parent_process_id"] = optional_json(parent);
  // A negative span has no unsigned form; it reads as no time at all.
  const std::chrono::nanoseconds elapsed = std::max(sources.elapsed(), std::chrono::nanoseconds::zero());
  JsonMap elapsed_json = JsonMap::object();
  // Elapsed is split like a duration: 2,500,000,000 ns gives secs 2 and nanos 500,000,000.
  elapsed_json["secs"] = static_cast<std::uint64_t>(elapsed.count() / 1'000'000'000);
  elapsed_json["nanos"] = static_cast<std::uint32_t>(elapsed.count() % 1'000'000'000);
  properties["elapsed"] = std::move(elapsed_json);
  // Without a known parent the grandparent is null too.
  properties["grandparent_process_id"] = optional_json(parent ? facts.parent_process_id(*parent) : std::nullopt);

  properties["os"] = facts.os_type().value_or("Unknown");
  auto os_version = facts.os_version();
  // A failed version read becomes "Error " followed by its message.
  properties["os_version"] = os_version ? *os_version : "Error " + os_version.error();
  properties["available_processors"] = facts.available_processors();
  // Total and free memory are bytes shifted to KiB, process memory is bytes over 1000; an unknown
  // figure reports 0.
  properties["total_memory"] = facts.total_memory_bytes().value_or(0) >> 10;
  properties["free_memory"] = facts.available_memory_bytes().value_or(0) >> 10;
  properties["process_memory"] = facts.process_memory_bytes().value_or(0) / 1000;

  // The host name is read once for the identifier and again for its own property.
  properties["install_uuid"] = install_uuid(facts.hardware_addresses(), facts.host_name());
  const std::optional<std::string> host = facts.host_name();
  // A missing host name or one that is not valid UTF-8 is sent as the empty string.
  properties["hostname"] = host && json::is_valid_utf8(*host) ? *host : std::string();
  properties["is_wsl"] = false;
  properties["is_debug_mode"] = false;

  // One snapshot is held for the whole block, so all experiment fields come from the same
  // configuration.
  const std::shared_ptr<const ExperimentSnapshot> experiment = sources.experiment();
  properties["experiment_variation"] = experiment->variation;
  properties["experiment"] = experiment->experiment;
  properties["flags_variants"] = flags_variants(experiment->flags);
  properties["rollouts"] = rollouts_text(experiment->rollouts);
  properties["experiment_source"] = std::string(experiment_source_name(experiment->experiment_source));
  properties["binaryVersion"] = version;

  const CpuInfo& cpu = sources.cpu();
  properties["is_vm"] = optional_json(cpu.hypervisor_present);
  properties["cpu_supports_fma"] = optional_json(cpu.fma);
  properties["cpu_supports_avx"] = optional_json(cpu.avx);
  properties["cpu_supports_avx2"] = optional_json(cpu.avx2);
  // Gives "None" when no hypervisor was identified.
  properties["hypervisor"] = hypervisor_text(cpu.hypervisor);

  const std::optional<std::string> path = facts.executable_path();
  // A missing path or a path with no stem gives "Unknown"; a stem that is not valid UTF-8 becomes
  // null.
  const std::string stem = (path ? file_stem(*path) : std::nullopt).value_or("Unknown");
  properties["binary_name"] = json::is_valid_utf8(stem) ? JsonMap(stem) : JsonMap(nullptr);
  // At exit the ping must not outlast the drain that sends this event.
  properties["is_docker_running"] = facts.docker_running(exit_drain_deadline());
  properties["apple_cpu_kind"] = nullptr;
}

std::unique_ptr<analytics_event::PropertiesProvider> BasicAnalyticsObserver::properties_provider() const {
  return std::make_unique<SystemInfoProvider>();
}

std::unique_ptr<analytics_event::PropertiesProvider> BasicAnalyticsObserver::obfuscated_properties_provider() const {
  return std::make_unique<NoProperties>();
}

void register_basic_observer_once() {
  // The function-local static runs its initializer once, even with concurrent first calls.
  static const bool registered = [] {
    analytics_event::register_observer(std::make_unique<BasicAnalyticsObserver>());
    return true;
  }();
  (void)registered;
}

}  // namespace quorent::analytics
