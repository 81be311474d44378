/*
 * Tests three kinds of properties. Session properties live only in the running process. Version
 * properties live in an object named after the product version, and their writes are serialized by
 * a version lock. Global properties are only read here, from the "global_properties" object. Texts
 * that cannot be read give nullopt and log one warning each.
 */
#include "defaults/properties.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "application/fatal_stop.h"
#include "application/thread.h"
#include "defaults_fixture.h"

namespace quorent::defaults {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PropertiesTest : public test::ObjectHome {};

TEST_F(PropertiesTest, SessionProperties) {
  // Session properties are process-wide, so a fresh process is needed for the map to start empty.
  test_support::in_fresh_process([] {
    EXPECT_THAT(get_session_properties(), IsEmpty());
    set_property("k", "first");
    // Setting the same key again replaces its value, so "k" ends as "second".
    set_property("k", "second");
    std::string owned = "owned";
    set_property_owned("o", std::move(owned));
    EXPECT_EQ(get_session_properties(), (PropertyMap{{"k", "second"}, {"o", "owned"}}));
  });
}

TEST_F(PropertiesTest, VersionObjectName) {
  EXPECT_EQ(version_object_name(), "version_4.240.0_properties");
}

TEST_F(PropertiesTest, FirstVersionPropertyCreatesTheFile) {
  EXPECT_EQ(get_version_properties(), std::nullopt);
  // The first write creates the object, stamped with the current version and holding one entry.
  set_version_property("has_g_c_file", "true");
  EXPECT_EQ(read(object_path("version_4.240.0_properties")),
            R"({"version":"4.240.0","properties":{"has_g_c_file":"true"}})");
  set_version_property("other", "x");
  EXPECT_EQ(get_version_properties(), (PropertyMap{{"has_g_c_file", "true"}, {"other", "x"}}));
  EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(PropertiesTest, AnotherVersionIsNotReadButKeptOnWrite) {
  write_object("version_4.240.0_properties", R"({"version":"4.239.0","properties":{"a":"1"}})");
  // The stored version 4.239.0 differs from the current one, so the read gives nullopt; a write
  // still adds "b" and keeps the stored version and "a".
  EXPECT_EQ(get_version_properties(), std::nullopt);
  set_version_property("b", "2");
  EXPECT_EQ(read(object_path("version_4.240.0_properties")),
            R"({"version":"4.239.0","properties":{"a":"1","b":"2"}})");
}

TEST_F(PropertiesTest, UnreadableVersionObjectIsReplaced) {
  // The value 1 is a number rather than a string, so the object is unreadable: one warning, and
  // the next write starts a new object.
  write_object("version_4.240.0_properties", R"({"version":"4.240.0","properties":{"a":1}})");
  EXPECT_EQ(get_version_properties(), std::nullopt);
  EXPECT_EQ(warnings().size(), 1u);
  set_version_property("has_g_c_file", "true");
  EXPECT_EQ(read(object_path("version_4.240.0_properties")),
            R"({"version":"4.240.0","properties":{"has_g_c_file":"true"}})");
}

TEST_F(PropertiesTest, GlobalProperties) {
  EXPECT_EQ(get_global_properties(), std::nullopt);
  EXPECT_THAT(warnings(), IsEmpty());
  // With a duplicated key the later value wins, and an empty string is a valid value.
  write_object("global_properties", R"({"anything":"1","else":"","anything":"2"})");
  EXPECT_EQ(get_global_properties(), (PropertyMap{{"anything", "2"}, {"else", ""}}));
  for (const char* bad : {R"({"a":"1","n":{"x":"y"}})", R"({"a":"1","n":2})", R"(["a"])", "null", R"({"a":"1"}x)"}) {
    SCOPED_TRACE(bad);
    // Clearing the logs makes the warning count apply to this text alone.
    logs().clear();
    write_object("global_properties", bad);
    EXPECT_EQ(get_global_properties(), std::nullopt);
    EXPECT_EQ(warnings().size(), 1u);
  }
  EXPECT_EQ(load_property_map(default_object_storage(), "global_properties"), std::nullopt);
}

TEST_F(PropertiesTest, ConcurrentWritersLoseNoEntry) {
  // The version lock spans load, change and store: no writer in this process
  // overwrites another's entry.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 10; ++i) set_version_property(fmt::format("t{}_{}", t, i), "v");
    });
  }
  for (auto& w : writers) w.join();
  // Four writers each add ten distinct keys, giving 4 × 10 = 40 entries.
  EXPECT_EQ(get_version_properties().value_or(PropertyMap{}).size(), 40u);
}

TEST_F(PropertiesTest, PoisonedVersionLockIsAFatalStop) {
  EXPECT_EXIT(
      application::run_main([] {
        auto worker = application::spawn_thread("poison", [] {
          auto guard = PROPERTIES().version_lock.lock();
          // Stopping while holding the lock poisons it, so the later set_version_property must end
          // the process with exit code 101.
          application::fatal_stop("stop while holding the version lock");
        });
        worker.join();
        // Every later use of the lock, on any thread, stops too.
        set_version_property("k", "v");
        return 0;
      }),
      ::testing::ExitedWithCode(101), "");
}

}  // namespace
}  // namespace quorent::defaults
