/*
 * Builds and opens the welcome page address for the current analytics client. open_welcome_page
 * joins the base address, the client name from the collected analytics properties and the config
 * id, then calls the given launcher. On failure it logs and publishes a failure event from a
 * detached thread. launch_default_browser is a launcher that opens the default browser and reaps
 * the opener from a detached thread.
 */
#include "global_config/welcome_page.h"

#include <utility>

#include "analytics/send_event.h"
#include "analytics_event/analytics_event.h"
#include "application/thread.h"
#include "global_config/config_file.h"
#include "global_config_settings.h"
#include "log/log.h"
#include "platform/browser.h"

namespace quorent::global_config {
namespace {

constexpr std::string_view kTarget = "global_config::global_config";

// The client name every event would carry: only a JSON string names a client.
std::optional<std::string> client_name() {
  // The properties are gathered as they would be for an event named "wildcard" with an empty
  // context; a missing or non-string "client" means no client.
  analytics::CollectedProperties collected =
      analytics::collect_properties("wildcard", analytics_event::JsonMap::object());
  auto it = collected.properties.find("client");
  if (it == collected.properties.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string_view welcome_page_base() { return settings::kWelcomePageBase; }

// Keeps ASCII letters, digits and * - . _, turns a space into +, and writes every other byte as %
// plus two upper-case hex digits, byte by byte, so the UTF-8 é (0xC3 0xA9) becomes %C3%A9.
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '*' ||
        byte == '-' || byte == '.' || byte == '_') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string welcome_page_address(std::string_view base, const std::optional<std::string>& client,
                                 const GlobalConfig& config) {
  std::string address(base);
  // Without a client name the bare base is returned, with no timeStamp either.
  if (!client) return address;
  address += "?clientName=";
  address += form_urlencode(*client);
  address += "&timeStamp=";
  address += form_urlencode(config_id(config));
  return address;
}

tl::expected<void, std::string> launch_default_browser(const std::string& address) {
  auto started = platform::open_in_default_browser(address);
  if (!started) return tl::unexpected(std::move(started.error()));
  // The opener is not waited for; a thread of its own collects its exit status.
  const pid_t pid = *started;
  // The detached thread owns only the pid, so this function returns at once whatever the opener
  // does.
  application::spawn_thread("", [pid] { platform::reap_child(pid); }).detach();
  return {};
}

void open_welcome_page(const GlobalConfig& config, const BrowserLauncher& launcher) {
  std::string address = welcome_page_address(welcome_page_base(), client_name(), config);
  auto opened = launcher(address);
  if (opened) return;
  log::error(kTarget, "Failed to open web browser: {}", opened.error());
  // The address and error are moved into the thread, and the failure event is published off the
  // calling thread.
  application::spawn_thread("", [address = std::move(address), error = std::move(opened.error())]() mutable {
    report_open_browser_failure(std::move(address), std::move(error));
  }).detach();
}

void report_open_browser_failure(std::string address, std::string error) {
  auto event = analytics_event::AnalyticsEvent::create("Failed to open browser");
  event.properties["error"] = std::move(error);
  event.properties["url"] = std::move(address);
  analytics_event::publish_event(std::move(event));
}

}  // namespace quorent::global_config
