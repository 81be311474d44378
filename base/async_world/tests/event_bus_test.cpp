/*
 * Tests topics directly through TopicSender and Subscription, and also the blocking path, where a
 * Bridge task on a runtime forwards a subscription into a BlockingReceiver. Each test uses its own
 * topic names because the registry keeps every topic for the life of the process. receive waits up
 * to kGenerous, so a stalled bridge fails an expectation instead of hanging the test.
 */
#include "async_world/event_bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "application/thread.h"

namespace quorent::async_world {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 30s;

// The returned copy is a further sender handle, and the registry keeps its own, so these topics
// never close.
template <typename T>
TopicSender<T> topic(const std::string& name) {
  auto sender = get_or_create_topic<T>(name);
  EXPECT_TRUE(sender.has_value());
  return *sender;
}

template <typename T>
typename BlockingReceiver<T>::Item receive(BlockingReceiver<T>& receiver) {
  auto item = receiver.recv_until(std::chrono::steady_clock::now() + kGenerous);
  EXPECT_TRUE(item.has_value()) << "nothing arrived in time";
  // On a timeout this returns Disconnected, so the caller's variant check fails instead of reading
  // an empty optional.
  return item ? std::move(*item) : typename BlockingReceiver<T>::Item(Disconnected{});
}

// Occupies the only worker of a one-worker runtime until released, so that a bridge
// on it cannot run meanwhile.
class BlockedRuntime {
 public:
  // The constructor waits until the task has started, so the worker is surely busy before the test
  // subscribes. The task then blocks on a shared future of release_ until release is called.
  explicit BlockedRuntime(Runtime& runtime) : runtime_(runtime) {
    std::promise<void> started;
    auto running = started.get_future();
    runtime_.spawn_task([&started, release = release_.get_future().share()] {
      started.set_value();
      release.wait();
    });
    running.wait();
  }
  Runtime& runtime() { return runtime_; }
  void release() { release_.set_value(); }

 private:
  Runtime& runtime_;
  std::promise<void> release_;
};

// The expected message names the requested type through the same demangler. The failed request
// leaves the int entry in place, and a name that differs only in case is a separate topic.
TEST(Topics, NameIsBoundToOneMessageTypeWithTheExactText) {
  ASSERT_TRUE(get_or_create_topic<int>("typed.topic").has_value());
  auto mismatch = get_or_create_topic<std::string>("typed.topic");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, EventBusErrorKind::TopicTypeMismatch);
  EXPECT_EQ(mismatch.error().message,
            "Requested topic typed.topic with type " + detail::printable_type_name(typeid(std::string)) +
                " but topic is already registered with type int");
  // The registry is unchanged, and names are compared exactly.
  EXPECT_TRUE(get_or_create_topic<int>("typed.topic").has_value());
  EXPECT_TRUE(get_or_create_topic<std::string>("Typed.topic").has_value());
}

// With no subscriber, send hands 7 back as the error. The subscription starts at the current tail,
// so 7 is never seen, and sending 8 reaches exactly one subscriber.
TEST(Topics, NothingIsKeptForLaterSubscribersAndHandlesShareTheChannel) {
  TopicSender<int> first = topic<int>("shared.topic");
  TopicSender<int> second = topic<int>("shared.topic");
  EXPECT_TRUE(first.same_channel(second));

  auto unsent = first.send(7);
  ASSERT_FALSE(unsent.has_value());
  EXPECT_EQ(unsent.error(), 7);

  Subscription<int> subscription = second.subscribe();
  EXPECT_TRUE(std::holds_alternative<TopicEmpty>(subscription.try_recv()));
  EXPECT_EQ(first.send(8).value_or(0), 1u);
  auto received = subscription.try_recv();
  ASSERT_TRUE(std::holds_alternative<int>(received));
  EXPECT_EQ(std::get<int>(received), 8);
}

TEST(Topics, SubscriberFallingBehindIsToldHowManyItLost) {
  struct Case {
    int sent;
    std::uint64_t lost;
  };
  // The topic is reused across cases, so positions count from where each subscription started.
  // After n sends the oldest held message is n minus 128 when n exceeds 128. So 129 sends lose 1
  // and reading resumes at message 2, and 300 sends lose 172 and resume at 173.
  for (const Case& c : {Case{128, 0}, Case{129, 1}, Case{300, 172}}) {
    SCOPED_TRACE(c.sent);
    TopicSender<int> sender = topic<int>("lagging.topic");
    Subscription<int> subscription = sender.subscribe();
    for (int i = 1; i <= c.sent; ++i) ASSERT_TRUE(sender.send(i).has_value());

    int expected = 1;
    if (c.lost > 0) {
      auto lag = subscription.try_recv();
      ASSERT_TRUE(std::holds_alternative<TopicLag>(lag));
      EXPECT_EQ(std::get<TopicLag>(lag).skipped, c.lost);
      expected += static_cast<int>(c.lost);
    }
    for (; expected <= c.sent; ++expected) {
      auto message = subscription.try_recv();
      ASSERT_TRUE(std::holds_alternative<int>(message));
      EXPECT_EQ(std::get<int>(message), expected);
    }
    EXPECT_TRUE(std::holds_alternative<TopicEmpty>(subscription.try_recv()));
  }
}

// The runtime's only worker is held busy, so the bridge cannot read before all 129 sends land.
// Once released, it forwards a lag of 1 as the first item, then messages 2 to 129. The runtime is
// never deleted, as Runtime requires.
TEST(BlockingSubscription, LagReachesTheReceiverBeforeTheNewestMessages) {
  static auto* runtime = new Runtime(1);
  BlockedRuntime blocked(*runtime);
  TopicSender<int> sender = topic<int>("blocking.lag");
  auto receiver = subscribe_blocking<int>("blocking.lag", blocked.runtime());
  ASSERT_TRUE(receiver.has_value());
  for (int i = 1; i <= 129; ++i) ASSERT_TRUE(sender.send(i).has_value());
  blocked.release();

  auto first = receive(*receiver);
  ASSERT_TRUE(std::holds_alternative<TopicLag>(first));
  EXPECT_EQ(std::get<TopicLag>(first).skipped, 1u);
  for (int i = 2; i <= 129; ++i) {
    auto item = receive(*receiver);
    ASSERT_TRUE(std::holds_alternative<int>(item));
    EXPECT_EQ(std::get<int>(item), i);
  }
}

// Dropping the receiver only clears receiver_alive. The bridge's subscription keeps the count at
// one until the bridge next tries to forward.
TEST(BlockingSubscription, DroppedReceiverEndsItsBridgeAtTheNextMessage) {
  TopicSender<int> sender = topic<int>("blocking.dropped");
  {
    auto receiver = subscribe_blocking<int>("blocking.dropped");
    ASSERT_TRUE(receiver.has_value());
    ASSERT_EQ(sender.send(1).value_or(0), 1u);
    auto item = receive(*receiver);
    ASSERT_TRUE(std::holds_alternative<int>(item));
  }
  // Nothing tells the bridge before the next message arrives for it.
  EXPECT_EQ(sender.receiver_count(), 1u);
  // Sending 2 makes out_.send fail, so the bridge returns and is destroyed along with its
  // subscription, and the count drops to zero shortly after, on the worker.
  ASSERT_TRUE(sender.send(2).has_value());
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (sender.receiver_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(sender.receiver_count(), 0u);
  // With no subscriber left, 3 is handed back.
  EXPECT_FALSE(sender.send(3).has_value());
}

TEST(BlockingSubscription, MessagesFromSeveralThreadsArriveCompleteAndInPerThreadOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 32;  // together exactly one buffer: no lag is possible
  auto receiver = subscribe_blocking<std::pair<int, int>>("blocking.many");
  ASSERT_TRUE(receiver.has_value());
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.push_back(application::spawn_thread("sender", [t] {
      TopicSender<std::pair<int, int>> sender = topic<std::pair<int, int>>("blocking.many");
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(sender.send({t, i}).has_value());
    }));
  }
  for (auto& thread : senders) thread.join();

  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    auto item = receive(*receiver);
    ASSERT_TRUE((std::holds_alternative<std::pair<int, int>>(item)));
    auto [thread, index] = std::get<std::pair<int, int>>(item);
    // Items from different senders may interleave freely, but each sender's indices must arrive as
    // 0, 1, 2 and so on.
    EXPECT_EQ(index, next[thread]++);
  }
  EXPECT_THAT(next, ::testing::Each(kPerThread));
}

}  // namespace
}  // namespace quorent::async_world
