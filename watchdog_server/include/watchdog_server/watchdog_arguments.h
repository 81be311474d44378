#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "process_setup/process_arguments.h"
#include "watchdog_server/command_line.h"

namespace quorent::watchdog_server {

// The watchdog's command line as the rest of the process reads it.
class WatchdogArguments : public process_setup::ProcessArguments {
 public:
  WatchdogArguments(const CommandLineArguments& args, std::string notify_url);

  const log::LevelFilter* log_level() const override { return log_level_ ? &*log_level_ : nullptr; }
  const std::filesystem::path* log_file_path() const override {
    return log_file_path_ ? &*log_file_path_ : nullptr;
  }
  bool log_to_stderr() const override { return log_to_stderr_; }
  const std::string* client() const override { return client_ ? &*client_ : nullptr; }
  const std::vector<std::string>& client_metadata() const override { return client_metadata_; }
  const std::vector<std::string>* tls_config() const override { return tls_config_ ? &*tls_config_ : nullptr; }
  std::string notify_url() const override { return notify_url_; }
  bool reserved_flag() const override { return false; }
  bool token_refresh_enabled() const override { return true; }
  process_setup::ProcessEventHandler registered_handler() const override { return nullptr; }

 private:
  std::optional<log::LevelFilter> log_level_;
  std::optional<std::filesystem::path> log_file_path_;
  bool log_to_stderr_;
  std::optional<std::string> client_;
  std::vector<std::string> client_metadata_;
  std::optional<std::vector<std::string>> tls_config_;
  std::string notify_url_;
};

// Sets "client" from `--client`, then one property per `--client-metadata` entry
// that splits at "=" into exactly two parts (others are skipped silently).
void set_client_properties(const std::optional<std::string>& client, const std::vector<std::string>& metadata);

}  // namespace quorent::watchdog_server
