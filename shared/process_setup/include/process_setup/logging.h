#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.h"
#include "log_buffer/log_buffer.h"

namespace quorent::process_setup {

// The HTTP client's own target, held at error whatever level is configured.
inline constexpr std::string_view kHttpClientTarget = "http_client";

// Builds the dispatcher and installs it as the process's logger, then logs the
// start banner. Lines go to the rotating log file beside `log_file_path` (when
// given), to `buffer`, and to standard error when `log_to_stderr`. `level` applies
// to the program's own targets (info when absent); every other target logs at
// info. A second call is a fatal stop.
void setup_logging(std::shared_ptr<log_buffer::LogBuffer> buffer, std::optional<log::LevelFilter> level,
                   std::optional<std::filesystem::path> log_file_path, bool log_to_stderr);

// "[<local time %Y-%m-%d:%H:%M:%S> <executable file name> <LEVEL>] <message>",
// without a line break. The executable name is the one found by `setup_logging`.
std::string format_log_line(const log::Record& record);

}  // namespace quorent::process_setup
