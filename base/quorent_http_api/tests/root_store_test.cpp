// How an OpenSSL store made from a root store judges chains: by the anchors alone,
// decoding an anchor only when a chain names its subject.

#include "quorent_http_api/root_store.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "https_test_kit/certificates.h"
#include "quorent_http_api/tls_settings.h"

namespace quorent::quorent_http_api {
namespace {

using https_test_kit::TestCa;
using https_test_kit::TestCertificate;

using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

Store x509_store(const RootCertStore& roots) { return Store(roots.to_x509_store(), X509_STORE_free); }

// The verification result for a server certificate presented alone, as a TLS
// client checks it (server purpose).
int verify(X509_STORE* store, const TestCertificate& server) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!context || X509_STORE_CTX_init(context.get(), store, server.certificate(), nullptr) != 1) return -1;
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
  if (X509_verify_cert(context.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(context.get());
}

std::size_t decoded_anchors(X509_STORE* store) { return RootCertStore::anchors_decoded(store); }

TEST(RootStoreTest, AnAnchorIsDecodedOnlyWhenAChainNamesIt) {
  const TestCa ca;
  RootCertStore roots = builtin_root_store();
  ASSERT_TRUE(roots.add(ca.root().certificate_der()).has_value());
  const Store store = x509_store(roots);
  ASSERT_TRUE(store);
  EXPECT_EQ(decoded_anchors(store.get()), 0u);

  EXPECT_EQ(verify(store.get(), ca.server_certificate()), X509_V_OK);
  EXPECT_EQ(decoded_anchors(store.get()), 1u);
  // Found in the store from now on.
  EXPECT_EQ(verify(store.get(), ca.server_certificate()), X509_V_OK);
  EXPECT_EQ(decoded_anchors(store.get()), 1u);

  EXPECT_EQ(verify(store.get(), https_test_kit::self_signed_certificate({})), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  EXPECT_EQ(verify(store.get(), TestCa("Not Trusted").server_certificate()),
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(verify(store.get(), ca.expired_server_certificate()), X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_EQ(decoded_anchors(store.get()), 1u);
}

TEST(RootStoreTest, EveryAnchorOfOneSubjectIsTried) {
  // Three authorities of one name, each with its own key; two are trusted.
  const TestCa first("Shared Name CA");
  const TestCa second("Shared Name CA");
  const TestCa untrusted("Shared Name CA");
  RootCertStore roots;
  ASSERT_TRUE(roots.add(first.root().certificate_der()).has_value());
  ASSERT_TRUE(roots.add(second.root().certificate_der()).has_value());
  for (const TestCa* issuer : {&first, &second}) {
    const Store store = x509_store(roots);
    EXPECT_EQ(verify(store.get(), issuer->server_certificate()), X509_V_OK);
    EXPECT_EQ(verify(store.get(), first.server_certificate()), X509_V_OK);
    EXPECT_EQ(verify(store.get(), second.server_certificate()), X509_V_OK);
    EXPECT_NE(verify(store.get(), untrusted.server_certificate()), X509_V_OK);
  }
}

// A bundle crowded with anchors that bear the name of the authority a chain needs,
// each with a key of its own: a verification decodes only the anchor whose key
// identifier the certificate names, however many share the name.
TEST(RootStoreTest, AVerificationDecodesOnlyAnchorsThatCanHaveIssuedTheCertificate) {
  const TestCa ca("Crowded CA");
  const TestCa untrusted("Crowded CA");
  std::vector<TestCa> impostors;
  for (int i = 0; i < 300; ++i) impostors.emplace_back("Crowded CA");
  for (const std::size_t crowd : {std::size_t{1}, impostors.size()}) {
    RootCertStore roots;
    // Before the authority, so a search in the bundle's order would pass them all.
    for (std::size_t i = 0; i < crowd; ++i) ASSERT_TRUE(roots.add(impostors[i].root().certificate_der()).has_value());
    ASSERT_TRUE(roots.add(ca.root().certificate_der()).has_value());
    const Store store = x509_store(roots);
    EXPECT_EQ(verify(store.get(), ca.server_certificate()), X509_V_OK) << crowd;
    EXPECT_EQ(decoded_anchors(store.get()), 1u) << crowd;
    EXPECT_EQ(verify(store.get(), ca.server_certificate()), X509_V_OK) << crowd;
    EXPECT_EQ(verify(store.get(), untrusted.server_certificate()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
        << crowd;
    EXPECT_EQ(decoded_anchors(store.get()), 1u) << crowd;
    // Each of them is still an anchor for what it issued.
    EXPECT_EQ(verify(store.get(), impostors[crowd - 1].server_certificate()), X509_V_OK) << crowd;
    EXPECT_EQ(decoded_anchors(store.get()), 2u) << crowd;
  }
}

TEST(RootStoreTest, AnchorAddedTwiceIsCountedTwiceAndKeptOnce) {
  const TestCa ca;
  RootCertStore roots;
  ASSERT_TRUE(roots.add(ca.root().certificate_der()).has_value());
  ASSERT_TRUE(roots.add(ca.root().certificate_der()).has_value());
  EXPECT_EQ(roots.size(), 2u);
  EXPECT_TRUE(roots.contains(ca.root().certificate_der()));
  const Store store = x509_store(roots);
  EXPECT_EQ(verify(store.get(), ca.server_certificate()), X509_V_OK);
  EXPECT_EQ(decoded_anchors(store.get()), 1u);

  std::vector<std::uint8_t> trailing = ca.root().certificate_der();
  trailing.push_back(0);
  EXPECT_FALSE(roots.add(trailing).has_value());
  EXPECT_FALSE(roots.add(std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x01}).has_value());
  EXPECT_EQ(roots.size(), 2u);
}

TEST(RootStoreTest, ConnectionsVerifyingAtOnceShareOneStore) {
  const TestCa ca;
  const TestCa other("Other Test CA");
  RootCertStore roots = builtin_root_store();
  ASSERT_TRUE(roots.add(ca.root().certificate_der()).has_value());
  ASSERT_TRUE(roots.add(other.root().certificate_der()).has_value());
  const Store store = x509_store(roots);
  const TestCertificate servers[] = {ca.server_certificate(), other.server_certificate()};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (verify(store.get(), servers[(t + i) % 2]) != X509_V_OK) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(decoded_anchors(store.get()), 2u);
}

}  // namespace
}  // namespace quorent::quorent_http_api
