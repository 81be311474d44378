#include "defaults/experiment.h"

#include <utility>

#include "defaults/object_storage.h"

namespace quorent::defaults {

json::Result<void> ExperimentSourceCodec::read(json::TextReader& r, ExperimentSource& out) {
  // The shared enumeration reader takes every other form; only the empty object
  // is told apart here, which it would report as a missing value.
  if (r.peek_past_whitespace() == '{') {
    json::TextReader probe = r.fork();
    probe.eat();
    if (probe.peek_past_whitespace() == '}') {
      r.eat();
      (void)r.peek_past_whitespace();
      r.eat();
      return tl::unexpected(r.error_here("invalid type: map, expected variant identifier"));
    }
  }
  return json::EnumCodec<ExperimentSource>::read(r, out);
}

json::Result<void> ExperimentSourceCodec::read(const nlohmann::ordered_json& j, ExperimentSource& out) {
  return json::EnumCodec<ExperimentSource>::read(j, out);
}

void ExperimentSourceCodec::write(json::JsonWriter& w, ExperimentSource source) {
  json::EnumCodec<ExperimentSource>::write(w, source);
}

Configuration fallback_experiment_config() {
  Configuration fallback;
  fallback.experiment = "default";
  fallback.variation = "GA";
  fallback.experiment_source = ExperimentSource::Hardcoded;
  return fallback;
}

std::optional<Configuration> load_experiment_config() {
  return load_object<Configuration>(default_object_storage(), kActiveExperimentObject);
}

Configuration load_experiment_config_or_default() {
  auto loaded = load_experiment_config();
  return loaded ? std::move(*loaded) : fallback_experiment_config();
}

AtomicSharedRef<const Configuration>& EXPERIMENT_CONFIGURATION() {
  // The first caller runs the load while any others wait for it; never destroyed,
  // as threads may read it while the process ends.
  static auto* cache = new AtomicSharedRef<const Configuration>(
      std::make_shared<const Configuration>(load_experiment_config_or_default()));
  return *cache;
}

std::shared_ptr<const Configuration> current_experiment_config() {
  auto& cache = EXPERIMENT_CONFIGURATION();
  auto current = cache.load();
  if (current->is_settled()) return current;

  if (auto loaded = load_experiment_config()) {
    auto replacement = std::make_shared<Configuration>(std::move(*loaded));
    // Swap only over a provisional record: a concurrent call may have settled the
    // cache meanwhile, and a settled record is kept for the rest of the process.
    // The start time is the one of the record created at first use.
    while (!current->is_settled()) {
      replacement->experiment_start = current->experiment_start;
      if (cache.compare_exchange_strong(current, replacement)) break;
    }
  }
  return cache.load();
}

std::optional<Parameter> experiment_flag(std::string_view name) {
  const auto config = EXPERIMENT_CONFIGURATION().load();
  if (config->flags.empty()) return std::nullopt;
  const auto found = config->flags.find(std::string(name));
  if (found == config->flags.end()) return std::nullopt;
  return found->second;
}

}  // namespace quorent::defaults
