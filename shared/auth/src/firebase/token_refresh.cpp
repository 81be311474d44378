/*
 * Keeps the signed-in user's identity token current for the life of the process. At start it
 * restores credentials from a signed, young cache file, or else exchanges the refresh token stored
 * on disk for an identity token and looks up the account; either way the credentials go to the
 * credentials store and the refresh token is written back. A detached thread then runs a
 * Ticker-paced loop. On each tick it refreshes the identity token, first loading the user from the
 * refresh-token file when nobody is stored. When the service reports the refresh token expired,
 * the tick unloads the user.
 */
#include "auth/token_refresh.h"

#include <limits>
#include <thread>

#include "application/thread.h"
#include "auth/credentials_store.h"
#include "auth/token_service.h"
#include "defaults/experiment.h"
#include "log/log.h"
#include "process_setup/process_arguments.h"

namespace quorent::auth {
namespace {

constexpr std::string_view kTarget = "auth::firebase";

// The user stays signed in for this run either way; the line says why the next run
// may not find the token. The error names the cause, never the token.
void keep_refresh_token(std::string_view token) {
  auto written = write_refresh_token(token);
  if (!written) log::warn(kTarget, "could not write the refresh token: {}", written.error().text());
}

}  // namespace

std::uint64_t refresh_interval_seconds(const std::optional<nlohmann::ordered_json>& flag_value) {
  // Absent values and anything that is not a JSON integer (float, string, boolean, null, array,
  // object) fall back to the default; the tests show 600.0 and "600" both giving 1200.
  if (!flag_value || !flag_value->is_number_integer()) return kDefaultRefreshIntervalSeconds;
  // A JSON value built in code holds small whole numbers as signed.
  if (flag_value->is_number_integer() && !flag_value->is_number_unsigned() && flag_value->get<std::int64_t>() < 0) {
    return kDefaultRefreshIntervalSeconds;
  }
  const auto seconds = flag_value->get<std::uint64_t>();
  // Zero would make every tick due at once, so it also takes the default; UINT64_MAX passes
  // through unchanged, and the Ticker then never falls due.
  return seconds == 0 ? kDefaultRefreshIntervalSeconds : seconds;
}

// ---- the ticker ----

Ticker::Clock Ticker::steady_clock() {
  // The real clock: steady time and a real sleep. Tests pass a fake Clock instead, so pacing can
  // be checked without waiting.
  return Clock{[] { return std::chrono::steady_clock::now(); },
               [](TimePoint until) { std::this_thread::sleep_until(until); }};
}

// The period is converted to the clock's unit only when that many seconds still fit between now
// and TimePoint::max(). Otherwise due_ is not set here and the ticker never falls due. Example:
// UINT64_MAX seconds leaves next_due() empty, as the ticker test checks.
Ticker::Ticker(std::uint64_t period_seconds, Clock clock) : clock_(std::move(clock)) {
  using Rep = std::chrono::steady_clock::duration::rep;
  const TimePoint now = clock_.now();
  // The period in the clock's unit, and the first due time, when they can be held.
  const auto max_seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                          TimePoint::max() - now)
                                                          .count());
  if (period_seconds <= max_seconds) {
    period_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::seconds(static_cast<Rep>(period_seconds)));
    due_ = now + period_;
  } else {
    // Only a placeholder: with due_ unset, tick() never reaches the period arithmetic.
    period_ = std::chrono::steady_clock::duration::max();
  }
}

// Each next due time is counted from the moment the tick was taken, not from the old due time. A
// caller that comes back late therefore gets one tick at once and then a full period, never a
// burst of catch-up ticks. Example: with 600 s and a caller 1800 s late, the tick returns
// immediately and the next falls 600 s later.
void Ticker::tick() {
  if (!due_) {
    // Never due: wait for ever, a day at a time.
    for (;;) clock_.sleep_until(clock_.now() + std::chrono::hours(24));
  }
  TimePoint taken = clock_.now();
  // When early, sleep and count the tick as taken exactly at due_, so a late wake-up does not
  // shift later ticks.
  if (taken < *due_) {
    clock_.sleep_until(*due_);
    taken = *due_;
  }
  // If the next due time would pass TimePoint::max(), the ticker becomes never-due, and its next
  // tick waits for ever.
  if (TimePoint::max() - taken < period_) {
    due_.reset();
  } else {
    due_ = taken + period_;
  }
}

// ---- restoring ----

std::optional<UserCredentials> valid_cached_credentials(std::string_view cache_text, const DateTime& now) {
  auto cache = json::from_text<UserCredentialsCache>(cache_text);
  if (!cache) return std::nullopt;
  // A digest that cannot be computed, or that differs in any byte (letter case included), refuses
  // the cache. Edited credentials or an edited time therefore do not restore.
  auto digest = credentials_digest(cache->user_credentials, cache->time);
  if (!digest || *digest != cache->signature) return std::nullopt;
  // Compared in 128 bits, so a time at the end of the range is simply judged.
  const __int128 limit = __int128(cache->time.unix_seconds()) + kCacheMaxAgeSeconds;
  // Young means write time plus the maximum age lies strictly after now, with nanoseconds breaking
  // a tie of whole seconds. A cache exactly the maximum age old is refused, and one a second
  // younger is kept. A write time in the future always passes.
  const bool young = limit > now.unix_seconds() || (limit == now.unix_seconds() && cache->time.nanos > now.nanos);
  if (!young) return std::nullopt;
  // A restored token that is already expired is not used; the refresh-token file is tried instead.
  if (is_expired_at(cache->user_credentials.id_token, now)) return std::nullopt;
  // Restored, such a token would make every event fail at the sender, silently.
  if (!analytics::is_header_value(cache->user_credentials.id_token.token)) {
    log::warn(kTarget, "credentials cache refused: its identity token holds a control character");
    return std::nullopt;
  }
  return std::move(cache->user_credentials);
}

namespace {

// A missing path or an unreadable file gives nothing, which sends the start-up to the
// refresh-token file.
std::optional<UserCredentials> restore_from_cache() {
  auto path = user_cache_path();
  if (!path) return std::nullopt;
  auto text = read_text_file(*path);
  if (!text) return std::nullopt;
  return valid_cached_credentials(*text, DateTime::now());
}

}  // namespace

// In production the interval comes from the experiment flag; an absent flag becomes an empty
// value, which refresh_interval_seconds turns into the default.
void start_token_refresh() {
  start_token_refresh_with([] {
    std::optional<nlohmann::ordered_json> value;
    if (auto flag = defaults::experiment_flag(kRefreshIntervalFlag)) value = std::move(flag->value);
    return value;
  });
}

void start_token_refresh_with(const std::function<std::optional<nlohmann::ordered_json>()>& interval_flag) {
  // A restored user is stored without any request, and its refresh token is rewritten to disk;
  // only when restoring fails does loading from the refresh-token file reach the token service.
  std::optional<UserCredentials> restored = restore_from_cache();
  if (restored) {
    (void)send_credentials(*restored);
    keep_refresh_token(restored->refresh_token);
  } else {
    restored = load_user_with_refresh_token();
  }

  // The flag is read after the restore, which may have taken a while.
  Ticker ticker(refresh_interval_seconds(interval_flag()));
  // The ticker moves into a detached thread that loops for ever, so the refresh runs for the rest
  // of the process. The first refresh comes one full period after construction.
  application::spawn_thread("", [ticker = std::move(ticker)]() mutable { refresh_loop(std::move(ticker)); })
      .detach();
  // Sent only after the refresh thread has been spawned.
  process_setup::call_registered_handler(process_setup::ProcessEvent::TokenRefreshStarted);
}

// ---- the refresh ----

void refresh_loop(Ticker ticker) {
  for (;;) {
    ticker.tick();
    // The refresh runs after the wait, at the end of each period, never at once.
    refresh_tick();
  }
}

void refresh_tick() {
  std::optional<UserCredentials> credentials = copy_current_user_credentials();
  if (!credentials) {
    // Loading from the file already exchanges the refresh token once. The refresh below then
    // exchanges it again, so such a tick makes three requests: token, lookup, token.
    credentials = load_user_with_refresh_token();
    if (!credentials) return;
  }
  auto refreshed = refresh_id_token_now(*credentials);
  // On success refresh_id_token_now has already handed the new credentials to the store.
  if (refreshed) return;
  const AuthError& error = refreshed.error();
  // Only the service's refresh-token-expired answer signs the user out; any other failure, such as
  // a blank refresh token, is logged below and keeps the user.
  if (error.kind() == AuthError::Kind::FirebaseApiError && error.firebase_error() &&
      error.firebase_error()->kind() == FirebaseApiError::Kind::RefreshTokenExpiredError) {
    log::warn(kTarget, "Firebase refresh token expired. Clearing...");
    unload_user();
    return;
  }
  log::error(kTarget, "Failed to refresh id token {}", error.text());
}

// Every failing step gives nothing without logging. The file's text is sent as read, trailing
// newline included, and it, not the refresh token in the service's answer, is what is stored. An
// empty account list also gives nothing.
std::optional<UserCredentials> load_user_with_refresh_token() {
  auto path = refresh_token_path();
  if (!path) return std::nullopt;
  auto token = read_text_file(*path);
  if (!token) return std::nullopt;
  auto response = post_id_token(*token, CallerContext::LoadUserWithRefreshToken);
  if (!response) return std::nullopt;
  auto id_token = id_token_from_response(*response, DateTime::now());
  if (!id_token) return std::nullopt;
  auto user = lookup_account(id_token->token);
  if (!user) return std::nullopt;
  UserCredentials credentials{std::move(*id_token), std::move(*token), std::move(*user)};
  (void)send_credentials(credentials);
  keep_refresh_token(credentials.refresh_token);
  return credentials;
}

// The refresh token and user are kept; only the identity token is replaced. A service failure is
// wrapped as a Firebase error, and a lifetime that does not parse is returned as its own error.
// The new token is both stored and returned, so the send path can use it at once.
tl::expected<IdToken, AuthError> refresh_id_token_now(const UserCredentials& credentials) {
  auto response = post_id_token(credentials.refresh_token, CallerContext::RefreshIdTokenNow);
  if (!response) return tl::unexpected(AuthError::firebase(std::move(response.error())));
  auto id_token = id_token_from_response(*response, DateTime::now());
  if (!id_token) return tl::unexpected(std::move(id_token.error()));
  (void)send_credentials(UserCredentials{*id_token, credentials.refresh_token, credentials.user});
  return std::move(*id_token);
}

// The refresh-token file goes first, then the store is cleared with an empty value; both results
// are ignored.
void unload_user() {
  (void)remove_refresh_token(CallerContext::UnloadUser);
  (void)send_credentials(std::nullopt);
}

}  // namespace quorent::auth
