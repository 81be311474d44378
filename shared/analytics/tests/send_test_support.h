#pragma once

// What the send tests share: clients for the loopback servers, a provider aimed at
// a server, and a look at the kind of a recorded request.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "analytics/send_params.h"
#include "http_requests/http_client.h"
#include "https_test_kit/certificates.h"
#include "https_test_kit/test_server.h"

namespace quorent::analytics::testing {

inline std::unique_ptr<http_requests::HttpClient> make_client(
    const https_test_kit::TestCa* ca = nullptr, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  http_requests::ClientOptions options;
  options.timeout = timeout;
  if (ca != nullptr) {
    options.tls.emplace();
    EXPECT_TRUE(options.tls->roots.add(ca->root().certificate_der()).has_value());
  }
  auto client = http_requests::HttpClient::build(std::move(options));
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

inline SendParamsProvider provider_for(std::string url, std::optional<std::string> jwt = std::nullopt) {
  return [url = std::move(url), jwt = std::move(jwt)] { return SendParameters{url, std::nullopt, jwt}; };
}

// The kind a request body names.
inline std::string kind_of(const https_test_kit::RecordedRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  return body.is_object() && body.contains("kind") ? body["kind"].get<std::string>() : std::string("<unparsed>");
}

}  // namespace quorent::analytics::testing
