#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "process_setup/logging.h"

namespace quorent::process_setup {

std::string format_log_line_at(const log::Record& record, std::string_view executable_name, std::time_t now);

// The line as the rotating file stores it: "<LEVEL> [<module or <unnamed>>] <line>\n".
std::string rotating_file_entry(const log::Record& record, std::string_view line);

// Level filters by target: the entry equal to the target, or else to its longest
// prefix ending before a "::", decides; info when none does.
class LevelTable {
 public:
  static LevelTable for_level(std::optional<log::LevelFilter> level);
  log::LevelFilter filter_for(std::string_view target) const;
  // What the facade may let through at most: never less than info.
  log::LevelFilter most_verbose() const;

 private:
  std::vector<std::pair<std::string, log::LevelFilter>> entries_;
};

// Where the rotating writer puts its files for a given log-file path.
struct LogFileNames {
  std::filesystem::path directory;
  std::string base;
  std::string suffix;
  std::filesystem::path current() const;
  std::filesystem::path numbered(unsigned number) const;
};
LogFileNames log_file_names(const std::filesystem::path& given);

// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace quorent::process_setup
