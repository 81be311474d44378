/*
 * Builds the process-wide client from the TLS settings with one extra root added. If that fails,
 * it builds a client on the library's TLS defaults, and it stops the process when that fails too.
 */
#include "application/fatal_stop.h"
#include "http_requests/extra_root_certificate.h"
#include "http_requests/http_client.h"
#include "log/log.h"

namespace quorent::http_requests {
namespace {

constexpr std::string_view kTarget = "http_requests";

}  // namespace

std::unique_ptr<HttpClient> build_shared_client(ClientOptions defaults, const ClientFactory& build) {
  ClientOptions options = defaults;
  options.tls = quorent_http_api::client_tls_config();
  // Refused only if it cannot be decoded, which a test rules out.
  (void)options.tls->roots.add(EXTRA_ROOT_CERTIFICATE);
  if (options.tls->insecure) {
    log::warn(kTarget, "TLS certificate verification is off (insecure=true): any server certificate is accepted");
  }
  auto client = build(std::move(options));
  if (client) return std::move(*client);

  log::error(kTarget, "Error setting up client: {}", client.error().text());
  // Dropping tls leaves libcurl's own roots and verification for the fallback.
  defaults.tls.reset();
  auto fallback = build(std::move(defaults));
  if (!fallback) application::fatal_stop_composed("Failed to build http client: " + fallback.error().text());
  return std::move(*fallback);
}

HttpClient& shared_http_client() {
  // A function-local static built once, even with several threads; it is released, so it is never
  // destroyed.
  static HttpClient* client = build_shared_client().release();
  return *client;
}

}  // namespace quorent::http_requests
