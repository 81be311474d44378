/*
 * Keeps the install time held in object storage in step with the configuration's creation time,
 * and fills in or upgrades older records. recover_install_time serves a record just made: it
 * adopts a stored time if there is one, otherwise it stores the record's own time.
 * reconcile_install_time compares an existing record with the store and publishes properties
 * describing the match. migrate_config fills missing fields and replaces one hub port, reporting
 * whether anything changed.
 */
#include "global_config/config_migrations.h"

#include <fmt/format.h>

#include "defaults/object_storage.h"
#include "defaults/properties.h"
#include "global_config/config_file.h"
#include "global_config/features.h"
#include "global_config/git_identity.h"
#include "global_config/lifecycle.h"
#include "json/date_time.h"
#include "log/log.h"

namespace quorent::global_config {
namespace {

constexpr std::string_view kLoaderTarget = "global_config::global_config";
constexpr std::string_view kMigrationsTarget = "global_config::config_migrations";

}  // namespace

std::string InstallTime::debug() const {
  return fmt::format("InstallTime {{ installation_time: {} }}", json::format_date_time(installation_time));
}

std::optional<InstallTime> read_install_time() {
  // A failed load is treated the same as no stored time.
  auto time = defaults::load_object<DateTime>(defaults::install_time_object_storage(), kInstallTimeObject);
  if (!time) return std::nullopt;
  return InstallTime{*time};
}

// The record keeps its time whatever happens here; the line says why a later run
// finds no stored time to recover.
void write_install_time(const DateTime& time) {
  auto stored = defaults::store_object<DateTime>(defaults::install_time_object_storage(), kInstallTimeObject, time);
  if (!stored) log::warn(kLoaderTarget, "could not store install time: {}", stored.error().text());
}

void recover_install_time(GlobalConfig& config, bool file_was_missing) {
  // A stored time replaces the fresh record's time, so config_id, which derives from
  // creation_time, gives the earlier installation's id again.
  if (std::optional<InstallTime> stored = read_install_time()) {
    config.creation_time = stored->installation_time;
    defaults::set_property("did_recover_install_time", "true");
    defaults::set_property_owned("recovered_install_time", config_id_of(stored->installation_time));
    return;
  }
  // When the file was missing, did_recover_install_time is left unset rather than set to false.
  if (!file_was_missing) defaults::set_property("did_recover_install_time", "false");
  write_install_time(config.creation_time);
}

bool migrate_config(GlobalConfig& config) {
  log::debug(kMigrationsTarget, "Migrating configuration properties if necessary...");
  bool changed = false;

  if (!config.deep_completions_work_mode) {
    log::info(kMigrationsTarget, "Migrating \"deep_completions_work_mode\"...");
    // Enabled or ForWhitelistOnly gives CloudOnly; any other value, absent included, gives
    // LocalOnly.
    const bool hosted = config.hosted_deep_completions_enabled == HostedDeepCompletions::Enabled ||
                        config.hosted_deep_completions_enabled == HostedDeepCompletions::ForWhitelistOnly;
    config.deep_completions_work_mode = hosted ? DeepCompletionsWorkMode::CloudOnly : DeepCompletionsWorkMode::LocalOnly;
    changed = true;
  }
  // An absent telemetry switch is taken from the feature table for this record.
  if (!config.enable_telemetry) {
    config.enable_telemetry = is_feature_enabled(config, "telemetry");
    changed = true;
  }
  // Changed even when no git file gives an identity: such a record is written
  // back with the key null at every load, which costs a peer's save nothing since
  // the write-back swaps its file in only over the text it read.
  if (!config.guuid) {
    config.guuid = probe_git_config(load_home_gitconfig);
    changed = true;
  }
  if (!config.gusr) {
    config.gusr = probe_git_user();
    changed = true;
  }
  // This runs after the work mode migration, so a record just set to LocalOnly does not get
  // snippets turned on.
  if (!config.snippets_enabled_v2 && config.deep_completions_work_mode != DeepCompletionsWorkMode::LocalOnly &&
      is_inline_suggestions_mode_enabled(config)) {
    config.snippets_enabled_v2 = true;
    changed = true;
  }
  // 5555 is replaced by 1123, the port default_global_config gives a new record.
  if (config.quorent_hub_port == 5555) {
    config.quorent_hub_port = 1123;
    changed = true;
  }
  return changed;
}

void reconcile_install_time(const GlobalConfig& config) {
  std::optional<InstallTime> stored = read_install_time();
  if (!stored) {
    log::debug(kLoaderTarget, "creating install time file");
    write_install_time(config.creation_time);
    defaults::set_property("recovered_install_time_match", "true");
    return;
  }
  const DateTime& time = stored->installation_time;
  const DateTime& own = config.creation_time;
  // All three fields must be equal for a match.
  if (time.days == own.days && time.seconds == own.seconds && time.nanos == own.nanos) {
    log::trace(kLoaderTarget, "no changes detected in installation time file");
    defaults::set_property_owned("recovered_install_time", config_id(config));
    defaults::set_property("recovered_install_time_match", "true");
    return;
  }
  log::warn(kLoaderTarget, "installation id {} doesn't match config id {}", stored->debug(), config_id(config));
  // On a mismatch the record keeps its own creation time; only the property carries the stored
  // time's id.
  defaults::set_property_owned("recovered_install_time", config_id_of(time));
  defaults::set_property("recovered_install_time_match", "false");
}

}  // namespace quorent::global_config
