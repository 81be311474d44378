/*
 * Checks key order, observer order and the lock discipline of the registry, using a test observer
 * that counts name queries and can write global properties from its own methods. The registry is
 * process-wide and never shrinks, so the tests filter keys and count observers relative to what
 * earlier tests left.
 */
#include "analytics_event/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "log/log.h"
#include "test_support/process_state.h"

namespace quorent::analytics_event {
namespace {

class NoProperties : public PropertiesProvider {
 public:
  // Adds nothing; the tests only need observers that can hand out providers.
  void provide(JsonMap&, const JsonMap&) override {}
};

// Counts name queries and, when asked to, writes to the registry from inside its
// own operations, as observer code is allowed to.
class TestObserver : public AnalyticsObserver {
 public:
  TestObserver(std::string name, std::atomic<int>& name_queries, bool writes_registry)
      : name_(std::move(name)), name_queries_(name_queries), writes_registry_(writes_registry) {}
  std::string name() const override {
    // Counts every call, including those the tests make themselves through snapshots.
    ++name_queries_;
    // Runs inside register_observer: if the name were asked under the registry's write lock, this
    // call would try to take that lock again on the same thread.
    if (writes_registry_) set_global_property("written_by_name", name_);
    return name_;
  }
  bool accepts(std::string_view kind) const override {
    if (writes_registry_) set_global_property("written_by_accepts", std::string(kind));
    return true;
  }
  std::unique_ptr<PropertiesProvider> properties_provider() const override {
    return std::make_unique<NoProperties>();
  }
  std::unique_ptr<PropertiesProvider> obfuscated_properties_provider() const override {
    return std::make_unique<NoProperties>();
  }

 private:
  std::string name_;
  std::atomic<int>& name_queries_;
  bool writes_registry_;
};

TEST(AnalyticsRegistry, PropertySetTwiceKeepsItsPlaceWithTheNewValue) {
  set_global_property("client", "first");
  set_global_property("metadata", JsonMap{{"k", 1}});
  set_global_property("client", "second");
  // An empty key is stored like any other and keeps its place after "metadata".
  set_global_property("", "");

  JsonMap properties = registry_snapshot().global_properties;
  std::vector<std::string> keys;
  // Other tests of this process may have added keys of their own.
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    if (it.key() == "client" || it.key() == "metadata" || it.key().empty()) keys.push_back(it.key());
  }
  EXPECT_THAT(keys, ::testing::ElementsAre("client", "metadata", ""));
  EXPECT_EQ(properties["client"], "second");
  EXPECT_EQ(global_property("client"), JsonMap("second"));
  EXPECT_EQ(global_property("absent"), std::nullopt);
}

TEST(AnalyticsRegistry, ObserversKeepRegistrationOrderAndNamesAreAskedOnlyForTrace) {
  std::atomic<int> queries{0};
  // Observers registered by earlier tests stay, so positions are counted from here.
  const std::size_t before = registry_snapshot().observers.size();
  {
    test_support::ScopedLogLevel level(log::LevelFilter::Debug);
    register_observer(std::make_unique<TestObserver>("first", queries, false));
  }
  // At debug level the name is never asked.
  EXPECT_EQ(queries, 0);
  {
    test_support::ScopedLogLevel level(log::LevelFilter::Trace);
    register_observer(std::make_unique<TestObserver>("second", queries, false));
  }
  EXPECT_EQ(queries, 1);

  auto observers = registry_snapshot().observers;
  ASSERT_EQ(observers.size(), before + 2);
  // These name() calls raise the count further, which is no longer checked.
  EXPECT_EQ(observers[before]->name(), "first");
  EXPECT_EQ(observers[before + 1]->name(), "second");
}

TEST(AnalyticsRegistry, ObserverCodeRunsWithoutTheRegistryLockHeld) {
  std::atomic<int> queries{0};
  {
    test_support::ScopedLogLevel level(log::LevelFilter::Trace);
    register_observer(std::make_unique<TestObserver>("writer", queries, true));
  }
  EXPECT_EQ(queries, 1);

  // accepts() runs on every registered observer outside any lock; the writer's call stores the
  // kind it is given.
  for (const auto& observer : registry_snapshot().observers) observer->accepts("wd_heartbeat");
  EXPECT_EQ(global_property("written_by_name"), JsonMap("writer"));
  EXPECT_EQ(global_property("written_by_accepts"), JsonMap("wd_heartbeat"));
}

}  // namespace
}  // namespace quorent::analytics_event
