#pragma once

// Restoring the signed-in user at start, the periodic refresh of the identity token,
// and the send-parameters provider that hands the token to the analytics sender.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "analytics/send_params.h"
#include "auth/credentials.h"
#include "global_config/config_members.h"

namespace quorent::auth {

inline constexpr std::int64_t kCacheMaxAgeSeconds = 604'800;
inline constexpr std::uint64_t kDefaultRefreshIntervalSeconds = 1'200;
inline constexpr std::string_view kRefreshIntervalFlag = "id_token_refresh_interval_seconds";

// The interval from the flag's value: a whole JSON number of at least 1 that fits
// 64 bits unsigned; anything else (absent, 0, negative, fractional, text, ...)
// gives kDefaultRefreshIntervalSeconds. Zero would make the refresh loop hammer the
// token service without a pause.
std::uint64_t refresh_interval_seconds(const std::optional<nlohmann::ordered_json>& flag_value);

// Paces the refresh loop: the first tick one period after creation; a tick taken late
// comes at once and the next one a full period after it, so missed ticks never pile up.
class Ticker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Clock {
    std::function<TimePoint()> now;
    std::function<void(TimePoint)> sleep_until;
  };
  static Clock steady_clock();

  explicit Ticker(std::uint64_t period_seconds, Clock clock = steady_clock());
  // Blocks until the next tick is due and takes it. A period too large to schedule
  // never delivers a tick.
  void tick();
  std::optional<TimePoint> next_due() const { return due_; }

 private:
  std::chrono::steady_clock::duration period_;
  Clock clock_;
  std::optional<TimePoint> due_;
};

// Whether the cache text holds credentials that may be restored at `now`: parsed,
// correctly signed, younger than seven days, identity token not expired and fit to
// be a header value (`analytics::is_header_value`; only this refusal logs, once,
// without the token).
std::optional<UserCredentials> valid_cached_credentials(std::string_view cache_text, const DateTime& now);

// The body of the token-refresh start thread: restores the user, starts the refresh
// thread with the flag's interval, tells the registered handler, and returns.
void start_token_refresh();
// As above with the lookup of the interval flag's value given.
void start_token_refresh_with(const std::function<std::optional<nlohmann::ordered_json>()>& interval_flag);

// The refresh thread's body; never returns.
[[noreturn]] void refresh_loop(Ticker ticker);
// One tick of the loop.
void refresh_tick();

std::optional<UserCredentials> load_user_with_refresh_token();
tl::expected<IdToken, AuthError> refresh_id_token_now(const UserCredentials& credentials);
void unload_user();

// ---- the send-parameters provider ----

// Where the provider reads the shared configuration's two fields and the time.
struct SendParamsSources {
  std::function<std::optional<std::string>()> api_key;
  std::function<std::optional<global_config::DeepCompletionsWorkMode>()> work_mode;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};
// The process-wide shared configuration.
SendParamsSources default_send_params_sources();

// A failed refresh from the send path is not tried again from there for this long.
inline constexpr std::chrono::seconds kSendPathRetryPause{60};

// The analytics send parameters: the address, the key chosen from the configuration,
// and the signed-in user's identity token, refreshed first when it has expired.
analytics::SendParamsProvider send_params_provider(std::string url,
                                                   SendParamsSources sources = default_send_params_sources());

}  // namespace quorent::auth
