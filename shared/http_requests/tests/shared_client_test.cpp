#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <thread>

#include "application/thread.h"
#include "http_requests/extra_root_certificate.h"
#include "http_requests/http_client.h"
#include "https_test_kit/certificates.h"
#include "https_test_kit/test_server.h"
#include "quorent_http_api/tls_settings.h"
#include "test_support/log_capture.h"
#include "test_support/temp_env.h"

namespace quorent::http_requests {
namespace {

using https_test_kit::TestCa;
using https_test_kit::TestServer;
using test_support::LogCapture;
using ::testing::ExitedWithCode;

class SharedClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { https_test_kit::clear_proxy_environment(); }
  void TearDown() override { quorent_http_api::store_tls_settings(quorent_http_api::default_tls_settings()); }

  LogCapture& log_ = LogCapture::install();
};

TEST(ExtraRootCertificate, IsASelfSignedRootOfTheRightSize) {
  const unsigned char* cursor = EXTRA_ROOT_CERTIFICATE.data();
  X509* root = d2i_X509(nullptr, &cursor, static_cast<long>(EXTRA_ROOT_CERTIFICATE.size()));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(cursor, EXTRA_ROOT_CERTIFICATE.data() + 837);
  EXPECT_EQ(X509_check_issued(root, root), X509_V_OK);
  EXPECT_TRUE(quorent_http_api::builtin_root_store().contains(EXTRA_ROOT_CERTIFICATE));
  X509_free(root);
}

TEST_F(SharedClientTest, UsesTheTlsSettingsPlusTheExtraRoot) {
  TestCa ca;
  test_support::TempDir dir;
  TestServer server(ca.server_certificate());
  quorent_http_api::store_tls_settings(
      quorent_http_api::tls_config_from_settings({"ca_certs=" + dir.write("ca.pem", ca.root().certificate_pem()).string()}));

  ClientOptions seen;
  auto client = build_shared_client({}, [&](ClientOptions options) {
    seen = options;
    return HttpClient::build(std::move(options));
  });
  ASSERT_TRUE(seen.tls.has_value());
  EXPECT_EQ(seen.tls->roots.size(), 2u);
  EXPECT_TRUE(seen.tls->roots.contains(EXTRA_ROOT_CERTIFICATE));
  EXPECT_EQ(seen.timeout, std::chrono::seconds(30));
  EXPECT_EQ(seen.max_redirects, 10);
  EXPECT_EQ(seen.idle_connection_timeout, std::chrono::seconds(90));
  auto response = client->get(server.url("/"));
  ASSERT_TRUE(response.has_value()) << response.error().text();
  EXPECT_TRUE(log_.lines_of("http_requests").empty());
}

TEST_F(SharedClientTest, InsecureSettingsWarnAtEveryBuild) {
  quorent_http_api::store_tls_settings(quorent_http_api::tls_config_from_settings({"insecure=true"}));
  TestCa ca;
  TestServer server(ca.expired_server_certificate());
  for (int i = 0; i < 2; ++i) {
    auto client = build_shared_client();
    ASSERT_TRUE(client->get(server.url("/")).has_value());
  }
  const auto lines = log_.lines_of("http_requests");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_NE(lines[0].message.find("insecure"), std::string::npos);
}

TEST_F(SharedClientTest, FallsBackToDefaultsThenStops) {
  std::vector<bool> with_tls;
  auto client = build_shared_client({}, [&](ClientOptions options) -> tl::expected<std::unique_ptr<HttpClient>, Error> {
    with_tls.push_back(options.tls.has_value());
    if (options.tls) return tl::unexpected(Error{ErrorKind::Build, "no TLS today"});
    return HttpClient::build(std::move(options));
  });
  EXPECT_NE(client, nullptr);
  EXPECT_EQ(with_tls, (std::vector<bool>{true, false}));
  const auto lines = log_.lines_of("http_requests");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].message, "Error setting up client: client could not be built: no TLS today");

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(application::run_main([] {
                build_shared_client({}, [](ClientOptions) -> tl::expected<std::unique_ptr<HttpClient>, Error> {
                  return tl::unexpected(Error{ErrorKind::Build, "nothing works"});
                });
                return 0;
              }),
              ExitedWithCode(101), "Failed to build http client: client could not be built: nothing works");
}

TEST_F(SharedClientTest, ConcurrentFirstCallersShareOneClient) {
  HttpClient* seen[2] = {nullptr, nullptr};
  std::thread first = application::spawn_thread("first", [&] { seen[0] = &shared_http_client(); });
  std::thread second = application::spawn_thread("second", [&] { seen[1] = &shared_http_client(); });
  first.join();
  second.join();
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &shared_http_client());
}

}  // namespace
}  // namespace quorent::http_requests
