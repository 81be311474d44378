/*
 * Exercises event records and publishing against the real process-wide topics, so tests in one
 * process share listeners and announcements. The publishing tests stand in for the send loop by
 * subscribing to the events topic and, where needed, announcing ids on the flushed topic.
 */
#include "analytics_event/analytics_event.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "application/thread.h"

namespace quorent::analytics_event {
namespace {

using namespace std::chrono_literals;

// A receiver dropped by an earlier test still counts until its bridge sees the next
// event; drain those so that "nobody listens" holds.
void wait_until_nobody_listens() {
  // Each drain event gives a lingering receiver's bridge the next event on which to notice its
  // drop; after 30 seconds the loop gives up and the assertion fails.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (analytics_events_topic().receiver_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    publish_event(AnalyticsEvent::create("drain"));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(analytics_events_topic().receiver_count(), 0u);
}

AnalyticsEvent receive(async_world::BlockingReceiver<AnalyticsEvent>& receiver) {
  auto item = receiver.recv_until(std::chrono::steady_clock::now() + 30s);
  if (!item || !std::holds_alternative<AnalyticsEvent>(*item)) {
    ADD_FAILURE() << "no event arrived";
    // A default record lets the calling test carry on after the recorded failure instead of
    // reading a missing value.
    return {};
  }
  return std::get<AnalyticsEvent>(std::move(*item));
}

TEST(AnalyticsEventRecord, IdsAreFreshLowerCaseVersion4Uuids) {
  AnalyticsEvent first = AnalyticsEvent::create("wd_start");
  AnalyticsEvent second = AnalyticsEvent::create("wd_start");
  EXPECT_NE(first.id, second.id);
  EXPECT_THAT(first.id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // Position 14 follows 8 digits, a dash, 4 digits and a dash: the version digit.
  EXPECT_EQ(first.id[14], '4');
  EXPECT_FALSE(first.flush_blocking);

  first.properties["a"] = 1;
  first.properties["b"] = 2;
  first.properties["a"] = 3;
  // Setting "a" again replaces its value but keeps it first, as the ordered map promises.
  EXPECT_EQ(first.properties.dump(), R"({"a":3,"b":2})");
}

// Ids come from the system's source, not from an engine copied into the process: a
// forked child and its parent, or two fresh threads, never repeat each other's ids.
TEST(AnalyticsEventRecord, IdsDoNotRepeatAcrossForkOrThreads) {
  (void)new_uuid_v4();  // anything seeded per thread is seeded now
  // The child sends its 36-character id back through the pipe; the parent compares it with one it
  // makes after the fork.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = new_uuid_v4();
    (void)!::write(fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string here = new_uuid_v4();
  std::string there(36, '\0');
  // A read of fewer than 36 bytes fails the test before the ids are compared.
  ASSERT_EQ(::read(fds[0], there.data(), there.size()), 36);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_NE(here, there);

  std::vector<std::string> ids(64);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&ids, i] { ids[i] = new_uuid_v4(); });
  for (auto& thread : threads) thread.join();
  std::sort(ids.begin(), ids.end());
  // After sorting, duplicate ids would sit next to each other, so finding no equal neighbours
  // means all 64 differ.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(AnalyticsEventRecord, DebugTextHidesObfuscatedAndContextValues) {
  AnalyticsEvent event = AnalyticsEvent::create("wd_kill");
  event.id = "00000000-0000-4000-8000-000000000000";
  event.properties["reason"] = "cpu";
  event.properties["pid"] = 42;
  event.obfuscated_properties["email"] = "secret@example.com";
  event.context["token"] = "secret-token";
  EXPECT_EQ(fmt::format("{}", event),
            R"(AnalyticsEvent { id: "00000000-0000-4000-8000-000000000000", flush_blocking: false, )"
            R"(kind: "wd_kill", properties: {"reason":"cpu","pid":42}, )"
            R"(obfuscated_properties: {"email": <hidden>}, context: {"token": <hidden>} })");
}

TEST(Publishing, EventWithoutSubscriberIsDroppedAndNotSeenLater) {
  wait_until_nobody_listens();
  AnalyticsEvent lost = AnalyticsEvent::create("lost");
  lost.flush_blocking = true;  // must not wait: nobody will ever confirm it
  // publish returns as soon as the send reports that no listener was reached, dropping its
  // confirmation receiver unread.
  publish_event(lost);

  // Subscribed only after the lost event, so the first event received must be the one sent next.
  auto receiver = subscribe_analytics_events();
  publish_event(AnalyticsEvent::create("seen"));
  EXPECT_EQ(receive(receiver).kind, "seen");
}

TEST(Publishing, FlushBlockingPublishReturnsOnceItsOwnIdIsAnnounced) {
  auto receiver = subscribe_analytics_events();
  std::atomic<bool> own_id_sent{false};
  std::thread send_loop = application::spawn_thread("fake-send-loop", [&] {
    AnalyticsEvent event = receive(receiver);
    // Another event's confirmation first: the publisher must keep waiting.
    flushed_topic().send("some-other-id");
    // Gives a faulty publisher time to return early.
    std::this_thread::sleep_for(20ms);
    // Set before the own id is sent, so the check after publish_event passes only if the publisher
    // did not return on the other id.
    own_id_sent = true;
    flushed_topic().send(event.id);
  });
  AnalyticsEvent event = AnalyticsEvent::create("blocking");
  event.flush_blocking = true;
  // Blocks this thread until the fake loop announces this event's id.
  publish_event(event);
  EXPECT_TRUE(own_id_sent);
  send_loop.join();
}

TEST(Publishing, EventsFromSeveralThreadsArriveCompleteAndInPerThreadOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 16;  // one buffer's worth: a slow bridge cannot lag
  auto receiver = subscribe_analytics_events();
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.push_back(application::spawn_thread("publisher", [t] {
      for (int i = 0; i < kPerThread; ++i) {
        AnalyticsEvent event = AnalyticsEvent::create("from_thread");
        event.properties["thread"] = t;
        event.properties["index"] = i;
        event.obfuscated_properties["payload"] = std::string(64, static_cast<char>('a' + t));
        publish_event(std::move(event));
      }
    }));
  }
  for (auto& thread : publishers) thread.join();

  // next[t] is the index expected next from thread t: threads interleave, but one thread's events
  // must arrive in publishing order.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    AnalyticsEvent event = receive(receiver);
    ASSERT_EQ(event.kind, "from_thread");
    const int t = event.properties.at("thread").get<int>();
    EXPECT_EQ(event.properties.at("index").get<int>(), next[t]++);
    EXPECT_EQ(event.obfuscated_properties.at("payload"), std::string(64, static_cast<char>('a' + t)));
  }
  // All 8 × 16 = 128 events arrived, 16 from each thread.
  EXPECT_THAT(next, ::testing::Each(kPerThread));
}

}  // namespace
}  // namespace quorent::analytics_event
