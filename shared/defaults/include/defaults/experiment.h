#pragma once

// The active experiment configuration: which experiment and variation this
// installation belongs to, its rollouts, in-product messages and named flags.
// Another process of the product writes it as the stored object
// "active_experiment"; this program only reads it.
//
// The process keeps one cached record, created on first use. A record that came
// from the product's experiment service (source API or APIErrorResponse) is
// settled and kept for the rest of the process; any other (the built-in fallback
// included) is provisional, and every `current_experiment_config` call tries the
// stored object again. Readers take a counted reference and never block a
// replacement; a replaced record lives while anyone still holds it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "defaults/message.h"
#include "json/date_time.h"
#include "json/record.h"

namespace quorent::defaults {

enum class ExperimentSource : std::uint8_t { API, APIErrorResponse, Hardcoded, Unknown };

// Reads a source as its name or a one-member object whose value is null; an
// empty object fails against "variant identifier".
struct ExperimentSourceCodec {
  static json::Result<void> read(json::TextReader& r, ExperimentSource& out);
  static json::Result<void> read(const nlohmann::ordered_json& j, ExperimentSource& out);
  static void write(json::JsonWriter& w, ExperimentSource source);
};

inline constexpr std::string_view kActiveExperimentObject = "active_experiment";

struct Configuration {
  std::string experiment;
  std::string variation;
  Flags flags;
  std::vector<Message> messages;
  std::optional<json::DateTime> experiment_start;
  ExperimentSource experiment_source = ExperimentSource::Unknown;
  std::optional<std::vector<std::string>> rollouts;

  // API and APIErrorResponse: the cache keeps the record for good.
  bool is_settled() const {
    return experiment_source == ExperimentSource::API || experiment_source == ExperimentSource::APIErrorResponse;
  }
  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// The built-in fallback: experiment "default", variation "GA", source Hardcoded,
// nothing else.
Configuration fallback_experiment_config();

// The stored "active_experiment" of the default storage; nothing when it cannot be
// read (with the object store's warnings). Does not touch the cache.
std::optional<Configuration> load_experiment_config();

// `load_experiment_config()`, or the fallback.
Configuration load_experiment_config_or_default();

// An atomically replaceable counted reference: take a reference, swap in a new
// value; a replaced value lives while anyone holds it. The lock is held only to
// copy or swap the pointer, never while a value is built, read or freed. (The
// standard library's atomic shared_ptr of this toolchain hides its lock from
// ThreadSanitizer, which then reports its own pointer accesses as races.)
template <class T>
class AtomicSharedRef {
 public:
  explicit AtomicSharedRef(std::shared_ptr<T> value) : value_(std::move(value)) {}
  AtomicSharedRef(const AtomicSharedRef&) = delete;
  AtomicSharedRef& operator=(const AtomicSharedRef&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_.swap(value);
    }
    // `value` now holds the replaced reference, released here, outside the lock.
  }
  // Swaps in `desired` when the current value is `expected`; otherwise `expected`
  // becomes the current value.
  bool compare_exchange_strong(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> current;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (value_ == expected) {
        value_.swap(desired);
        return true;
      }
      current = value_;
    }
    expected = std::move(current);
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

// The process-wide cache.
AtomicSharedRef<const Configuration>& EXPERIMENT_CONFIGURATION();

// The cached record, re-read first while it is provisional (keeping the cached
// experiment_start). Never fails.
std::shared_ptr<const Configuration> current_experiment_config();

// A copy of the flag stored under exactly `name` in the cached record; never
// reads the stored object except through the cache's creation.
std::optional<Parameter> experiment_flag(std::string_view name);

}  // namespace quorent::defaults

namespace quorent::json {

template <>
struct EnumSchema<defaults::ExperimentSource> {
  static constexpr std::array<std::string_view, 4> names = {"API", "APIErrorResponse", "Hardcoded", "Unknown"};
  static constexpr std::optional<std::size_t> fallback = std::nullopt;
};

template <>
struct RecordSchema<defaults::Configuration> {
  using R = defaults::Configuration;
  static constexpr std::string_view name = "Configuration";
  static constexpr auto fields = std::make_tuple(
      field("experiment", &R::experiment), field("variation", &R::variation),
      field("flags", &R::flags, Presence::Defaulted), field("messages", &R::messages, Presence::Defaulted),
      field("experiment_start", &R::experiment_start, Presence::Optional),
      field_with<defaults::ExperimentSourceCodec>("experiment_source", &R::experiment_source, Presence::Defaulted),
      field("rollouts", &R::rollouts, Presence::Optional));
};

}  // namespace quorent::json
