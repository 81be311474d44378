#pragma once

// What the sign-in suites share: a temporary home, a loopback token service trusted
// through the test authority, the events published meanwhile, and credentials.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics_event/analytics_event.h"
#include "auth/credentials.h"
#include "auth/credentials_store.h"
#include "auth/token_service.h"
#include "https_test_kit/certificates.h"
#include "https_test_kit/test_server.h"
#include "mock_fs/directories.h"
#include "quorent_http_api/tls_settings.h"
#include "test_support/fresh_process.h"
#include "test_support/log_capture.h"
#include "test_support/temp_env.h"

namespace quorent::auth::testing {

// One authority for the whole process: the process's client keeps the roots it
// was built with.
inline const https_test_kit::TestCa& test_ca() {
  static const auto* ca = new https_test_kit::TestCa;
  return *ca;
}

inline quorent_http_api::TlsClientConfig test_tls() {
  quorent_http_api::TlsClientConfig config;
  EXPECT_TRUE(config.roots.add(test_ca().root().certificate_der()).has_value());
  return config;
}

inline UserCredentials sample_credentials(std::int64_t expires_in = 3600,
                                          std::optional<DateTime> refresh_time = std::nullopt) {
  UserCredentials credentials;
  credentials.id_token.expires_in = expires_in;
  credentials.id_token.refresh_time = refresh_time.value_or(DateTime::now());
  credentials.id_token.token = "id-token-abc";
  credentials.refresh_token = "refresh-xyz";
  credentials.user = User{"uid-1", "ada@example.com", "Ada", std::nullopt, true};
  return credentials;
}

inline std::string token_answer(std::string_view id_token = "new-id-token", std::string_view expires_in = "3600") {
  return std::string(R"({"expires_in":")") + std::string(expires_in) +
         R"(","token_type":"Bearer","refresh_token":"server-refresh","id_token":")" + std::string(id_token) +
         R"(","user_id":"uid-1"})";
}

inline std::string error_answer(int code, std::string_view message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) +
         R"(","status":"INVALID_ARGUMENT"}})";
}

inline std::string lookup_answer(int users) {
  std::string body = R"({"users":[)";
  for (int i = 0; i < users; ++i) {
    if (i > 0) body += ",";
    body += R"({"localId":"uid-)" + std::to_string(i + 1) + R"(","email":"u)" + std::to_string(i + 1) +
            R"(@example.com","lastLoginAt":"1","providerUserInfo":[{"a":1}]})";
  }
  return body + "]}";
}

inline https_test_kit::Reply json_reply(int status, std::string body) {
  https_test_kit::Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.body = std::move(body);
  return reply;
}

// A temporary home, the process's TLS settings trusting the test authority, a
// loopback token service, and a subscription to every event published. Its tests are
// declared with FRESH_PROCESS_TEST_F: the configuration folder is found once per
// process, and the signed-in user, the credentials worker and the send queue's drain
// are the process's for the rest of its life.
class AuthTest : public ::testing::Test {
 protected:
  AuthTest() : server_(test_ca().server_certificate()), events_(analytics_event::subscribe_analytics_events()) {
    https_test_kit::clear_proxy_environment();
    quorent_http_api::TlsSettings tls;
    EXPECT_TRUE(tls.roots.add(test_ca().root().certificate_der()).has_value());
    quorent_http_api::store_tls_settings(std::move(tls));
    override_token_service_for_tests(server_.url(""));
    // What the set-up logged (the machine's roots are read at their first use) is no
    // part of any test.
    test_support::LogCapture::install().clear();
  }

  std::filesystem::path config_dir() const { return *mock_fs::config_dir(); }
  std::filesystem::path cache_file() const { return config_dir() / kUserCacheFileName; }
  std::filesystem::path token_file() const { return config_dir() / kRefreshTokenFileName; }

  // The kinds (and properties) of the events published so far, waiting briefly for
  // the bridge to deliver them.
  std::vector<analytics_event::AnalyticsEvent> drain_events() {
    std::vector<analytics_event::AnalyticsEvent> seen;
    for (;;) {
      auto item = events_.recv_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
      if (!item) return seen;
      if (auto* event = std::get_if<analytics_event::AnalyticsEvent>(&*item)) seen.push_back(std::move(*event));
    }
  }
  std::vector<std::string> drain_kinds() {
    std::vector<std::string> kinds;
    for (auto& event : drain_events()) kinds.push_back(event.kind);
    return kinds;
  }

  std::vector<std::string> auth_log(std::string_view target) const {
    return test_support::LogCapture::install().messages_of(target);
  }

  test_support::IsolatedHome home_;
  https_test_kit::TestServer server_;
  async_world::BlockingReceiver<analytics_event::AnalyticsEvent> events_;
};

}  // namespace quorent::auth::testing
