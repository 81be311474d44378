#pragma once

// The parsed command line, offered process-wide. The executable's entry stores its
// own arguments record here; the rest of the process reads it through this
// interface without knowing the record.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"

namespace quorent::process_setup {

// Events handed to the handler an arguments record may supply.
enum class ProcessEvent : std::uint8_t {
  // The sign-in start thread has restored the user and started the refresh thread.
  TokenRefreshStarted = 23,
};

using ProcessEventHandler = void (*)(ProcessEvent);

// Read-only views of the parsed command line. A null pointer means the option was
// not given. None of them fails, blocks or has an effect.
class ProcessArguments {
 public:
  virtual ~ProcessArguments() = default;
  virtual const log::LevelFilter* log_level() const = 0;
  virtual const std::filesystem::path* log_file_path() const = 0;
  virtual bool log_to_stderr() const = 0;
  virtual const std::string* client() const = 0;
  virtual const std::vector<std::string>& client_metadata() const = 0;
  virtual const std::vector<std::string>* tls_config() const = 0;
  // A copy the caller owns.
  virtual std::string notify_url() const = 0;
  virtual bool reserved_flag() const = 0;
  virtual bool token_refresh_enabled() const = 0;
  // Null when the record supplies no handler.
  virtual ProcessEventHandler registered_handler() const = 0;
};

// Makes `arguments` the process's arguments; the previous record is destroyed once
// nothing holds it any more.
void set_process_arguments(std::unique_ptr<ProcessArguments> arguments);

// The stored arguments, or null before the first `set_process_arguments`.
std::shared_ptr<const ProcessArguments> process_arguments();

// Hands `event` to the stored record's handler, under the slot's lock, so handler
// calls never overlap; a handler must not use the slot itself. Calling this before
// any arguments were stored is a fatal stop that poisons the slot, as is any use of
// the slot after a handler stopped fatally.
void call_registered_handler(ProcessEvent event);

}  // namespace quorent::process_setup
