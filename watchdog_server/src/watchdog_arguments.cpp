/*
 * Copies the logging, client and TLS settings from the parsed command line together with a
 * separately supplied notify URL. set_client_properties turns the client name and key=value
 * metadata into global analytics properties.
 */
#include "watchdog_server/watchdog_arguments.h"

#include <utility>

#include "analytics_event/registry.h"

namespace quorent::watchdog_server {

WatchdogArguments::WatchdogArguments(const CommandLineArguments& args, std::string notify_url)
    : log_level_(args.log_level),
      log_file_path_(args.log_file_path),
      log_to_stderr_(args.log_to_stderr),
      client_(args.client),
      client_metadata_(args.client_metadata),
      tls_config_(args.tls_config),
      notify_url_(std::move(notify_url)) {}

void set_client_properties(const std::optional<std::string>& client, const std::vector<std::string>& metadata) {
  if (client) analytics_event::set_global_property("client", *client);
  for (const std::string& entry : metadata) {
    std::size_t first = entry.find('=');
    // Only entries with exactly one '=' count: "a=1" sets a to 1, while "x" or "a=b=c" are
    // skipped.
    if (first == std::string::npos || entry.find('=', first + 1) != std::string::npos) continue;
    analytics_event::set_global_property(entry.substr(0, first), entry.substr(first + 1));
  }
}

}  // namespace quorent::watchdog_server
