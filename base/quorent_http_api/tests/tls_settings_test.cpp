/*
 * Tests how command-line values become a process's TLS settings and how the root store is
 * assembled. `tls_config_from_settings` turns "key=value" strings into an insecure flag and a root
 * store, logging warnings under one target. `build_root_store` combines the built-in roots with
 * certificates from a supplied native loader, or from SSL_CERT_FILE when that is set.
 * `client_tls_config` copies whatever `store_tls_settings` last stored. Each test gets a fresh log
 * capture, an unset SSL_CERT_FILE, a temporary directory and its own test CA.
 */
#include "quorent_http_api/tls_settings.h"

#include <gtest/gtest.h>

#include <optional>

#include "https_test_kit/certificates.h"
#include "test_support/log_capture.h"
#include "test_support/temp_env.h"

namespace quorent::quorent_http_api {
namespace {

using https_test_kit::TestCa;
using test_support::LogCapture;
using test_support::ScopedEnv;
using test_support::TempDir;

// Only lines logged under this target are checked, so logging from other code cannot fail a test.
constexpr std::string_view kTarget = "quorent_http_api::config";

class TlsSettingsTest : public ::testing::Test {
 protected:
  std::vector<LogCapture::Line> logged() const { return log_.lines_of(kTarget); }

  // Shared capture; tests that look at logs more than once call clear() between steps so earlier
  // lines are not counted again.
  LogCapture& log_ = LogCapture::install();
  // The machine's store, whatever the environment running the tests says.
  ScopedEnv no_cert_file_{"SSL_CERT_FILE", std::nullopt};
  TempDir dir_;
  TestCa ca_;
};

// The cases show that only the exact text "true" sets insecure, that a value is split at its first
// '=' ("true=1" is not true, and the file "a=b.pem" still reads), that the last occurrence of a
// key wins, that text without '=' is ignored, and that a failed ca_certs earlier in the list gives
// no warning when a later one succeeds.
TEST_F(TlsSettingsTest, SettingsFromCommandLineValues) {
  const auto other = TestCa("other CA").root();
  // Two certificates with a private key between them: the key is skipped, so the store ends up
  // with exactly 2 roots.
  const auto two_and_a_key = dir_.write("a=b.pem", ca_.root().certificate_pem() + ca_.root().key_pem() +
                                                       other.certificate_pem());
  const auto empty = dir_.write("empty.pem", "no certificates here\n");
  // The expected size whenever a case leaves `roots` empty, meaning the default store is kept.
  const std::size_t defaults = SHARED_ROOT_STORE().size();
  const std::string ca_certs = "ca_certs=" + two_and_a_key.string();

  const struct {
    std::vector<std::string> values;
    bool insecure;
    // Nothing: the default roots.
    std::optional<std::size_t> roots;
    // Start of the one warning expected, if any.
    const char* warning;
  } cases[] = {
      {{}, false, std::nullopt, nullptr},
      {{"insecure=true"}, true, std::nullopt, nullptr},
      {{"insecure=TRUE"}, false, std::nullopt, nullptr},
      {{"insecure=true=1"}, false, std::nullopt, nullptr},
      {{"insecure= true"}, false, std::nullopt, nullptr},
      {{"insecure=true", "other=1", "insecure=false"}, false, std::nullopt, nullptr},
      {{"insecure=false", "insecure=true"}, true, std::nullopt, nullptr},
      {{"insecure", "justtext"}, false, std::nullopt, nullptr},
      {{ca_certs}, false, 2, nullptr},
      {{"ca_certs=" + (dir_.path() / "absent.pem").string(), ca_certs}, false, 2, nullptr},
      {{ca_certs, "insecure=true"}, true, 2, nullptr},
      {{"ca_certs=" + (dir_.path() / "absent.pem").string()}, false, std::nullopt,
       "Failed to read CA certs: IOError(NotFound: No such file or directory (os error 2)). Will use system CA certs"},
      {{"ca_certs=" + dir_.path().string(), "insecure=true"}, true, std::nullopt, "Failed to read CA certs: IOError("},
      {{"ca_certs=" + empty.string()}, false, 0, "CA certs file "},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.values);
    // Cleared per case so each case's warning count starts at zero.
    log_.clear();
    const TlsSettings settings = tls_config_from_settings(c.values);
    EXPECT_EQ(settings.insecure, c.insecure) << label;
    // An unreadable ca_certs keeps the default store, but a readable file with no certificates
    // gives an empty store of 0 roots.
    EXPECT_EQ(settings.roots.size(), c.roots.value_or(defaults)) << label;
    const auto lines = logged();
    if (c.warning == nullptr) {
      EXPECT_TRUE(lines.empty()) << label << ": " << lines.front().message;
    } else {
      ASSERT_EQ(lines.size(), 1u) << label;
      EXPECT_EQ(lines[0].level, log::Level::Warn) << label;
      EXPECT_TRUE(lines[0].message.starts_with(c.warning)) << label << ": " << lines[0].message;
    }
    // Size alone could match the wrong pair, so the 2-root cases also check that both CA
    // certificates are present.
    if (c.roots == 2u) {
      EXPECT_TRUE(settings.roots.contains(ca_.root().certificate_der())) << label;
      EXPECT_TRUE(settings.roots.contains(other.certificate_der())) << label;
    }
  }
}

// A PEM block whose body decodes but is not a certificate is dropped with one warning, and the
// real certificate after it is still added (1 root).
TEST_F(TlsSettingsTest, RefusedCaCertificateIsReportedAndTheOthersKept) {
  // Valid base64, but not a certificate.
  const auto file = dir_.write("mixed.pem", "-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n" +
                                                ca_.root().certificate_pem());
  const TlsSettings settings = tls_config_from_settings({"ca_certs=" + file.string()});
  EXPECT_EQ(settings.roots.size(), 1u);
  EXPECT_TRUE(settings.roots.contains(ca_.root().certificate_der()));
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_TRUE(lines[0].message.starts_with("Unable to add certificate to root store: ")) << lines[0].message;
}

// Of the 3 native certificates, the bytes {1, 2, 3} are refused, so the store is built-in plus 2.
// The refusal is logged at Error level, not Warn. When the loader itself fails, only the built-in
// roots remain and the error text is logged.
TEST_F(TlsSettingsTest, RootStoreIsBuiltInRootsThenNativeRoots) {
  const std::size_t builtin = builtin_root_store().size();
  const auto other = TestCa("other CA").root();
  const std::vector<DerCertificate> native{ca_.root().certificate_der(), DerCertificate{1, 2, 3},
                                           other.certificate_der()};
  auto machine = [&]() -> tl::expected<std::vector<DerCertificate>, std::error_code> { return native; };

  RootCertStore store = build_root_store(machine);
  EXPECT_EQ(store.size(), builtin + 2);
  EXPECT_TRUE(store.contains(ca_.root().certificate_der()));
  EXPECT_TRUE(store.contains(other.certificate_der()));
  auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_TRUE(lines[0].message.starts_with("native certificates: failed to add certificate: ")) << lines[0].message;

  log_.clear();
  store = build_root_store([] { return tl::expected<std::vector<DerCertificate>, std::error_code>(
                                    tl::unexpect, std::make_error_code(std::errc::permission_denied)); });
  EXPECT_EQ(store.size(), builtin);
  lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "native certificates: failed to load native certificate store: Permission denied (os error 13)");
}

// When SSL_CERT_FILE is set, the injected loader is never called; the file's certificates take its
// place. A missing file is logged like a failed native load and leaves the built-in roots only.
TEST_F(TlsSettingsTest, CertFileEnvironmentReplacesTheMachineStore) {
  const std::size_t builtin = builtin_root_store().size();
  bool machine_asked = false;
  auto machine = [&]() -> tl::expected<std::vector<DerCertificate>, std::error_code> {
    machine_asked = true;
    return std::vector<DerCertificate>{};
  };
  {
    ScopedEnv cert_file("SSL_CERT_FILE", dir_.write("bundle.pem", ca_.root().certificate_pem()).string());
    const RootCertStore store = build_root_store(machine);
    EXPECT_EQ(store.size(), builtin + 1);
    EXPECT_TRUE(store.contains(ca_.root().certificate_der()));
    EXPECT_TRUE(logged().empty());
  }
  {
    ScopedEnv cert_file("SSL_CERT_FILE", (dir_.path() / "absent.pem").string());
    const RootCertStore store = build_root_store(machine);
    EXPECT_EQ(store.size(), builtin);
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              "native certificates: failed to load native certificate store: No such file or directory (os error 2)");
  }
  EXPECT_FALSE(machine_asked);
}

// The config keeps the values stored when it was taken; storing the defaults afterwards changes
// only later configs.
TEST_F(TlsSettingsTest, ClientConfigIsASnapshotOfTheProcessSettings) {
  TlsSettings settings;
  ASSERT_TRUE(settings.roots.add(ca_.root().certificate_der()).has_value());
  settings.insecure = true;
  store_tls_settings(settings);
  const TlsClientConfig config = client_tls_config();
  // Restores the process defaults so later tests do not see the insecure settings.
  store_tls_settings(default_tls_settings());

  EXPECT_TRUE(config.insecure);
  EXPECT_EQ(config.roots.size(), 1u);
  EXPECT_FALSE(client_tls_config().insecure);
  EXPECT_EQ(client_tls_config().roots.size(), SHARED_ROOT_STORE().size());
}

}  // namespace
}  // namespace quorent::quorent_http_api
