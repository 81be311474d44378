/*
 * Tests how the welcome page address is built from a client name and the record's creation time,
 * how open_welcome_page takes the client from the analytics global properties and hands the
 * address to a launcher callback, and what a failed launch logs and reports. Tests that set global
 * properties run in fresh processes, and the real launcher is checked against a fake opener placed
 * on PATH.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "analytics_event/analytics_event.h"
#include "analytics_event/registry.h"
#include "global_config/config_file.h"
#include "global_config/welcome_page.h"
#include "json/date_time.h"
#include "platform/browser.h"
#include "test_support/fresh_process.h"
#include "test_support/log_capture.h"
#include "test_support/temp_env.h"

namespace quorent::global_config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The text must parse, since the result is dereferenced unchecked.
GlobalConfig created_at(std::string_view text) {
  GlobalConfig config;
  config.creation_time = *json::parse_date_time(text);
  return config;
}

// clientName is form-urlencoded, so a space becomes "+", and timeStamp is the creation time in
// nanoseconds: 1,704,067,200 s for 2024-01-01. An empty client still adds both parameters. One
// nanosecond before the epoch gives -1.
TEST(WelcomePage, AddressCarriesTheEncodedClientAndStamp) {
  const GlobalConfig config = created_at("2024-01-01T00:00:00Z");
  const std::string base(welcome_page_base());
  EXPECT_EQ(base.rfind("https://", 0), 0u);
  EXPECT_EQ(base.substr(base.size() - 9), "/welcome/");
  EXPECT_EQ(welcome_page_address(base, std::nullopt, config), base);
  EXPECT_EQ(welcome_page_address(base, "vscode", config), base + "?clientName=vscode&timeStamp=1704067200000000000");
  EXPECT_EQ(welcome_page_address(base, "my editor", config),
            base + "?clientName=my+editor&timeStamp=1704067200000000000");
  EXPECT_EQ(welcome_page_address(base, "", config), base + "?clientName=&timeStamp=1704067200000000000");
  // "*", "-", "." and "_" stay as they are, while "~" and each of the two UTF-8 bytes of "é" are
  // percent-encoded.
  EXPECT_EQ(form_urlencode("a&b=c/d*-._~é"), "a%26b%3Dc%2Fd*-._%7E%C3%A9");
  EXPECT_EQ(welcome_page_address(base, "x", created_at("1969-12-31T23:59:59.999999999Z")),
            base + "?clientName=x&timeStamp=-1");
}

// The client is a global property, which nothing takes back, and the properties of
// an event are collected from the stored ones: each case runs in a process of its own
// with a temporary home.
TEST(WelcomePage, ClientComesFromTheGlobalPropertiesOnlyAsAText) {
  test_support::in_fresh_process([] {
    test_support::IsolatedHome home;
    std::optional<std::string> opened;
    // Records the address instead of opening a browser and always reports success.
    auto launcher = [&](const std::string& address) -> tl::expected<void, std::string> {
      opened = address;
      return {};
    };
    const GlobalConfig config = created_at("2024-01-01T00:00:00Z");
    open_welcome_page(config, launcher);
    EXPECT_EQ(opened, std::string(welcome_page_base()));
    // A numeric client is ignored and the bare base is opened.
    analytics_event::set_global_property("client", 3);
    open_welcome_page(config, launcher);
    EXPECT_EQ(opened, std::string(welcome_page_base()));
    analytics_event::set_global_property("client", "my editor");
    open_welcome_page(config, launcher);
    EXPECT_EQ(opened, std::string(welcome_page_base()) + "?clientName=my+editor&timeStamp=1704067200000000000");
  });
}

TEST(WelcomePage, AFailedOpeningIsLoggedAndReported) {
  test_support::in_fresh_process([] {
    test_support::IsolatedHome home;
    auto& log = test_support::LogCapture::install();
    analytics_event::set_global_property("client", "vscode");
    const std::string address =
        std::string(welcome_page_base()) + "?clientName=vscode&timeStamp=1704067200000000000";
    // Subscribed before the call, so the event the failure sends is received.
    auto events = analytics_event::subscribe_analytics_events();
    open_welcome_page(created_at("2024-01-01T00:00:00Z"), [](const std::string&) -> tl::expected<void, std::string> {
      return tl::unexpected(std::string(platform::kNoDefaultBrowser));
    });
    EXPECT_TRUE(log.contains(log::Level::Error, "global_config::global_config",
                             "Failed to open web browser: failed to get default browser"));
    // Waits up to 30 s for the event.
    auto item = events.recv_until(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(item);
    auto* event = std::get_if<analytics_event::AnalyticsEvent>(&*item);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->kind, "Failed to open browser");
    EXPECT_FALSE(event->flush_blocking);
    // The properties are compared as dumped text, so the order error, then url, is checked too.
    EXPECT_EQ(event->properties.dump(),
              nlohmann::ordered_json({{"error", "failed to get default browser"}, {"url", address}}).dump());
  });
}

TEST(WelcomePage, TheLauncherStartsTheOpenerFromThePathWithTheAddressAsOneArgument) {
  test_support::IsolatedHome home;
  const fs::path bin = home.root() / "bin";
  const fs::path seen = home.root() / "seen";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    // The script writes the argument count and the first argument to a temporary file and then
    // renames it, so the polled file only ever appears complete.
    script << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << seen.string() << ".tmp'\nmv '" << seen.string()
           << ".tmp' '" << seen.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The fake opener comes first; the script itself needs the system's tools.
  home.env().set("PATH", bin.string() + ":/usr/bin:/bin");
  // The "$(...)" must come back literally as the one argument, showing the address reaches the
  // opener without shell expansion.
  const std::string address = "https://example.invalid/welcome/?clientName=a+b&x=$(touch /tmp/no)";
  ASSERT_TRUE(launch_default_browser(address));
  // Polls up to 600 times at 50 ms, about 30 s.
  for (int i = 0; i < 600 && !fs::exists(seen); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(test_support::read_file(seen), "1|" + address);

  // A PATH holding only an empty directory leaves no opener to find.
  home.env().set("PATH", (home.root() / "empty").string());
  auto missing = launch_default_browser(address);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to get default browser");
}

}  // namespace
}  // namespace quorent::global_config
