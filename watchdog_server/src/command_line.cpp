#include "watchdog_server/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <sstream>
#include <utility>

#include "json/utf8.h"

namespace quorent::watchdog_server {

std::optional<log::LevelFilter> parse_level_filter(const std::string& text) {
  static constexpr std::array<std::pair<const char*, log::LevelFilter>, 6> kLevels{{
      {"off", log::LevelFilter::Off},
      {"error", log::LevelFilter::Error},
      {"warn", log::LevelFilter::Warn},
      {"info", log::LevelFilter::Info},
      {"debug", log::LevelFilter::Debug},
      {"trace", log::LevelFilter::Trace},
  }};
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  for (const auto& [name, filter] : kLevels) {
    if (lower == name) return filter;
  }
  return std::nullopt;
}

std::string validate_log_level(const std::string& text) {
  if (parse_level_filter(text)) return {};
  return "attempted to convert a string that doesn't match an existing log level";
}

namespace {

// Client names and metadata travel in every analytics event as JSON text, which must
// be UTF-8: a value that is not would make every send fail without a word.
std::string validate_utf8(const std::string& text) {
  if (json::is_valid_utf8(text)) return {};
  return "the value is not valid UTF-8";
}

}  // namespace

std::variant<CommandLineArguments, CommandLineExit> parse_command_line(const std::vector<std::string>& args) {
  CLI::App app{"", kProgramName};
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kProgramVersion);
  // A rejected line names what is wrong, then the usage line.
  app.failure_message([](const CLI::App* failed, const CLI::Error& error) {
    return std::string("error: ") + error.what() + "\n\nUsage: " + failed->get_name() +
           " [OPTIONS]\n\nFor more information, try '--help'.\n";
  });

  std::string log_file_path;
  std::string report_file;
  std::string log_level;
  bool log_to_stderr = false;
  std::string notify_url;
  std::vector<std::string> client_metadata;
  std::string client;
  std::vector<std::string> tls_config;

  auto* log_file_option = app.add_option("-l,--log-file-path", log_file_path)->type_name("<log-file-path>");
  auto* report_option = app.add_option("--report-file", report_file)->type_name("<report-file>");
  auto* level_option = app.add_option("--log-level", log_level)
                           ->type_name("<log-level>")
                           ->check(CLI::Validator(validate_log_level, "", "log-level"));
  app.add_flag("--log_to_stderr", log_to_stderr);
  auto* notify_option = app.add_option("--notify-url", notify_url)->type_name("<analytics-url>");
  app.add_option("-m,--client-metadata", client_metadata)
      ->type_name("<client-metadata>")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(CLI::Validator(validate_utf8, "", "utf-8"));
  auto* client_option = app.add_option("-c,--client", client)
                            ->type_name("<client>")
                            ->check(CLI::Validator(validate_utf8, "", "utf-8"));
  auto* tls_option = app.add_option("--tls_config", tls_config)
                         ->type_name("<tls-config>")
                         ->expected(0, CLI::detail::expected_max_vector_size)
                         ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    int code = app.exit(error, out, err);
    // Help and version are answers, everything else is a rejected command line.
    return CommandLineExit{code == 0 ? 0 : 1, out.str(), err.str()};
  }

  CommandLineArguments parsed;
  if (log_file_option->count() > 0) parsed.log_file_path = log_file_path;
  if (report_option->count() > 0) parsed.report_file = report_file;
  if (level_option->count() > 0) parsed.log_level = parse_level_filter(log_level);
  parsed.log_to_stderr = log_to_stderr;
  if (notify_option->count() > 0) parsed.notify_url = notify_url;
  parsed.client_metadata = std::move(client_metadata);
  if (client_option->count() > 0) parsed.client = client;
  if (tls_option->count() > 0) {
    // The parser records an occurrence without values as one empty text. An empty
    // setting has no "=" and is skipped by the TLS settings anyway, so dropping it
    // changes nothing but makes the list say what was given.
    std::erase(tls_config, std::string());
    parsed.tls_config = std::move(tls_config);
  }
  return parsed;
}

}  // namespace quorent::watchdog_server
