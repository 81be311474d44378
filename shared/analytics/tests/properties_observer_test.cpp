#include "analytics/properties_observer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "analytics/json_writer.h"
#include "analytics/send_event.h"
#include "analytics_event/registry.h"
#include "defaults/object_storage.h"
#include "defaults/properties.h"
#include "observer_test_support.h"
#include "test_support/log_capture.h"

namespace quorent::analytics {
namespace {

namespace fs = std::filesystem;
using testing::without_basic_members;

TEST(PropertiesObserver, AcceptsOnlyHeartbeat) {
  PropertiesObserver observer;
  EXPECT_EQ(observer.name(), "properties-observer");
  EXPECT_TRUE(observer.accepts("heartbeat"));
  for (const char* kind : {"wd_heartbeat", "Heartbeat", "heartbeat ", "", "wildcard"}) {
    EXPECT_FALSE(observer.accepts(kind)) << kind;
  }
  JsonMap untouched = JsonMap::object();
  observer.obfuscated_properties_provider()->provide(untouched, JsonMap::object());
  EXPECT_TRUE(untouched.empty());
}

fs::path object_path(std::string_view name) {
  return *defaults::object_file_path(defaults::default_object_storage(), name);
}

void store(std::string_view name, std::string_view text) {
  ASSERT_TRUE(defaults::store_object_text(defaults::default_object_storage(), name, text));
}

void remove_object(std::string_view name) {
  std::error_code ignored;
  fs::remove_all(object_path(name), ignored);
}

std::string stored_text() {
  JsonMap properties = JsonMap::object();
  stored_properties(properties);
  return *to_compact_json(properties);
}

// Session properties cannot be taken back, and the registry keeps what is set in
// it, so the cases run one after the other in a fresh process.
TEST(PropertiesObserver, MergeOfSessionVersionAndGlobalProperties) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A data directory of this process's own, so that nothing stored here
        // reaches the other tests.
        {
          test_support::TempDir data;
          test_support::ScopedEnv location("QUORENT_DATA_LOCATION", data.path().string());
          [&] {
            auto& logs = test_support::LogCapture::install();
            const std::string version_object = defaults::version_object_name();
            ASSERT_EQ(version_object, "version_4.240.0_properties");
            remove_object(version_object);
            remove_object("global_properties");

            // Nothing stored, nothing in the session: nothing added.
            EXPECT_EQ(stored_text(), "{}");

            // Session, then version, then global; a global value wins at the place the
            // session group gave the name.
            defaults::set_property("x", "1");
            defaults::set_property("y", "2");
            store(version_object, R"({"version":"4.240.0","properties":{"x":"vx","a":"va"}})");
            store("global_properties", R"({"g":"G","session_x":"global"})");
            EXPECT_EQ(stored_text(),
                      R"({"session_x":"global","session_y":"2","version_a":"va","version_x":"vx","g":"G"})");

            // A version object of another version, or without its two fields, adds
            // nothing and is not reported.
            logs.clear();
            for (const char* text : {R"({"version":"4.240.1","properties":{"a":"1"}})",
                                     R"({"version":"4.240.0 ","properties":{"a":"1"}})",
                                     R"({"version":"4.240.0","properties":{}})"}) {
              store(version_object, text);
              EXPECT_EQ(stored_text(), R"({"session_x":"global","session_y":"2","g":"G"})") << text;
            }
            EXPECT_TRUE(logs.messages_of("defaults::object_storage").empty());
            store(version_object, R"({"version":"4.240.0"})");
            EXPECT_EQ(stored_text(), R"({"session_x":"global","session_y":"2","g":"G"})");
            remove_object(version_object);

            // One member that is not text: the warning, and no global entry at all.
            logs.clear();
            store("global_properties", R"({"g":"G","n":1})");
            EXPECT_EQ(stored_text(), R"({"session_x":"1","session_y":"2"})");
            const auto warnings = logs.messages_of("defaults::object_storage");
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].rfind("Error parsing json file: ", 0), 0u) << warnings[0];

            // Objects that cannot be opened as files: nothing, without a word.
            logs.clear();
            remove_object("global_properties");
            fs::create_directories(object_path("global_properties"));
            fs::create_directories(object_path(version_object));
            EXPECT_EQ(stored_text(), R"({"session_x":"1","session_y":"2"})");
            EXPECT_TRUE(logs.messages_of("defaults::object_storage").empty());
            remove_object("global_properties");
            remove_object(version_object);

            // Through the send path: only "heartbeat" and "wildcard" carry them, and a
            // stored global property replaces a registry property at its place.
            analytics_event::set_global_property("client", "editor");
            analytics_event::set_global_property("kept", "yes");
            store("global_properties", R"({"client":"stored"})");
            const auto collected = [](std::string_view kind) {
              return without_basic_members(*to_compact_json(collect_properties(kind, JsonMap::object()).properties));
            };
            EXPECT_EQ(collected("heartbeat"), R"({"client":"stored","kept":"yes","session_x":"1","session_y":"2"})");
            EXPECT_EQ(collected("wildcard"), R"({"client":"stored","kept":"yes","session_x":"1","session_y":"2"})");
            EXPECT_EQ(collected("wd_heartbeat"), R"({"client":"editor","kept":"yes"})");
          }();
        }
        std::fflush(nullptr);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorent::analytics
