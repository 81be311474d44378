#include <cstdlib>
#include <thread>
#include <utility>

#include "application/application.h"
#include "defaults/properties.h"
#include "global_config/config_file.h"
#include "global_config/config_migrations.h"
#include "global_config/features.h"
#include "global_config/fix_faulty_config.h"
#include "global_config/generations.h"
#include "global_config/lifecycle.h"
#include "global_config/state.h"
#include "global_config/welcome_page.h"
#include "json/utf8.h"
#include "log/log.h"
#include "platform/memory.h"

namespace quorent::global_config {
namespace {

constexpr std::string_view kTarget = "global_config::global_config";
constexpr int kRepairBudget = 5;

bool is_missing(const GlobalConfigError& error) {
  const mock_fs::FsError* fs = error.fs_error();
  return fs != nullptr && fs->kind() == mock_fs::FsErrorKind::Io &&
         fs->os_error() == std::errc::no_such_file_or_directory;
}

// Set, with a value that is valid UTF-8 (any value, the empty one included).
bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && json::is_valid_utf8(value);
}

bool fail_on_faulty_config() {
  const char* value = std::getenv("FAIL_ON_FAULTY_CONFIG");
  return value != nullptr && std::string_view(value) == "true";
}

// Diagnosis of a text that does not read as a record, for analytics only: the
// repaired record is never used or written.
void diagnose_faulty_text(const mock_fs::FileSystem& fs) {
  auto text = read_config_text(fs);
  if (!text) {
    defaults::set_property("raw_faulty_config_read_error", "true");
    return;
  }
  auto repaired = fix_faulty_config(*text, kRepairBudget);
  if (repaired) {
    log::debug(kTarget, "was able to recover config");
    defaults::set_property("recovered_config_success", "true");
    defaults::set_property_owned("recovered_config_user_id", config_id(*repaired));
    return;
  }
  const std::string described = repaired.error().text();
  log::debug(kTarget, "could not recover config {}", described);
  defaults::set_property("recovered_config_success", "false");
  defaults::set_property("recovered_config_error", described);
}

// The state's record written over the file only while it still holds `text_read`.
tl::expected<mock_fs::ReplaceResult, GlobalConfigError> replace_unchanged_file(const GlobalConfigState& state,
                                                                           const std::string& text_read) {
  auto text = config_file_text(*state.config);
  if (!text) return tl::unexpected(text.error());
  auto path = config_file_path(*state.fs);
  if (!path) return tl::unexpected(path.error());
  auto replaced = state.fs->replace_if_unchanged(*path, *text, text_read);
  if (!replaced) return tl::unexpected(GlobalConfigError{GlobalConfigError::Fs{std::move(replaced.error())}});
  return *replaced;
}

// The write-back of a migrated record. Another process may have saved the file
// since it was read: its version wins, even when its save lands while this one
// is under way or other watchdogs write back at the same moment. A failure is
// logged, never fatal, since a read-only file would otherwise stop every start.
// Whatever came of it, the watch reads the file as it begins, so the record is
// the file's once the watch runs.
void write_back(const GlobalConfigState& state, const std::string& text_read) {
  auto replaced = replace_unchanged_file(state, text_read);
  if (!replaced) {
    log::error(kTarget, "could not update config: {}", replaced.error().debug());
    return;
  }
  switch (replaced->outcome) {
    case mock_fs::ReplaceOutcome::Replaced:
      break;
    case mock_fs::ReplaceOutcome::Changed:
      log::warn(kTarget, "the configuration file changed since it was read; keeping the other process's version");
      break;
    case mock_fs::ReplaceOutcome::Removed:
      log::warn(kTarget, "the configuration file was removed since it was read; not writing it back");
      break;
    case mock_fs::ReplaceOutcome::Busy:
      log::warn(kTarget,
                "another process's write-back of the configuration file did not end in time; not writing it back");
      break;
    case mock_fs::ReplaceOutcome::NoTurn:
      // Said with its cause: at the warning level the file layer's own line is not shown.
      log::warn(kTarget, "could not take the turn to write the configuration file back ({}); not writing it back",
                replaced->turn_error.message());
      break;
  }
}

bool feature_enabled(const LoadEnvironment& environment, const GlobalConfig& config, std::string_view name) {
  return environment.features ? is_feature_enabled_in(*environment.features, config, name)
                              : is_feature_enabled(config, name);
}

GlobalConfigState new_record_state(const LoadEnvironment& environment, bool missing,
                                   std::optional<std::string> load_error) {
  GlobalConfig config = default_global_config();
  recover_install_time(config, missing);
  config.generation = init_new_generation(environment.random ? environment.random : RandomSource(os_seeded_random),
                                          environment.generations);
  config.enable_telemetry = feature_enabled(environment, config, "telemetry");
  GlobalConfigState state;
  state.config = std::make_shared<const GlobalConfig>(std::move(config));
  state.load_error = std::move(load_error);
  state.fs = environment.fs;
  state.created = missing;
  state.fault = !missing;
  return state;
}

// Writes the new record where no file exists. Never replaces a file: a faulty
// file stays exactly as it was, and a peer's new file wins.
tl::expected<void, GlobalConfigError> create_file(const GlobalConfigState& state) {
  auto text = global_config_to_pretty_json(*state.config);
  if (!text) return tl::unexpected(text.error());
  auto path = config_file_path(*state.fs);
  if (!path) return tl::unexpected(path.error());
  auto written = state.fs->write_atomically_no_overwrite(*path, *text);
  if (!written) return tl::unexpected(GlobalConfigError{GlobalConfigError::Fs{written.error()}});
  return {};
}

// What the load built, and the stamp of the file its record rests on: the file read
// when the record is that file's, or the faulty file the fallback stands for. None
// when no text was read or the file had just changed as it was read, and when the
// load wrote the file: the file layer does not tell which file its atomic write put
// at the path, and a look at the path afterwards cannot tell that file from a
// peer's save renamed over it meanwhile. Without one, the watch reads the file.
struct LoadedState {
  GlobalConfigState state;
  std::optional<mock_fs::FileStamp> file;
};

// A read of the file: the document or why there is none, and the stamp of the file
// whenever a text was read, one that is no record included.
struct StampedRead {
  tl::expected<ConfigDocument, GlobalConfigError> document;
  std::optional<mock_fs::FileStamp> stamp;
};

StampedRead read_stamped(const mock_fs::FileSystem& fs) {
  auto text = read_config_text_stamped(fs);
  if (!text) return {tl::unexpected(std::move(text.error())), std::nullopt};
  return {config_document_from_text(std::move(text->text)), text->stamp};
}

LoadedState after_failed_creation(const LoadEnvironment& environment, const GlobalConfigError& error) {
  // The display text alone ("File system error") would not say why: a full or
  // read-only disk is named by the file layer's own rendering.
  if (const mock_fs::FsError* cause = error.fs_error()) {
    log::error(kTarget, "Could not create config: {} ({})", error.text(), cause->diagnostic());
  } else {
    log::error(kTarget, "Could not create config: {}", error.text());
  }
  std::this_thread::sleep_for(environment.retry_pause);
  LoadedState loaded;
  GlobalConfigState& state = loaded.state;
  state.fs = environment.fs;
  auto reread = read_stamped(*environment.fs);
  loaded.file = reread.stamp;
  if (reread.document) {
    state.config = std::make_shared<const GlobalConfig>(std::move(reread.document->config));
    return loaded;
  }
  const GlobalConfigError& failure = reread.document.error();
  log::error(kTarget, "failed to retry read config, using default: {}", failure.text());
  state.config = std::make_shared<const GlobalConfig>(default_global_config());
  state.load_error = failure.debug();
  state.fault = true;
  return loaded;
}

LoadedState load_state(const LoadEnvironment& environment) {
  const mock_fs::FileSystem& fs = *environment.fs;
  LoadedState loaded;
  GlobalConfigState& state = loaded.state;

  StampedRead read = read_stamped(fs);
  auto& document = read.document;
  if (document) {
    GlobalConfig config = std::move(document->config);
    const bool changed = migrate_config(config);
    reconcile_install_time(config);
    state.config = std::make_shared<const GlobalConfig>(std::move(config));
    state.fs = environment.fs;
    if (changed) {
      write_back(state, document->text);
    } else {
      loaded.file = read.stamp;
    }
  } else {
    const GlobalConfigError& error = document.error();
    const bool missing = is_missing(error);
    if (std::holds_alternative<GlobalConfigError::Serialization>(error.value())) diagnose_faulty_text(fs);
    std::optional<std::string> load_error;
    if (!missing) load_error = error.debug();
    log::error(kTarget, "failed to read config, using default: {}", error.text());
    if (!missing && fail_on_faulty_config()) application::exit_application(-1);

    state = new_record_state(environment, missing, std::move(load_error));
    auto created = create_file(state);
    const bool remote_workspace = env_set("GITPOD_REPO_ROOT");
    if (!created) {
      loaded = after_failed_creation(environment, created.error());
    } else if (state.created && !remote_workspace &&
               !feature_enabled(environment, *state.config, "should_open_welcome_in_hub")) {
      open_welcome_page(*state.config, environment.open_browser ? environment.open_browser
                                                                : BrowserLauncher(launch_default_browser));
    }
  }
  return loaded;
}

}  // namespace

SharedGlobalConfig load_global_config(const LoadEnvironment& environment) {
  LoadedState loaded = load_state(environment);
  // What the reads, the diagnosis and the re-read built is freed by now; the heap
  // it grew is given back rather than carried for the whole run.
  platform::return_free_heap();
  auto shared = std::make_shared<GlobalConfigLock>(std::move(loaded.state));
  watch_config_file(shared, loaded.file);
  register_global_config_observer();
  return shared;
}

}  // namespace quorent::global_config
