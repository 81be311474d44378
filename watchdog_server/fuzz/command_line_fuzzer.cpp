// Feeds arbitrary command lines (arguments separated by NUL bytes) to the watchdog's
// parser: whatever a user or a launching product passes. The parser must decide every
// line without throwing, refuse with a message on standard error and code 1, and give
// the same answer for the same line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "watchdog_server/command_line.h"

using namespace quorent::watchdog_server;

namespace {

bool same(const std::variant<CommandLineArguments, CommandLineExit>& a,
          const std::variant<CommandLineArguments, CommandLineExit>& b) {
  if (a.index() != b.index()) return false;
  if (const auto* exit_a = std::get_if<CommandLineExit>(&a)) {
    const auto& exit_b = std::get<CommandLineExit>(b);
    return exit_a->code == exit_b.code && exit_a->out == exit_b.out && exit_a->err == exit_b.err;
  }
  const auto& x = std::get<CommandLineArguments>(a);
  const auto& y = std::get<CommandLineArguments>(b);
  return x.log_file_path == y.log_file_path && x.report_file == y.report_file && x.log_level == y.log_level &&
         x.log_to_stderr == y.log_to_stderr && x.notify_url == y.notify_url &&
         x.client_metadata == y.client_metadata && x.client == y.client && x.tls_config == y.tls_config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(std::move(current));
  if (args.size() > 64) return 0;

  const auto first = parse_command_line(args);
  if (const auto* exit = std::get_if<CommandLineExit>(&first)) {
    if (exit->code == 0 && exit->out.empty()) __builtin_trap();
    if (exit->code == 1 && exit->err.empty()) __builtin_trap();
    if (exit->code != 0 && exit->code != 1) __builtin_trap();
  }
  if (!same(first, parse_command_line(args))) __builtin_trap();
  return 0;
}
