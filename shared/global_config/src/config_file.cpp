#include "global_config/config_file.h"

#include <cstdint>
#include <utility>

#include "global_config/git_identity.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "mock_fs/directories.h"
#include "platform/bounded_read.h"

namespace quorent::global_config {
namespace {

constexpr std::string_view kTarget = "global_config::global_config";

GlobalConfigError fs_error(mock_fs::FsError error) { return GlobalConfigError{GlobalConfigError::Fs{std::move(error)}}; }
GlobalConfigError serialization(JsonReadError error) {
  return GlobalConfigError{GlobalConfigError::Serialization{std::move(error)}};
}

}  // namespace

tl::expected<std::filesystem::path, GlobalConfigError> config_file_path(const mock_fs::FileSystem& fs) {
  auto dir = fs.config_dir();
  if (!dir) return tl::unexpected(fs_error(dir.error()));
  return *dir / mock_fs::kConfigFileName;
}

tl::expected<std::string, GlobalConfigError> read_config_text(const mock_fs::FileSystem& fs) {
  auto path = config_file_path(fs);
  if (!path) return tl::unexpected(path.error());
  if (log::enabled(log::Level::Trace)) log::trace(kTarget, "config path: {}", path->string());
  if (std::error_code error = platform::check_regular_file(*path, kMaxConfigFileBytes)) {
    return tl::unexpected(fs_error(mock_fs::FsError::io(error)));
  }
  auto text = fs.read_file_to_string(*path);
  if (!text) return tl::unexpected(fs_error(text.error()));
  return std::move(*text);
}

tl::expected<ConfigDocument, GlobalConfigError> read_config_document(const mock_fs::FileSystem& fs) {
  auto text = read_config_text(fs);
  if (!text) return tl::unexpected(text.error());
  auto value = json::parse_json_value(*text);
  if (!value) return tl::unexpected(serialization(value.error()));
  auto config = global_config_from_value(*value);
  if (!config) return tl::unexpected(serialization(config.error()));
  ConfigDocument document{std::move(*config), nlohmann::ordered_json::object(), std::move(*text)};
  if (value->is_object()) {
    for (auto it = value->begin(); it != value->end(); ++it) {
      if (!global_config_field_index(it.key())) document.unknown_members[it.key()] = std::move(it.value());
    }
  }
  return document;
}

tl::expected<GlobalConfig, GlobalConfigError> read_config(const mock_fs::FileSystem& fs) {
  auto document = read_config_document(fs);
  if (!document) return tl::unexpected(document.error());
  return std::move(document->config);
}

tl::expected<std::string, GlobalConfigError> config_file_text(const GlobalConfig& config,
                                                              const nlohmann::ordered_json& unknown_members) {
  auto text = global_config_to_pretty_json(config);
  if (!text || unknown_members.empty()) return text;
  // The record's own text read back as a value keeps its layout when written
  // again by the same pretty writer.
  auto value = json::parse_json_value(*text);
  if (!value) return tl::unexpected(serialization(value.error()));
  for (auto it = unknown_members.begin(); it != unknown_members.end(); ++it) (*value)[it.key()] = it.value();
  return json::to_pretty_json(*value);
}

tl::expected<void, GlobalConfigError> write_config(const GlobalConfigState& state) {
  if (state.fault) return tl::unexpected(GlobalConfigError{GlobalConfigError::CouldNotWriteConfig{}});
  auto text = config_file_text(state.config, state.unknown_members);
  if (!text) return tl::unexpected(text.error());
  auto path = config_file_path(*state.fs);
  if (!path) return tl::unexpected(path.error());
  auto written = state.fs->write_file(*path, *text, true);
  if (!written) return tl::unexpected(fs_error(written.error()));
  return {};
}

GlobalConfig default_global_config() {
  GlobalConfig config;
  config.creation_time = DateTime::now();
  config.guuid = probe_git_config(load_home_gitconfig);
  config.semantic_status.emplace();
  config.gusr = probe_git_user();
  config.version = "4.240.0";
  config.hide_promotional_message = false;
  config.beta_enabled = BetaEnabled::No;
  config.ignore_all_lsp = false;
  config.enable_telemetry = false;
  config.user_understands_that_enabling_quorent_cloud_sends_code_to_quorent_servers = true;
  config.deep_completions_work_mode = DeepCompletionsWorkMode::Hybrid;
  config.hosted_deep_completions_enabled = HostedDeepCompletions::Disabled;
  config.cloud_whitelist.emplace();
  config.num_of_suggestions = 5;
  config.local_enabled = LocalEnabled::Unset;
  config.disable_local_when_using_battery = false;
  config.hide_deep_information_message = false;
  config.enable_power_saving_mode = false;
  config.generation = 0;
  config.quorent_hub_port = 1123;
  config.force_local_hub = false;
  return config;
}

std::string config_id_of(const DateTime& time) {
  // Unsigned arithmetic wraps as two's complement would, without undefined behaviour.
  const std::uint64_t seconds =
      static_cast<std::uint64_t>(time.days) * 86400u + static_cast<std::uint64_t>(time.seconds);
  const std::uint64_t nanos = seconds * 1'000'000'000u + time.nanos;
  return std::to_string(static_cast<std::int64_t>(nanos));
}

std::string config_id(const GlobalConfig& config) { return config_id_of(config.creation_time); }

}  // namespace quorent::global_config
