#pragma once

// Named, typed broadcast topics. Every topic is a circular buffer of 128 messages
// created on first request and kept for the life of the process; each subscriber
// reads every message sent after it subscribed, and one that falls more than 128
// messages behind is told how many it lost. A send while nobody subscribes stores
// nothing.

#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "async_world/runtime.h"

namespace quorent::async_world {

inline constexpr std::size_t kTopicCapacity = 128;

// The subscriber skipped this many messages; it goes on with the oldest one held.
struct TopicLag {
  std::uint64_t skipped = 0;
  bool operator==(const TopicLag&) const = default;
};
// Nothing to read yet.
struct TopicEmpty {};
// Every sender is gone and everything sent has been read.
struct TopicClosed {};
// Every item has been taken and the bridge feeding the receiver has ended.
struct Disconnected {};

enum class EventBusErrorKind { TopicTypeMismatch };

struct EventBusError {
  EventBusErrorKind kind;
  // "Requested topic {} with type {} but topic is already registered with type {}"
  std::string message;
};

namespace detail {

template <typename T>
struct Broadcast {
  std::mutex mutex;
  // Shared so that a message is copied for a subscriber outside the lock.
  std::vector<std::shared_ptr<T>> slots = std::vector<std::shared_ptr<T>>(kTopicCapacity);
  std::uint64_t tail = 0;  // position of the next message sent
  std::size_t receivers = 0;
  // Starts at one: the registry's own handle, never released.
  std::size_t senders = 1;
  bool closed = false;
  std::uint64_t next_waker_id = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;

  std::uint64_t oldest() const { return tail > kTopicCapacity ? tail - kTopicCapacity : 0; }

  // Called with the lock held; the caller runs the wakers after releasing it.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> take_wakers() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> taken;
    taken.swap(wakers);
    return taken;
  }
};

// Looks the name up under the registry lock: the existing channel when its message
// type matches, a new one from `create` when the name is new, the mismatch error
// otherwise.
tl::expected<std::shared_ptr<void>, EventBusError> find_or_register_topic(
    std::string name, std::type_index type, const std::function<std::shared_ptr<void>()>& create);

std::string printable_type_name(std::type_index type);

template <typename T>
struct Unbounded {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::variant<T, TopicLag>> items;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

// A subscriber's read position on one topic. Move-only; dropping it unsubscribes.
template <typename T>
class Subscription {
 public:
  using Result = std::variant<T, TopicLag, TopicEmpty, TopicClosed>;

  Subscription(Subscription&& other) noexcept
      : channel_(std::move(other.channel_)), next_(other.next_), waker_id_(other.waker_id_) {}
  Subscription& operator=(Subscription&&) = delete;
  ~Subscription() {
    if (!channel_) return;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> dropped;
    {
      std::lock_guard<std::mutex> lock(channel_->mutex);
      --channel_->receivers;
      dropped = channel_->take_wakers();
      // Keep the other subscribers' wake-ups; only ours (if any) leaves.
      for (auto& entry : dropped) {
        if (entry.first != waker_id_) channel_->wakers.push_back(std::move(entry));
      }
    }
  }

  // The next message, a lag report, or why there is none.
  Result try_recv() {
    std::shared_ptr<T> message;
    {
      std::lock_guard<std::mutex> lock(channel_->mutex);
      const std::uint64_t oldest = channel_->oldest();
      if (next_ < oldest) {
        TopicLag lag{oldest - next_};
        next_ = oldest;
        return lag;
      }
      if (next_ == channel_->tail) {
        if (channel_->closed) return TopicClosed{};
        return TopicEmpty{};
      }
      message = channel_->slots[next_ % kTopicCapacity];
      ++next_;
    }
    return T(*message);
  }

  // Registers a one-shot wake-up for the next message or the closing of the topic.
  // Returns false, registering nothing, when something is already there to read.
  // The wake-up runs on the sending thread after the topic's lock is released.
  bool arm_waker(std::function<void()> waker) {
    std::lock_guard<std::mutex> lock(channel_->mutex);
    if (next_ != channel_->tail || channel_->closed) return false;
    waker_id_ = channel_->next_waker_id++;
    channel_->wakers.emplace_back(waker_id_, std::move(waker));
    return true;
  }

 private:
  template <typename>
  friend class TopicSender;
  explicit Subscription(std::shared_ptr<detail::Broadcast<T>> channel) : channel_(std::move(channel)) {
    std::lock_guard<std::mutex> lock(channel_->mutex);
    ++channel_->receivers;
    next_ = channel_->tail;
  }

  std::shared_ptr<detail::Broadcast<T>> channel_;
  std::uint64_t next_ = 0;
  std::uint64_t waker_id_ = UINT64_MAX;
};

// One sender handle of a topic. Copies are further handles; when the last one goes
// (never, for a registered topic, as the registry keeps its own) the topic closes.
template <typename T>
class TopicSender {
 public:
  TopicSender(const TopicSender& other) : TopicSender(other.channel_) {}
  TopicSender& operator=(const TopicSender&) = delete;
  ~TopicSender() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;
    {
      std::lock_guard<std::mutex> lock(channel_->mutex);
      if (--channel_->senders > 0) return;
      channel_->closed = true;
      wakers = channel_->take_wakers();
    }
    for (auto& entry : wakers) entry.second();
  }

  // The number of subscribers reached, or the message handed back when there is
  // none (nothing is stored then).
  tl::expected<std::size_t, T> send(T message) const {
    auto slot = std::make_shared<T>(std::move(message));
    std::shared_ptr<T> replaced;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers;
    std::size_t reached = 0;
    {
      std::lock_guard<std::mutex> lock(channel_->mutex);
      if (channel_->receivers == 0) return tl::unexpected(std::move(*slot));
      reached = channel_->receivers;
      replaced = std::exchange(channel_->slots[channel_->tail % kTopicCapacity], std::move(slot));
      ++channel_->tail;
      wakers = channel_->take_wakers();
    }
    for (auto& entry : wakers) entry.second();
    return reached;
  }

  // A subscription that starts at the next message sent.
  Subscription<T> subscribe() const { return Subscription<T>(channel_); }

  std::size_t receiver_count() const {
    std::lock_guard<std::mutex> lock(channel_->mutex);
    return channel_->receivers;
  }

  bool same_channel(const TopicSender& other) const { return channel_ == other.channel_; }

 private:
  template <typename U>
  friend tl::expected<TopicSender<U>, EventBusError> get_or_create_topic(std::string name);
  explicit TopicSender(std::shared_ptr<detail::Broadcast<T>> channel) : channel_(std::move(channel)) {
    std::lock_guard<std::mutex> lock(channel_->mutex);
    ++channel_->senders;
  }

  std::shared_ptr<detail::Broadcast<T>> channel_;
};

template <typename T>
class BlockingSender;

// The receiving end used from an ordinary thread: messages, lag reports and, once
// the feeding side is gone and everything was taken, disconnection.
template <typename T>
class BlockingReceiver {
 public:
  using Item = std::variant<T, TopicLag, Disconnected>;

  explicit BlockingReceiver(std::shared_ptr<detail::Unbounded<T>> channel) : channel_(std::move(channel)) {}
  BlockingReceiver(BlockingReceiver&&) noexcept = default;
  BlockingReceiver& operator=(BlockingReceiver&&) = delete;
  ~BlockingReceiver() {
    if (!channel_) return;
    std::deque<std::variant<T, TopicLag>> dropped;
    std::lock_guard<std::mutex> lock(channel_->mutex);
    channel_->receiver_alive = false;
    dropped.swap(channel_->items);
  }

  Item recv() {
    std::unique_lock<std::mutex> lock(channel_->mutex);
    channel_->changed.wait(lock, [this] { return !channel_->items.empty() || !channel_->sender_alive; });
    return take(lock);
  }

  // As `recv`, or nothing when nothing is there yet.
  std::optional<Item> try_recv() {
    std::unique_lock<std::mutex> lock(channel_->mutex);
    if (channel_->items.empty() && channel_->sender_alive) return std::nullopt;
    return take(lock);
  }

  // As `recv`, or nothing when the deadline passes first.
  std::optional<Item> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(channel_->mutex);
    if (!channel_->changed.wait_until(lock, deadline,
                                      [this] { return !channel_->items.empty() || !channel_->sender_alive; })) {
      return std::nullopt;
    }
    return take(lock);
  }

 private:
  Item take(std::unique_lock<std::mutex>& lock) {
    if (channel_->items.empty()) return Disconnected{};
    std::variant<T, TopicLag> item = std::move(channel_->items.front());
    channel_->items.pop_front();
    lock.unlock();
    if (auto* lag = std::get_if<TopicLag>(&item)) return *lag;
    return Item(std::in_place_index<0>, std::move(std::get<0>(item)));
  }

  std::shared_ptr<detail::Unbounded<T>> channel_;
};

template <typename T>
class BlockingSender {
 public:
  explicit BlockingSender(std::shared_ptr<detail::Unbounded<T>> channel) : channel_(std::move(channel)) {}
  BlockingSender(BlockingSender&&) noexcept = default;
  BlockingSender& operator=(BlockingSender&&) = delete;
  ~BlockingSender() {
    if (!channel_) return;
    {
      std::lock_guard<std::mutex> lock(channel_->mutex);
      channel_->sender_alive = false;
    }
    channel_->changed.notify_all();
  }

  // False when the receiver is gone; the item is then discarded.
  bool send(std::variant<T, TopicLag> item) {
    {
      std::lock_guard<std::mutex> lock(channel_->mutex);
      if (!channel_->receiver_alive) return false;
      channel_->items.push_back(std::move(item));
    }
    channel_->changed.notify_one();
    return true;
  }

 private:
  std::shared_ptr<detail::Unbounded<T>> channel_;
};

// The sender handle of the named topic for messages of type T, creating the topic
// on first request. A name already registered with another type is an error.
template <typename T>
tl::expected<TopicSender<T>, EventBusError> get_or_create_topic(std::string name) {
  auto channel = detail::find_or_register_topic(std::move(name), std::type_index(typeid(T)), [] {
    return std::static_pointer_cast<void>(std::make_shared<detail::Broadcast<T>>());
  });
  if (!channel) return tl::unexpected(std::move(channel.error()));
  return TopicSender<T>(std::static_pointer_cast<detail::Broadcast<T>>(*channel));
}

namespace detail {

// Forwards one subscription into one blocking channel. It never blocks a worker:
// with nothing to read it arms a wake-up that spawns it again, and it ends when
// the topic closes or the receiver is gone (noticed at the next item for it).
template <typename T>
class Bridge : public std::enable_shared_from_this<Bridge<T>> {
 public:
  Bridge(Subscription<T> subscription, BlockingSender<T> out, Runtime& runtime)
      : subscription_(std::move(subscription)), out_(std::move(out)), runtime_(runtime) {}

  void poll() {
    for (;;) {
      auto result = subscription_.try_recv();
      if (auto* message = std::get_if<T>(&result)) {
        if (!out_.send(std::variant<T, TopicLag>(std::in_place_index<0>, std::move(*message)))) return;
      } else if (auto* lag = std::get_if<TopicLag>(&result)) {
        if (!out_.send(*lag)) return;
      } else if (std::holds_alternative<TopicClosed>(result)) {
        return;
      } else {
        auto self = this->shared_from_this();
        if (subscription_.arm_waker([self] { self->runtime_.spawn_task([self] { self->poll(); }); })) return;
      }
    }
  }

 private:
  Subscription<T> subscription_;
  BlockingSender<T> out_;
  Runtime& runtime_;
};

}  // namespace detail

// Subscribes to the named topic (from the next message on) and returns a blocking
// receiver fed by a bridge task on `runtime`.
template <typename T>
tl::expected<BlockingReceiver<T>, EventBusError> subscribe_blocking(std::string name,
                                                                    Runtime& runtime = global_runtime()) {
  auto sender = get_or_create_topic<T>(std::move(name));
  if (!sender) return tl::unexpected(std::move(sender.error()));
  Subscription<T> subscription = sender->subscribe();
  auto channel = std::make_shared<detail::Unbounded<T>>();
  BlockingReceiver<T> receiver(channel);
  auto bridge = std::make_shared<detail::Bridge<T>>(std::move(subscription), BlockingSender<T>(channel), runtime);
  runtime.spawn_task([bridge] { bridge->poll(); });
  return receiver;
}

}  // namespace quorent::async_world
