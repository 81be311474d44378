/*
 * Turns an analytics event into a JSON request body and posts it. collect_properties asks each
 * registered observer that accepts the event's kind for two providers and lets them fill two maps.
 * enrich_event merges the event's own properties over the first map and folds the second,
 * scrambled, into extra_info. event_body writes kind as the body's first key. post_event builds
 * the address from the current send parameters, adds the bearer token only for https or loopback
 * hosts, and counts any 2xx status as success. send_event runs preparation and posting in that
 * order.
 */
#include "analytics/send_event.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "analytics/basic_analytics_observer.h"
#include "analytics/json_writer.h"
#include "analytics/properties_observer.h"
#include "analytics/send_params.h"
#include "analytics/send_queue.h"
#include "analytics_event/registry.h"
#include "analytics_settings.h"
#include "http_requests/curl_owned.h"
#include "log/log.h"

namespace quorent::analytics {
namespace {

constexpr std::string_view kTarget = "analytics::send_queue";

struct Endpoint {
  std::string scheme;
  std::string host;
};

// ASCII-only lowercasing that does not depend on the locale; bytes outside A-Z, including
// non-ASCII ones, pass through unchanged.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return text;
}

// Parsed the way the client will parse it; no scheme is guessed.
std::optional<Endpoint> parse_endpoint(const std::string& url) {
  http_requests::OwnedUrl parsed(curl_url());
  // OwnedUrl frees the curl handle on every return path. A failed allocation leaves it empty,
  // which gives nullopt.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Endpoint endpoint;
  // Both parts are required: a URL lacking a scheme or a host gives nullopt rather than an empty
  // field.
  for (auto [part, field] : {std::pair{CURLUPART_SCHEME, &endpoint.scheme}, std::pair{CURLUPART_HOST, &endpoint.host}}) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, 0) != CURLUE_OK) return std::nullopt;
    // Takes ownership of the string curl allocated, so it is freed once it has been lowered into
    // the field.
    http_requests::OwnedCurlString owned(text);
    *field = lower(text);
  }
  return endpoint;
}

// The address is the same event after event; its parse is kept per thread.
const std::optional<Endpoint>& endpoint_of(const std::string& address) {
  // One entry per thread. A different address replaces it, and a failed parse is cached too, so
  // repeating the same malformed address does not parse it again.
  thread_local std::string parsed_address;
  thread_local std::optional<Endpoint> parsed;
  // Separates the very first call from a cached entry whose address happens to equal the one asked
  // for.
  thread_local bool any = false;
  if (!any || parsed_address != address) {
    parsed = parse_endpoint(address);
    parsed_address = address;
    any = true;
  }
  return parsed;
}

bool is_loopback_host(std::string host) {
  // Drops one trailing dot, so "localhost." counts as localhost. The size check keeps a lone "."
  // as it is.
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // IPv6 hosts may arrive in brackets, as in [::1]; inet_pton needs them removed.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Logs at debug level and wraps the error, so callers can fail in one return statement.
tl::unexpected<Error> failed(const AnalyticsEvent& event, Error error) {
  log::debug(kTarget, "Failed to send analytics event {} with error {}", event.kind, error.text());
  return tl::unexpected(std::move(error));
}

Error invalid_request(std::string detail) {
  return Error::http(http_requests::Error{http_requests::ErrorKind::InvalidRequest, std::move(detail)});
}

}  // namespace

CollectedProperties collect_properties(std::string_view kind, const JsonMap& context) {
  // Before the read lock: registering takes the write lock.
  register_basic_observer_once();
  register_properties_observer_once();
  // Copied out under the registry's read lock; observers run without it.
  analytics_event::RegistrySnapshot registry = analytics_event::registry_snapshot();
  std::vector<std::unique_ptr<analytics_event::PropertiesProvider>> providers;
  std::vector<std::unique_ptr<analytics_event::PropertiesProvider>> obfuscated_providers;
  for (const auto& observer : registry.observers) {
    // The wildcard kind takes providers from every observer, whether or not the observer accepts
    // it.
    if (!observer->accepts(kind) && kind != "wildcard") continue;
    providers.push_back(observer->properties_provider());
    obfuscated_providers.push_back(observer->obfuscated_properties_provider());
  }
  CollectedProperties collected;
  // The snapshot's global properties are the base; providers then run in registry order, and a
  // later write to the same key replaces an earlier one.
  collected.properties = std::move(registry.global_properties);
  for (const auto& provider : providers) {
    // An observer may hand back no provider; that slot is skipped.
    if (provider) provider->provide(collected.properties, context);
  }
  for (const auto& provider : obfuscated_providers) {
    if (provider) provider->provide(collected.obfuscated_properties, context);
  }
  return collected;
}

std::string scramble(std::string_view text, std::string_view key) {
  // Each byte is XORed with the key byte at the same position modulo the key's length, so the key
  // repeats. The result is then base64-encoded.
  std::string mixed(text);
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<char>(mixed[i] ^ key[i % key.size()]);
  // Base64 needs 4 characters per 3 bytes, rounded up. For example, 5 bytes gives 4 * ((5 + 2) /
  // 3) = 8 characters.
  std::string encoded(4 * ((mixed.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                      reinterpret_cast<const unsigned char*>(mixed.data()), static_cast<int>(mixed.size()));
  // Trims to the length EVP_EncodeBlock reports having written.
  encoded.resize(static_cast<std::size_t>(written));
  return encoded;
}

std::string_view obfuscation_key() { return settings::kObfuscationKey; }

void enrich_event(AnalyticsEvent& event) {
  CollectedProperties collected = collect_properties(event.kind, event.context);

  // The collected map is swapped in and the event's own properties kept aside, then written back
  // over it. For a shared key, the event's own value wins.
  JsonMap own = std::exchange(event.properties, std::move(collected.properties));
  for (auto it = own.begin(); it != own.end(); ++it) event.properties[it.key()] = std::move(it.value());
  // Here the precedence is reversed: a collected value overwrites the event's own value for the
  // same key.
  for (auto it = collected.obfuscated_properties.begin(); it != collected.obfuscated_properties.end(); ++it) {
    event.obfuscated_properties[it.key()] = std::move(it.value());
  }

  // With no such properties, the event gets no extra_info key.
  if (event.obfuscated_properties.empty()) return;
  auto text = to_compact_json(event.obfuscated_properties);
  // A serialization failure drops only extra_info; the event is still prepared and sent.
  if (!text) {
    log::error("analytics", "error serializing extra_info");
    return;
  }
  // Replaces any extra_info the event already carried.
  event.properties["extra_info"] = scramble(*text, obfuscation_key());
}

tl::expected<std::string, Error> event_body(std::string_view kind, const JsonMap& properties) {
  auto body = to_compact_object("kind", kind, properties);
  // Writer errors are wrapped as Error::serialization, so callers handle a single error type.
  if (!body) return tl::unexpected(Error::serialization(std::move(body.error())));
  return std::move(*body);
}

tl::expected<std::string, Error> prepare_event(AnalyticsEvent& event) {
  // The level check avoids building the debug string when tracing is off.
  if (log::enabled(log::Level::Trace)) log::trace(kTarget, "sending analytics event {}", debug_string(event));
  // Enrichment mutates the event, so the body below includes the merged properties and extra_info.
  enrich_event(event);
  auto body = event_body(event.kind, event.properties);
  if (!body) return failed(event, std::move(body.error()));
  return body;
}

tl::expected<void, Error> send_event(AnalyticsEvent& event, http_requests::HttpClient& client) {
  auto body = prepare_event(event);
  if (!body) return tl::unexpected(std::move(body.error()));
  return post_event(event, std::move(*body), client);
}

tl::expected<void, Error> post_event(const AnalyticsEvent& event, std::string body, http_requests::HttpClient& client,
                                     const std::function<void()>& while_waiting) {
  // The parameters are read on every send, so a provider replaced through set_send_params_provider
  // applies from the next event on.
  auto params = get_send_params();
  if (!params) return failed(event, std::move(params.error()));

  std::string base = std::move(params->url);
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (log::enabled(log::Level::Trace)) {
    log::trace(kTarget, "sending analytics event to {}", http_requests::url_for_log(base));
  }
  const std::string address = base + "/notify/v1";

  const std::optional<Endpoint>& endpoint = endpoint_of(address);
  // A URL curl cannot parse fails the event before any header or request is built.
  if (!endpoint) return failed(event, invalid_request("malformed URL"));

  http_requests::Headers headers{{"x-attempt", "1"}, {"content-type", "application/json"}};
  if (params->jwt) {
    // The token would travel readable by anyone on the path.
    if (endpoint->scheme != "https" && !is_loopback_host(endpoint->host)) {
      // The flag is process-wide: the warning is logged once per process even across different
      // addresses, while the token is left out on every such request.
      static std::atomic<bool> warned{false};
      if (!warned.exchange(true)) {
        log::warn(kTarget, "identity token left out of analytics requests to {}: the address is not https",
                  http_requests::url_for_log(base));
      }
    } else {
      log::trace(kTarget, "found jwt value and adding it to analytics event event");
      // The token is checked only when it is about to be sent. A control character fails the whole
      // send instead of silently dropping the header.
      if (!is_header_value(*params->jwt)) {
        return failed(event, invalid_request("authorization value holds a control character"));
      }
      headers.push_back({"authorization", "Bearer " + *params->jwt});
    }
  } else {
    log::trace(kTarget, "jwt not found when sending analytics event to server");
  }

  http_requests::Request request;
  request.method = http_requests::Method::Post;
  request.url = address;
  request.headers = std::move(headers);
  request.body = std::move(body);
  // Only the status counts; an endpoint cannot make the sender hold its answer.
  request.discard_body = true;
  // At exit the request gets only what is left of the drain.
  request.deadline = exit_drain_deadline;
  // The client calls this while waiting for the response, which lets the caller prepare its next
  // event during the round trip.
  request.while_waiting = while_waiting;
  auto response = client.send(request);
  if (!response) return failed(event, Error::http(std::move(response.error())));
  // Any status from 200 to 299 counts as delivered.
  if (response->status >= 200 && response->status <= 299) return {};
  // Clamped before narrowing, so a negative status becomes 0 and a large one becomes 65535 instead
  // of wrapping.
  const auto status = static_cast<std::uint16_t>(std::clamp(response->status, 0L, 65535L));
  log::debug(kTarget, "Failed to send analytics event {} with status {}", event.kind, status_text(status));
  return tl::unexpected(Error::sending_analytics(status));
}

}  // namespace quorent::analytics
