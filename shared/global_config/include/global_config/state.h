#pragma once

// The one shared configuration of the process: loaded by the first thread that
// touches it, then read by taking the record or evaluating it under a read lock.
// The record is never changed once published: the watcher replaces it whole under
// the write lock, and a reader that took it keeps the one it took.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "application/sync.h"
#include "global_config/features.h"
#include "global_config/generations.h"
#include "global_config/global_config.h"
#include "mock_fs/file_system.h"

namespace quorent::global_config {

struct GlobalConfigState {
  // The configuration in effect for this process. Shared, not copied, by every
  // reader: a record may hold a file's worth of lists.
  std::shared_ptr<const GlobalConfig> config = std::make_shared<const GlobalConfig>();
  // The debug form of the error that made the load fall back to a default.
  std::optional<std::string> load_error;
  // The file layer through which this state's file is written and re-read.
  std::shared_ptr<const mock_fs::FileSystem> fs;
  // The file was missing at load and this process wrote the new one.
  bool created = false;
  // Set by the analytics observer for every event it enriches.
  bool observed = false;
  // The state rests on a fallback because the file could not be read; while set,
  // `write_config` refuses to write.
  bool fault = false;
};

using GlobalConfigLock = application::RwLock<GlobalConfigState>;
using SharedGlobalConfig = std::shared_ptr<GlobalConfigLock>;

// The shared state, loaded by the first call of the process (other callers wait
// for that load). A load that stopped fatally leaves every later call a fatal
// stop; a first call made again from inside the load, on the loading thread, is
// a fatal stop as well instead of a deadlock.
SharedGlobalConfig GLOBAL_CONFIG();

// The shared state when its load has finished, else null; never loads or waits. For
// readers on threads that an exit during the load may wait for (the analytics sender).
SharedGlobalConfig loaded_global_config();

// The shared record as it stands now.
std::shared_ptr<const GlobalConfig> global_config_snapshot();

// `f` applied to the shared record in place, under the read lock. `f` must not
// touch the shared configuration itself.
template <typename F>
auto with_global_config(F&& f) {
  SharedGlobalConfig shared = GLOBAL_CONFIG();
  auto guard = shared->read();
  return std::forward<F>(f)(*guard->config);
}

struct ObservedConfig {
  std::shared_ptr<const GlobalConfig> config;
  // Present exactly when the state is in fault.
  std::optional<std::string> load_error;
};

// Marks the state observed and returns the record (with the load error while
// the state is in fault).
ObservedConfig observe_global_config();

// What the load reaches outside the process, replaceable for tests.
struct LoadEnvironment {
  std::shared_ptr<const mock_fs::FileSystem> fs = std::make_shared<mock_fs::RealFileSystem>();
  // A uniformly random 64-bit value; seeded from the operating system by default.
  std::function<std::uint64_t()> random;
  // Opens an address in the default browser; the platform launcher by default.
  std::function<tl::expected<void, std::string>(const std::string&)> open_browser;
  // The pause before re-reading a file whose creation failed.
  std::chrono::milliseconds retry_pause{200};
  // The tables a new record draws its generation from and reads its telemetry
  // switch and welcome-page choice in; the embedded ones by default.
  std::string_view generations = GENERATIONS_TOML;
  std::optional<std::vector<EnabledFeatures>> features;
};

// Builds the state: read, diagnose and fall back, create or migrate and write
// back, welcome page, watcher, observer. Never fails towards the caller: it
// falls back, ends the process (a faulty file with FAIL_ON_FAULTY_CONFIG=true),
// or stops fatally.
SharedGlobalConfig load_global_config(const LoadEnvironment& environment = {});

}  // namespace quorent::global_config
