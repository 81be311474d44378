// Which servers a client trusts, decided by the TLS settings, against real TLS
// servers on the loopback interface.

#include <gtest/gtest.h>

#include <optional>

#include "http_requests/http_client.h"
#include "https_test_kit/certificates.h"
#include "https_test_kit/test_server.h"
#include "quorent_http_api/tls_settings.h"
#include "test_support/temp_env.h"

namespace quorent::http_requests {
namespace {

using test_support::TempDir;
using https_test_kit::TestCa;
using https_test_kit::TestCertificate;
using https_test_kit::TestServer;
using quorent_http_api::TlsClientConfig;

class TrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { https_test_kit::clear_proxy_environment(); }

  // Status of a GET, or the error kind.
  static std::string outcome(std::optional<TlsClientConfig> tls, const TestServer& server,
                             std::string_view host = "127.0.0.1") {
    ClientOptions options;
    options.tls = std::move(tls);
    auto client = HttpClient::build(std::move(options));
    if (!client) return "build failed";
    auto response = (*client)->get(server.url_on(host, "/"));
    if (!response) return std::string(error_text(response.error().kind));
    return std::to_string(response->status);
  }

  TlsClientConfig trusting_test_ca() const {
    return TlsClientConfig{quorent_http_api::tls_config_from_settings({"ca_certs=" + ca_file_.string()}).roots, false};
  }

  // Trusting exactly these certificates, given as `ca_certs`.
  TlsClientConfig trusting(const std::vector<const TestCertificate*>& anchors) const {
    std::string pem;
    for (const TestCertificate* anchor : anchors) pem += anchor->certificate_pem();
    const auto file = dir_.write("anchors.pem", pem);
    return TlsClientConfig{quorent_http_api::tls_config_from_settings({"ca_certs=" + file.string()}).roots, false};
  }

  // The built-in and native roots with this bundle as `SSL_CERT_FILE`.
  static quorent_http_api::RootCertStore with_cert_file(const std::filesystem::path& bundle) {
    test_support::ScopedEnv cert_file("SSL_CERT_FILE", bundle.string());
    return quorent_http_api::build_root_store();
  }

  TestCa ca_;
  TempDir dir_;
  std::filesystem::path ca_file_ = dir_.write("ca.pem", ca_.root().certificate_pem());
  TestServer valid_{ca_.server_certificate()};
  TestServer expired_{ca_.expired_server_certificate()};
  TestServer wrong_host_{ca_.wrong_host_certificate()};
  TestServer self_signed_{https_test_kit::self_signed_certificate({})};
};

TEST_F(TrustTest, CaCertsDecideTrustAndCertificatesAreChecked) {
  const TlsClientConfig ca_certs = trusting_test_ca();
  const TlsClientConfig defaults{quorent_http_api::SHARED_ROOT_STORE(), false};
  const TlsClientConfig insecure{quorent_http_api::SHARED_ROOT_STORE(), true};
  const std::string tls_failure(error_text(ErrorKind::Tls));
  const struct {
    const char* name;
    std::optional<TlsClientConfig> tls;
    const TestServer& server;
    const char* host;
    std::string expected;
  } cases[] = {
      {"test CA through ca_certs, by address", ca_certs, valid_, "127.0.0.1", "200"},
      {"test CA through ca_certs, by name", ca_certs, valid_, "localhost", "200"},
      {"test CA, expired certificate", ca_certs, expired_, "127.0.0.1", tls_failure},
      {"test CA, certificate for another host", ca_certs, wrong_host_, "127.0.0.1", tls_failure},
      {"test CA, self-signed server", ca_certs, self_signed_, "127.0.0.1", tls_failure},
      {"default roots", defaults, valid_, "127.0.0.1", tls_failure},
      {"library defaults", std::nullopt, valid_, "127.0.0.1", tls_failure},
      {"insecure, valid", insecure, valid_, "127.0.0.1", "200"},
      {"insecure, expired", insecure, expired_, "127.0.0.1", "200"},
      {"insecure, another host", insecure, wrong_host_, "127.0.0.1", "200"},
      {"insecure, self-signed", insecure, self_signed_, "localhost", "200"},
      {"empty ca_certs", TlsClientConfig{}, valid_, "127.0.0.1", tls_failure},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.tls, c.server, c.host), c.expected) << c.name;
}

TEST_F(TrustTest, CertFileEnvironmentReplacesTheNativeRoots) {
  const quorent_http_api::RootCertStore roots = with_cert_file(ca_file_);
  EXPECT_EQ(roots.size(), quorent_http_api::builtin_root_store().size() + 1);
  EXPECT_EQ(outcome(TlsClientConfig{roots, false}, valid_), "200");
  EXPECT_EQ(outcome(TlsClientConfig{roots, false}, expired_), error_text(ErrorKind::Tls));
}

// An anchor stands for its subject and key: its own validity period is not looked
// at, while every certificate below it, the server's own and any intermediate, must
// be valid now.
TEST_F(TrustTest, OnlyTheAnchorsOwnValidityIsIgnored) {
  using https_test_kit::expired_request;
  using https_test_kit::not_yet_valid_request;
  const TestCa expired_root("Expired Root", expired_request());
  const TestCa future_root("Future Root", not_yet_valid_request());
  const TestCa intermediate_of_expired = expired_root.intermediate("Intermediate of Expired Root");
  const TestCa expired_intermediate = ca_.intermediate("Expired Intermediate", expired_request());
  const TestCa future_intermediate = ca_.intermediate("Future Intermediate", not_yet_valid_request());
  const TestCa expired_below_expired = expired_root.intermediate("Expired Below Expired", expired_request());
  const TestCertificate trusted_leaf = expired_intermediate.server_certificate();
  const TestCertificate expired_self_signed = https_test_kit::self_signed_certificate(expired_request());

  const std::string ok = "200";
  const std::string refused(error_text(ErrorKind::Tls));
  const struct {
    const char* name;
    std::vector<const TestCertificate*> anchors;
    TestCertificate leaf;
    std::vector<TestCertificate> chain;
    std::string expected;
  } cases[] = {
      {"expired root, valid leaf", {&expired_root.root()}, expired_root.server_certificate(), {}, ok},
      {"not yet valid root, valid leaf", {&future_root.root()}, future_root.server_certificate(), {}, ok},
      {"expired root, valid intermediate",
       {&expired_root.root()},
       intermediate_of_expired.server_certificate(),
       {intermediate_of_expired.root()},
       ok},
      {"expired root also sent by the server",
       {&expired_root.root()},
       expired_root.server_certificate(),
       {expired_root.root()},
       ok},
      {"expired root among valid roots",
       {&ca_.root(), &expired_root.root()},
       expired_root.server_certificate(),
       {},
       ok},
      {"expired intermediate given as the anchor",
       {&expired_intermediate.root()},
       expired_intermediate.server_certificate(),
       {},
       ok},
      {"valid root, expired leaf", {&ca_.root()}, ca_.expired_server_certificate(), {}, refused},
      {"valid root, not yet valid leaf", {&ca_.root()}, ca_.issue(not_yet_valid_request()), {}, refused},
      {"expired root, expired leaf", {&expired_root.root()}, expired_root.expired_server_certificate(), {}, refused},
      {"valid root, expired intermediate",
       {&ca_.root()},
       expired_intermediate.server_certificate(),
       {expired_intermediate.root()},
       refused},
      {"valid root, not yet valid intermediate",
       {&ca_.root()},
       future_intermediate.server_certificate(),
       {future_intermediate.root()},
       refused},
      {"expired root, expired intermediate",
       {&expired_root.root()},
       expired_below_expired.server_certificate(),
       {expired_below_expired.root()},
       refused},
      {"server certificate trusted itself, expired intermediate sent along",
       {&trusted_leaf},
       trusted_leaf,
       {expired_intermediate.root()},
       refused},
      {"expired self-signed leaf that is itself trusted",
       {&expired_self_signed},
       expired_self_signed,
       {},
       refused},
  };
  for (const auto& c : cases) {
    const TestServer server(c.leaf, c.chain);
    EXPECT_EQ(outcome(trusting(c.anchors), server), c.expected) << c.name;
  }

  // The same for a root that comes from the environment's bundle.
  const auto bundle = dir_.write("expired-root.pem", expired_root.root().certificate_pem());
  const quorent_http_api::RootCertStore roots = with_cert_file(bundle);
  const TestServer below_expired_root(expired_root.server_certificate());
  EXPECT_EQ(outcome(TlsClientConfig{roots, false}, below_expired_root), ok);
}

// A bundle of several MiB, far past the 1 MiB of other files, is trusted whole:
// the server's authority is its very last certificate.
TEST_F(TrustTest, AuthorityAtTheEndOfALargeBundleIsTrusted) {
  std::vector<std::string> fillers;
  for (int i = 0; i < 32; ++i) fillers.push_back(TestCa("Filler " + std::to_string(i)).root().certificate_pem());
  std::string pem;
  for (std::size_t i = 0; pem.size() < (std::size_t{3} << 20); ++i) pem += fillers[i % fillers.size()];
  pem += ca_.root().certificate_pem();
  const auto bundle = dir_.write("big.pem", pem);

  const TlsClientConfig from_ca_certs{
      quorent_http_api::tls_config_from_settings({"ca_certs=" + bundle.string()}).roots, false};
  EXPECT_EQ(outcome(from_ca_certs, valid_), "200");
  EXPECT_EQ(outcome(TlsClientConfig{with_cert_file(bundle), false}, valid_), "200");
}

// A certificate in the store ends a chain as the issuer of a certificate in it: an
// intermediate authority given as a root does, and a self-signed server certificate
// issues itself, but a server certificate issued by someone else does not make its
// own chain trusted.
TEST_F(TrustTest, AnAnchorEndsAChainOnlyAsTheIssuerOfACertificateInIt) {
  const TestCa intermediate = ca_.intermediate("Test Intermediate");
  const TestCertificate leaf = ca_.server_certificate();
  const TestCertificate leaf_below_intermediate = intermediate.server_certificate();
  const TestCertificate self_signed = https_test_kit::self_signed_certificate({});
  // The same name, another key.
  const TestCertificate other_self_signed = https_test_kit::self_signed_certificate({});
  // The same name and key, another certificate.
  const TestCertificate renewed_self_signed = https_test_kit::self_signed_certificate({}, self_signed);
  const std::string ok = "200";
  const std::string refused(error_text(ErrorKind::Tls));
  const struct {
    const char* name;
    std::vector<const TestCertificate*> anchors;
    const TestCertificate& leaf;
    std::vector<TestCertificate> chain;
    std::string expected;
  } cases[] = {
      {"server certificate alone", {&leaf}, leaf, {}, refused},
      {"server certificate alone, its intermediate sent along",
       {&leaf_below_intermediate},
       leaf_below_intermediate,
       {intermediate.root()},
       refused},
      {"server certificate and an unrelated root", {&leaf, &self_signed}, leaf, {}, refused},
      {"server certificate and its root", {&leaf, &ca_.root()}, leaf, {}, ok},
      {"intermediate, not sent by the server", {&intermediate.root()}, leaf_below_intermediate, {}, ok},
      {"intermediate, also sent by the server",
       {&intermediate.root()},
       leaf_below_intermediate,
       {intermediate.root()},
       ok},
      {"self-signed server certificate", {&self_signed}, self_signed, {}, ok},
      {"another self-signed certificate of the same name", {&other_self_signed}, self_signed, {}, refused},
      {"another self-signed certificate of the same name and key", {&renewed_self_signed}, self_signed, {}, refused},
      {"self-signed server certificate after another of its name and key",
       {&renewed_self_signed, &self_signed},
       self_signed,
       {},
       ok},
  };
  for (const auto& c : cases) {
    const TestServer server(c.leaf, c.chain);
    EXPECT_EQ(outcome(trusting(c.anchors), server), c.expected) << c.name;
  }

  // The same through the environment's bundle, beside the built-in roots.
  for (const auto& [anchor, expected] : {std::pair{&leaf, refused}, std::pair{&self_signed, ok}}) {
    const TestServer server(*anchor);
    const auto bundle = dir_.write("environment.pem", anchor->certificate_pem());
    EXPECT_EQ(outcome(TlsClientConfig{with_cert_file(bundle), false}, server), expected);
  }
}

// The authority of the server's chain among many anchors of its own name, each with
// another key, is found, through `ca_certs` and `SSL_CERT_FILE`; a chain that none of
// them signed is refused.
TEST_F(TrustTest, TheIssuerIsFoundAmongManyAnchorsOfItsName) {
  const std::string name = "Quorent Test CA";
  std::string pem;
  for (int i = 0; i < 200; ++i) pem += TestCa(name).root().certificate_pem();
  const auto bundle = dir_.write("crowded.pem", pem + ca_.root().certificate_pem());
  const TestServer impostor_server(TestCa(name).server_certificate());

  const TlsClientConfig from_ca_certs{
      quorent_http_api::tls_config_from_settings({"ca_certs=" + bundle.string()}).roots, false};
  const TlsClientConfig from_environment{with_cert_file(bundle), false};
  for (const TlsClientConfig* config : {&from_ca_certs, &from_environment}) {
    EXPECT_EQ(outcome(*config, valid_), "200");
    EXPECT_EQ(outcome(*config, expired_), error_text(ErrorKind::Tls));
    EXPECT_EQ(outcome(*config, impostor_server), error_text(ErrorKind::Tls));
  }
}

// Roots of one name that OpenSSL's issuer check cannot tell apart (an authority
// re-keyed without key identifiers, or a root that copies another's name and key
// identifier with a key of its own): the one whose key signed the server's
// certificate is trusted in either order, through `ca_certs` and `SSL_CERT_FILE`,
// and one that did not sign it is not trusted alone.
TEST_F(TrustTest, OfRootsOfOneNameTheOneThatSignedIsTrusted) {
  using https_test_kit::CertificateRequest;
  CertificateRequest no_key_ids;
  no_key_ids.key_identifiers = false;
  const TestCa old_root("Rekeyed CA", no_key_ids);
  const TestCa new_root("Rekeyed CA", no_key_ids);
  const TestCa expired_new_root("Rekeyed CA", https_test_kit::expired_request(no_key_ids));
  CertificateRequest copied_key_id;
  copied_key_id.subject_key_id = ca_.root().subject_key_id();
  // The name of `ca_`, whose key identifier it copies.
  const TestCa look_alike("Quorent Test CA", copied_key_id);
  const TestServer new_root_server(new_root.server_certificate());
  const TestServer below_expired_root(expired_new_root.server_certificate());

  const std::string ok = "200";
  const std::string refused(error_text(ErrorKind::Tls));
  const struct {
    const char* name;
    std::vector<const TestCertificate*> anchors;
    const TestServer& server;
    std::string expected;
  } cases[] = {
      {"re-keyed, old root first", {&old_root.root(), &new_root.root()}, new_root_server, ok},
      {"re-keyed, new root first", {&new_root.root(), &old_root.root()}, new_root_server, ok},
      {"re-keyed, old root alone", {&old_root.root()}, new_root_server, refused},
      {"re-keyed to an expired root, old root first",
       {&old_root.root(), &expired_new_root.root()},
       below_expired_root,
       ok},
      {"look-alike first", {&look_alike.root(), &ca_.root()}, valid_, ok},
      {"look-alike last", {&ca_.root(), &look_alike.root()}, valid_, ok},
      {"look-alike alone", {&look_alike.root()}, valid_, refused},
  };
  for (const auto& c : cases) {
    std::string pem;
    for (const TestCertificate* anchor : c.anchors) pem += anchor->certificate_pem();
    const auto bundle = dir_.write("same-name.pem", pem);
    EXPECT_EQ(outcome(trusting(c.anchors), c.server), c.expected) << c.name << ", through ca_certs";
    EXPECT_EQ(outcome(TlsClientConfig{with_cert_file(bundle), false}, c.server), c.expected)
        << c.name << ", through SSL_CERT_FILE";
  }
}

TEST_F(TrustTest, ConnectionsOfOneClientAreReused) {
  ClientOptions options;
  options.tls = trusting_test_ca();
  auto client = HttpClient::build(options);
  ASSERT_TRUE(client.has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*client)->get(valid_.url("/")).has_value());
  EXPECT_EQ(valid_.connections_accepted(), 1);
}

}  // namespace
}  // namespace quorent::http_requests
