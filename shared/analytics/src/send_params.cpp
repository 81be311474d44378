/*
 * Holds the process-wide function that yields send parameters, behind a reader-writer lock.
 * set_send_params_provider swaps in a new function. get_send_params calls the current one under
 * the read lock and fails when none was set. Also holds a header-value check and accessors for
 * built-in settings.
 */
#include "analytics/send_params.h"

#include <algorithm>

#include "analytics_settings.h"
#include "application/sync.h"

namespace quorent::analytics {
namespace {

application::RwLock<SendParamsProvider>& send_params() {
  // Allocated once and never freed, so the slot stays usable by any thread still sending during
  // static destruction.
  static auto* slot = new application::RwLock<SendParamsProvider>;
  return *slot;
}

}  // namespace

void set_send_params_provider(SendParamsProvider provider) {
  SendParamsProvider replaced;
  {
    auto slot = send_params().write();
    replaced = std::exchange(*slot, std::move(provider));
  }
  // The old provider is released outside the lock: its captures may be anything.
}

tl::expected<SendParameters, Error> get_send_params() {
  auto slot = send_params().read();
  if (!*slot) return tl::unexpected(Error::send_parameters_not_set());
  // The provider runs while the read lock is held, so it must not call set_send_params_provider.
  return (*slot)();
}

SendParamsProvider send_params_provider(std::string url) {
  return [url = std::move(url)] { return SendParameters{url, std::nullopt, std::nullopt}; };
}

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Rejects C0 control bytes other than tab, and DEL; bytes of 0x80 and above pass. For example,
    // "a\tb" is accepted but "a\r\nb" is not.
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

std::string_view default_notify_url() { return settings::kDefaultAnalyticsAddress; }

std::string_view builtin_analytics_key() { return settings::kBuiltinAnalyticsKey; }

}  // namespace quorent::analytics
