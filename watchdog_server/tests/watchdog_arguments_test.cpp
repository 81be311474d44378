/*
 * Checks what WatchdogArguments exposes from the parsed command line and a notify URL, and how
 * set_client_properties fills the process-wide analytics registry.
 */
#include "watchdog_server/watchdog_arguments.h"

#include <gtest/gtest.h>

#include "analytics_event/registry.h"

namespace quorent::watchdog_server {
namespace {

TEST(WatchdogArguments, OffersTheCommandLineAndFixedValues) {
  CommandLineArguments args;
  args.log_level = log::LevelFilter::Trace;
  args.client = "vscode";
  args.client_metadata = {"a=1"};
  // An empty but present list comes back as a non-null pointer to an empty vector.
  args.tls_config = std::vector<std::string>{};
  WatchdogArguments offered(args, "https://example.test");
  ASSERT_NE(offered.log_level(), nullptr);
  EXPECT_EQ(*offered.log_level(), log::LevelFilter::Trace);
  EXPECT_EQ(offered.log_file_path(), nullptr);
  EXPECT_EQ(*offered.client(), "vscode");
  EXPECT_EQ(offered.client_metadata(), std::vector<std::string>{"a=1"});
  ASSERT_NE(offered.tls_config(), nullptr);
  EXPECT_TRUE(offered.tls_config()->empty());
  EXPECT_EQ(offered.notify_url(), "https://example.test");
  EXPECT_FALSE(offered.reserved_flag());
  EXPECT_TRUE(offered.token_refresh_enabled());
  EXPECT_EQ(offered.registered_handler(), nullptr);
}

// One process-wide registry: this is the only test of the watchdog suite that writes it.
TEST(ClientProperties, ClientFirstThenEveryWellFormedMetadataEntry) {
  // "client=y" overrides "x" while client stays first, and "a=again" replaces "a=b" in a's place;
  // "c=d=e" and "f" are left out, while an empty key or value is kept. Comparing dumps checks key
  // order too.
  set_client_properties("x", {"a=b", "c=d=e", "f", "client=y", "=empty-key", "empty-value=", "a=again"});
  auto snapshot = analytics_event::registry_snapshot();
  nlohmann::ordered_json expected = {
      {"client", "y"}, {"a", "again"}, {"", "empty-key"}, {"empty-value", ""}};
  EXPECT_EQ(snapshot.global_properties.dump(), expected.dump());
}

}  // namespace
}  // namespace quorent::watchdog_server
