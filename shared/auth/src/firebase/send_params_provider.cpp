#include <memory>
#include <mutex>

#include "analytics/send_queue.h"
#include "auth/credentials_store.h"
#include "auth/token_refresh.h"
#include "auth/token_service.h"
#include "global_config/state.h"

namespace quorent::auth {

SendParamsSources default_send_params_sources() {
  // Never waits for the configuration's load: a load that ends the process (a faulty
  // file with FAIL_ON_FAULTY_CONFIG) drains the send queue from inside the load, and a
  // sender waiting here would never let that drain finish. Until the load is over the
  // default record's values count (no key, hybrid mode); the sender does not send the
  // key. Each field is copied under its own short read lock.
  return SendParamsSources{
      [] {
        auto shared = global_config::loaded_global_config();
        return shared ? shared->read()->config->api_key : std::nullopt;
      },
      [] {
        auto shared = global_config::loaded_global_config();
        return shared ? shared->read()->config->deep_completions_work_mode
                      : std::optional(global_config::DeepCompletionsWorkMode::Hybrid);
      }};
}

namespace {

struct ProviderState {
  std::string url;
  SendParamsSources sources;
  std::mutex mutex;
  // When the last refresh from this provider failed.
  std::optional<std::chrono::steady_clock::time_point> last_failure;
};

std::optional<std::string> choose_key(const SendParamsSources& sources) {
  if (auto key = sources.api_key()) return key;
  if (sources.work_mode() == global_config::DeepCompletionsWorkMode::LocalOnly) return std::nullopt;
  return std::string(analytics::builtin_analytics_key());
}

// The refresh from the send path is bounded: one expired token must not make every
// event wait for the token service, and a refresh that cannot be made (an empty
// refresh token) must not publish an event whose own sending asks again.
bool may_refresh(ProviderState& state, const UserCredentials& credentials) {
  if (trim_unicode_whitespace(credentials.refresh_token).empty()) return false;
  std::lock_guard<std::mutex> lock(state.mutex);
  return !state.last_failure || state.sources.now() - *state.last_failure >= kSendPathRetryPause;
}

}  // namespace

analytics::SendParamsProvider send_params_provider(std::string url, SendParamsSources sources) {
  auto state = std::make_shared<ProviderState>();
  state->url = std::move(url);
  state->sources = std::move(sources);
  return [state] {
    analytics::SendParameters parameters{state->url, choose_key(state->sources), std::nullopt};
    std::optional<UserCredentials> credentials = copy_current_user_credentials();
    if (!credentials) return parameters;
    // Once the exit drain has begun, a refresh (whose own limits far exceed the
    // drain's) is not started: the expired token goes, as after a failed refresh.
    if (is_expired(credentials->id_token) && !analytics::exit_drain_deadline() && may_refresh(*state, *credentials)) {
      auto refreshed = refresh_id_token_now(*credentials);
      std::lock_guard<std::mutex> lock(state->mutex);
      if (refreshed) {
        credentials->id_token = std::move(*refreshed);
        state->last_failure.reset();
      } else {
        state->last_failure = state->sources.now();
      }
    }
    parameters.jwt = user_info_from_credentials(std::move(*credentials)).id_token;
    return parameters;
  };
}

}  // namespace quorent::auth
