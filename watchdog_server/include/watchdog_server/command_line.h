#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "log/log.h"

namespace quorent::watchdog_server {

inline constexpr const char* kProgramName = "quorent_watchdog";
inline constexpr const char* kProgramVersion = "2.9.5";

struct CommandLineArguments {
  std::optional<std::filesystem::path> log_file_path;
  std::optional<std::filesystem::path> report_file;
  std::optional<log::LevelFilter> log_level;
  bool log_to_stderr = false;
  std::optional<std::string> notify_url;
  std::vector<std::string> client_metadata;
  std::optional<std::string> client;
  // Present exactly when the option occurs, possibly with no value.
  std::optional<std::vector<std::string>> tls_config;
};

// The level names, compared without regard to ASCII case.
std::optional<log::LevelFilter> parse_level_filter(const std::string& text);

// Empty when the text is a level name, else the error text the parser reports.
std::string validate_log_level(const std::string& text);

// What the command line asks for when it is not a run: the text for standard output
// (help, version; exit code 0) or standard error (a rejected line; exit code 1).
struct CommandLineExit {
  int code;
  std::string out;
  std::string err;
};

// `args` excludes the program's own path.
std::variant<CommandLineArguments, CommandLineExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace quorent::watchdog_server
