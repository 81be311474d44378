// Reads arbitrary bytes as each text the sign-in flow takes from outside: the
// credentials cache file and the token service's answers (token, error, account
// lookup). Whatever reads must read the same on both roads, write back to a text that
// reads as the same record, and the credentials' own compact writer must agree with
// the reader. The restore check and the token conversion must decide without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/credentials.h"
#include "auth/token_refresh.h"
#include "auth/token_service.h"
#include "json/reader.h"
#include "json/record.h"

using namespace quorent;

namespace {

const json::DateTime kNow = *json::DateTime::from_civil(2025, 6, 1, 12, 0, 0);

template <class T>
std::optional<T> check(std::string_view text, const tl::expected<nlohmann::ordered_json, json::JsonReadError>& value) {
  auto from_text = json::from_text<T>(text);
  if (!from_text) {
    if (from_text.error().line == 0) __builtin_trap();
    return std::nullopt;
  }
  const std::string written = json::to_compact_text(*from_text);
  auto again = json::from_text<T>(written);
  if (!again || json::to_compact_text(*again) != written) __builtin_trap();
  if (value) {
    auto from_value = json::from_value<T>(*value);
    if (!from_value || json::to_compact_text(*from_value) != written) __builtin_trap();
  }
  return std::move(*from_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse_json_value(text);

  if (auto credentials = check<auth::UserCredentials>(text, value)) {
    auto back = json::from_text<auth::UserCredentials>(auth::credentials_json(*credentials));
    if (!back || !(*back == *credentials)) __builtin_trap();
    (void)auth::is_expired_at(credentials->id_token, kNow);
  }
  check<auth::UserCredentialsCache>(text, value);
  (void)auth::valid_cached_credentials(text, kNow);
  if (auto response = check<auth::IdTokenResponse>(text, value)) {
    (void)auth::id_token_from_response(*response, kNow);
  }
  if (auto error = check<auth::IdTokenErrorResponse>(text, value)) {
    if (auth::debug_text(*error).empty()) __builtin_trap();
  }
  check<auth::AccountsLookupResponse>(text, value);
  return 0;
}
