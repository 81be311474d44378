/*
 * Tests that linux_store::trusted_server_roots_in reads a PEM bundle and keeps, in bundle order,
 * only the certificates valid now that may authenticate servers. It skips comments and keys
 * between entries, and returns an error code for a missing bundle or one with an undecodable
 * entry.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "https_test_kit/certificates.h"
#include "linux/cert_store_bundle.h"
#include "test_support/temp_env.h"

namespace quorent::platform {
namespace {

using https_test_kit::CertificateRequest;
using test_support::TempDir;
using https_test_kit::TestCa;
using std::chrono::hours;

// Builds a CA whose own root follows `request`, for the validity windows below.
TestCa ca_with(CertificateRequest request, std::string name) { return TestCa(std::move(name), std::move(request)); }

TEST(TrustedServerRoots, KeepsOnlyServerAuthenticationRootsValidNow) {
  // Its window ends an hour before now, so the root must be dropped.
  CertificateRequest expired;
  expired.valid_from = -hours(48);
  expired.valid_until = -hours(1);
  // Its window starts an hour after now, so the root must be dropped too.
  CertificateRequest not_yet_valid;
  not_yet_valid.valid_from = hours(1);
  not_yet_valid.valid_until = hours(48);

  const TestCa plain("plain root");
  const TestCa old = ca_with(expired, "expired root");
  const TestCa future = ca_with(not_yet_valid, "future root");
  const TestCa last("last root");
  // Roots restricted by extended key usage: only those that name serverAuth count.
  const TestCa client_only = TestCa("client-only root");
  // Issued by `client_only` as a CA whose extended key usage names clientAuth alone, so it is
  // dropped.
  auto client_only_root = client_only.issue([] {
    CertificateRequest request;
    request.is_ca = true;
    request.extended_key_usage = "clientAuth";
    return request;
  }());
  // Names serverAuth beside clientAuth, so it is kept.
  auto server_too_root = client_only.issue([] {
    CertificateRequest request;
    request.is_ca = true;
    request.extended_key_usage = "clientAuth,serverAuth";
    return request;
  }());

  TempDir dir;
  // Six certificates, a comment line and a private key; the key and the comment must be passed
  // over without failing the read.
  const auto bundle = dir.write(
      "bundle.crt", plain.root().certificate_pem() + "# comment between entries\n" + old.root().certificate_pem() +
                        future.root().certificate_pem() + client_only_root.certificate_pem() +
                        server_too_root.certificate_pem() + plain.root().key_pem() + last.root().certificate_pem());

  auto roots = linux_store::trusted_server_roots_in(bundle);
  ASSERT_TRUE(roots.has_value()) << roots.error().message();
  // Of the six certificates, `old`, `future` and `client_only_root` go, leaving plain,
  // server_too_root and last in the order they were written.
  ASSERT_EQ(roots->size(), 3u);
  EXPECT_EQ((*roots)[0], plain.root().certificate_der());
  EXPECT_EQ((*roots)[1], server_too_root.certificate_der());
  EXPECT_EQ((*roots)[2], last.root().certificate_der());
}

TEST(TrustedServerRoots, MissingBundleIsAnError) {
  TempDir dir;
  auto roots = linux_store::trusted_server_roots_in(dir.path() / "absent.crt");
  ASSERT_FALSE(roots.has_value());
  EXPECT_EQ(roots.error(), std::errc::no_such_file_or_directory);
}

TEST(TrustedServerRoots, MalformedBundleIsAnError) {
  TempDir dir;
  const TestCa ca;
  // A well-formed root first, then an entry whose body is not base64: one bad entry fails the
  // whole read, not just that entry.
  const auto bundle = dir.write("bundle.crt", ca.root().certificate_pem() +
                                                  "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(linux_store::trusted_server_roots_in(bundle).has_value());
}

}  // namespace
}  // namespace quorent::platform
