#include "global_config/config_file.h"

#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include "global_config/config_schema.h"
#include "global_config/git_identity.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "log/log.h"
#include "mock_fs/directories.h"
#include "platform/memory.h"

namespace quorent::global_config {
namespace {

constexpr std::string_view kTarget = "global_config::global_config";

GlobalConfigError fs_error(mock_fs::FsError error) { return GlobalConfigError{GlobalConfigError::Fs{std::move(error)}}; }
GlobalConfigError serialization(JsonReadError error) {
  return GlobalConfigError{GlobalConfigError::Serialization{std::move(error)}};
}

GlobalConfigError too_large() {
  return fs_error(mock_fs::FsError::io(std::make_error_code(std::errc::file_too_large)));
}

}  // namespace

tl::expected<std::filesystem::path, GlobalConfigError> config_file_path(const mock_fs::FileSystem& fs) {
  auto dir = fs.config_dir();
  if (!dir) return tl::unexpected(fs_error(dir.error()));
  return *dir / mock_fs::kConfigFileName;
}

namespace {

// The file's path, logged as each read logs it.
tl::expected<std::filesystem::path, GlobalConfigError> path_to_read(const mock_fs::FileSystem& fs) {
  auto path = config_file_path(fs);
  if (path && log::enabled(log::Level::Trace)) log::trace(kTarget, "config path: {}", path->string());
  return path;
}

}  // namespace

tl::expected<std::string, GlobalConfigError> read_config_text(const mock_fs::FileSystem& fs) {
  auto path = path_to_read(fs);
  if (!path) return tl::unexpected(path.error());
  // One open judges and reads the file (a regular file within the layer's cap),
  // so nothing can be swapped in between.
  auto text = fs.read_file_to_string(*path);
  if (!text) return tl::unexpected(fs_error(text.error()));
  if (text->size() > kMaxConfigFileBytes) return tl::unexpected(too_large());
  return std::move(*text);
}

tl::expected<mock_fs::StampedText, GlobalConfigError> read_config_text_stamped(const mock_fs::FileSystem& fs) {
  auto path = path_to_read(fs);
  if (!path) return tl::unexpected(path.error());
  auto read = fs.read_file_to_string_stamped(*path);
  if (!read) return tl::unexpected(fs_error(read.error()));
  if (read->text.size() > kMaxConfigFileBytes) return tl::unexpected(too_large());
  return std::move(*read);
}

tl::expected<ConfigDocument, GlobalConfigError> read_config_document(const mock_fs::FileSystem& fs) {
  auto text = read_config_text(fs);
  if (!text) return tl::unexpected(text.error());
  return config_document_from_text(std::move(*text));
}

tl::expected<GlobalConfig, GlobalConfigError> config_from_text(std::string_view text) {
  // Only what the record reads is built: a text of up to 1 MiB of anything else
  // (a long array, unknown members) would otherwise cost tens of megabytes as a
  // value, where the record keeps unknown members as their text.
  auto config = json::from_parsed_text<GlobalConfig>(text);
  if (!config) return tl::unexpected(serialization(config.error()));
  return std::move(*config);
}

tl::expected<ConfigDocument, GlobalConfigError> config_document_from_text(std::string text) {
  auto config = config_from_text(text);
  if (!config) return tl::unexpected(config.error());
  return ConfigDocument{std::move(*config), std::move(text)};
}

tl::expected<GlobalConfig, GlobalConfigError> read_config(const mock_fs::FileSystem& fs) {
  auto config = [&]() -> tl::expected<GlobalConfig, GlobalConfigError> {
    auto text = read_config_text(fs);
    if (!text) return tl::unexpected(text.error());
    return config_from_text(*text);
  }();
  // The watcher reads here on every save, and a file may hold up to the read
  // limit of anything: the heap the read grew is given back at once.
  platform::return_free_heap();
  return config;
}

tl::expected<std::string, GlobalConfigError> config_file_text(const GlobalConfig& config) {
  // The pretty layout of a compact value can be a hundred times its size; the
  // writer stops once the text is past the limit rather than lay it out whole.
  json::JsonWriter writer(json::JsonWriter::Style::Pretty);
  writer.limit(kMaxConfigFileBytes);
  json::write(writer, config);
  // What the load would refuse is never written.
  if (writer.text().size() > kMaxConfigFileBytes) return tl::unexpected(too_large());
  return writer.take();
}

tl::expected<void, GlobalConfigError> write_config(const GlobalConfigState& state) {
  if (state.fault) return tl::unexpected(GlobalConfigError{GlobalConfigError::CouldNotWriteConfig{}});
  auto text = config_file_text(*state.config);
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
