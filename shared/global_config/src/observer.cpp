/*
 * Turns the shared configuration record into analytics event properties. global_config_properties
 * takes a snapshot of the record, reads times, decisions and memory size through ObserverSources,
 * and fills the properties by key. The helpers above it derive values: date conversion, truncated
 * second counts, the per-popup suggestion count and whether snippets count as enabled.
 * last_heartbeat_time gives a heartbeat time from a file's modification stamp, and HUB_VERSION
 * parses its number once per process.
 */
#include "global_config/observer.h"

#include <sys/stat.h>

#include <charconv>

#include "global_config/config_file.h"
#include "json/date_time.h"

namespace quorent::global_config {

namespace {

using Clock = std::chrono::system_clock;

// Splits with floor semantics so the fraction stays in [0, 1e9): -1.5 s gives seconds -2 and rest
// 500000000.
json::DateTime to_date_time(Clock::time_point time) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t rest = nanos % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return json::DateTime::from_unix(seconds, static_cast<std::uint32_t>(rest));
}

// Whole seconds from `from` to `to`, counted toward zero.
std::int64_t whole_seconds_between(const json::DateTime& from, const json::DateTime& to) {
  // Computed in 128 bits so that seconds times 1e9 cannot overflow; the division truncates toward
  // zero, so 1.5 s gives 1 and -1.5 s gives -1.
  __int128 nanos = (static_cast<__int128>(to.unix_seconds()) - from.unix_seconds()) * 1'000'000'000 +
                   (static_cast<__int128>(to.nanos) - from.nanos);
  return static_cast<std::int64_t>(nanos / 1'000'000'000);
}

// An explicit setting wins, and zero becomes 5. Without a generation the count is 2; otherwise the
// table applies, e.g. generation 30 gives 5 and generation 40 gives 2.
std::uint64_t suggestions_per_popup(const GlobalConfig& c) {
  std::uint64_t n;
  if (c.num_of_suggestions) {
    n = *c.num_of_suggestions;
  } else if (!c.generation) {
    n = 2;
  } else {
    const std::uint64_t g = *c.generation;
    n = g == 28 ? 1 : g == 29 ? 2 : g == 33 ? 1 : g < 33 ? 5 : 2;
  }
  return n == 0 ? 5 : n;
}

// Checked in order: inline mode off or local-only work mode disables; an explicit setting decides;
// an absent or true opt-out flag enables; only a false one defers to snippet_flags.
bool snippets_enabled(const GlobalConfig& c, const DecisionSources& decisions) {
  if (!is_inline_suggestions_mode_enabled(c, decisions)) return false;
  if (c.deep_completions_work_mode == DeepCompletionsWorkMode::LocalOnly) return false;
  if (c.snippets_enabled_v2) return *c.snippets_enabled_v2;
  std::optional<bool> opt_out = read_property_flag("snippet_suggestions_opt_out", decisions);
  if (!opt_out || *opt_out) return true;
  return snippet_flags(decisions);
}

template <typename T>
JsonMap or_null(const std::optional<T>& value) {
  return value ? JsonMap(*value) : JsonMap(nullptr);
}

}  // namespace

// Gives the modification time with its nanoseconds; a failed stat or anything other than a regular
// file gives nothing.
std::optional<std::chrono::system_clock::time_point> last_heartbeat_time(const std::filesystem::path& config_dir) {
  // A stat, never an open: a FIFO planted under the name must not hold up the send loop.
  struct stat info {};
  const std::filesystem::path path = config_dir / kLastHeartbeatFileName;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

std::uint64_t HUB_VERSION() {
  // Parsed once per process; trailing white space is trimmed before from_chars, and a failed parse
  // leaves 0.
  static const std::uint64_t value = [] {
    constexpr std::string_view text = "9\n";
    std::string_view trimmed = text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
    std::uint64_t parsed = 0;
    std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), parsed);
    return parsed;
  }();
  return value;
}

JsonMap single_entry_object(std::string_view name, std::string_view value) {
  JsonMap object = JsonMap::object();
  object[std::string(name)] = std::string(value);
  return object;
}

void global_config_properties(JsonMap& properties, const JsonMap&, const ObserverSources& sources) {
  // Every event reads the record; it is shared, never copied for an event.
  const std::shared_ptr<const GlobalConfig> shared = sources.snapshot();
  const GlobalConfig& c = *shared;
  // Without a heartbeat file the current time stands in, so the heartbeat fields then measure from
  // creation to now.
  const std::optional<Clock::time_point> heartbeat_file = sources.last_heartbeat();
  const json::DateTime heartbeat = to_date_time(heartbeat_file ? *heartbeat_file : sources.now());
  const json::DateTime now = to_date_time(sources.now());
  const std::int64_t since_heartbeat = whole_seconds_between(c.creation_time, heartbeat);
  const DecisionSources& decisions = *sources.decisions;
  const bool local_only = c.deep_completions_work_mode == DeepCompletionsWorkMode::LocalOnly;

  properties["last_heartbeat"] = json::format_date_time(heartbeat);
  // Integer division truncates: 200000 seconds gives 2 days and 55 hours.
  properties["days_since_first_heartbeat"] = since_heartbeat / 86'400;
  properties["hours_since_first_heartbeat"] = since_heartbeat / 3'600;
  properties["seconds_since_installation"] = whole_seconds_between(c.creation_time, now);
  properties["hub_version"] = HUB_VERSION();
  properties["time"] = json::format_date_time(c.creation_time);
  properties["snippets_enabled"] = snippets_enabled(c, decisions);
  properties["line_completions_enabled"] =
      c.line_suggestions ? *c.line_suggestions
                         : read_property_flag("enable_line_suggestions", decisions).value_or(false);
  properties["beta_enabled"] = c.beta_enabled == BetaEnabled::Yes;
  properties["local_enabled"] = local_only;
  properties["old_cloud_enabled"] = !local_only;
  properties["cloud_enabled"] = !local_only;
  if (c.deep_completions_work_mode) {
    properties["preferences_deep_completions_work_mode"] = std::string(name(*c.deep_completions_work_mode));
  }
  properties["generation"] = or_null(c.generation);
  if (c.local_model_size) {
    properties["local_model_size"] = std::string(name(*c.local_model_size));
  } else {
    // Falls back on total memory: 8000 KiB or more gives "Small", and unknown memory counts as
    // zero, giving "XSmall".
    const std::uint64_t kib = sources.total_memory_bytes().value_or(0) / 1024;
    properties["local_model_size"] = kib >= 8000 ? "Small" : "XSmall";
  }
  properties["telemetryEnabled"] = c.enable_telemetry.value_or(false);
  properties["timeStamp"] = config_id(c);
  properties["preferences_numberOfSuggestionsPerPopup"] = suggestions_per_popup(c);
  // Raw mask inputs are joined by commas with no spaces, so "a" and "b" give "a,b"; with no masks
  // configured the key is null.
  if (c.exclude_file_masks) {
    const FileExclusionMasks& masks = c.exclude_file_masks->masks;
    std::string joined;
    for (std::size_t i = 0; i < masks.size(); ++i) {
      if (i != 0) joined += ',';
      joined += masks.raw_input(i);
    }
    properties["preferences_extensions_filter_list"] = joined;
  } else {
    properties["preferences_extensions_filter_list"] = nullptr;
  }
  properties["preferences_omit_prefix_suggestions"] = or_null(c.omit_prefix_suggestions);
  properties["preferences_deep_cloud"] =
      c.hosted_deep_completions_enabled ? JsonMap(std::string(name(*c.hosted_deep_completions_enabled))) : JsonMap(nullptr);
  properties["preferences_deep_local"] = std::string(name(c.local_enabled.value_or(LocalEnabled::Unset)));
  properties["preferences_inline_suggestions_mode"] = is_inline_suggestions_mode_enabled(c, decisions);
  properties["preferences_hybrid_rendering_mode"] = or_null(c.hybrid_rendering_mode);
  // Comparing an empty optional with a value gives false, so is_alpha needs generation 9999
  // present and beta set to Yes.
  properties["is_alpha"] = c.generation == std::uint64_t{9999} && c.beta_enabled == BetaEnabled::Yes;
  properties["guuid"] = or_null(c.guuid);
  properties["has_git_repos"] = or_null(c.has_git_repos);
  // The git identity becomes a one-key object from its source's name to the email hash.
  properties["alternative_guuid"] = c.gusr ? single_entry_object(c.gusr->name(), c.gusr->hash) : JsonMap(nullptr);

  properties["is_config_in_fault_state"] = sources.observe().load_error.has_value();

  auto client = read_property_value(properties, "client");
  // has_cp is set only when the properties already carry a client entry whose value tests true;
  // otherwise the key is left out.
  if (client && *client) properties["has_cp"] = sources.detect_copilot(**client);
}

}  // namespace quorent::global_config
