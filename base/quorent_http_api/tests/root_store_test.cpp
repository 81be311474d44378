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

// Anchors that OpenSSL's issuer check cannot tell apart, of one name and key
// identifier (or none) but other keys: the one whose key signed the certificate ends
// its chain in either order, and a certificate none of them signed is refused.
// Decoded: every candidate up to the signer in the first verification (those that
// did not sign are freed), none in the next, which finds the signer kept.
TEST(RootStoreTest, TheAnchorWhoseKeySignedIsTakenAmongThoseOfOneNameAndKeyIdentifier) {
  https_test_kit::CertificateRequest no_key_ids;
  no_key_ids.key_identifiers = false;
  // An authority re-keyed without key identifiers: two roots of one name, no key named.
  const TestCa old_root("Rekeyed CA", no_key_ids);
  const TestCa new_root("Rekeyed CA", no_key_ids);
  // Roots of the authority's name that copy its key identifier.
  const TestCa ca("Copied CA");
  https_test_kit::CertificateRequest copied_key_id;
  copied_key_id.subject_key_id = ca.root().subject_key_id();
  ASSERT_FALSE(copied_key_id.subject_key_id.empty());
  std::vector<TestCa> look_alikes;
  for (int i = 0; i < 300; ++i) look_alikes.emplace_back("Copied CA", copied_key_id);
  const TestCa& look_alike = look_alikes.front();
  ASSERT_EQ(look_alike.root().subject_key_id(), copied_key_id.subject_key_id);
  const TestCa untrusted_look_alike("Copied CA", copied_key_id);
  std::vector<const TestCertificate*> crowd;
  for (const TestCa& each : look_alikes) crowd.push_back(&each.root());
  crowd.push_back(&ca.root());

  const struct {
    const char* name;
    std::vector<const TestCertificate*> anchors;
    TestCertificate server;
    int expected;
    std::size_t decoded;
  } cases[] = {
      {"re-keyed, old root first", {&old_root.root(), &new_root.root()}, new_root.server_certificate(), X509_V_OK, 2},
      {"re-keyed, new root first", {&new_root.root(), &old_root.root()}, new_root.server_certificate(), X509_V_OK, 1},
      {"re-keyed, the old root's own", {&old_root.root(), &new_root.root()}, old_root.server_certificate(), X509_V_OK,
       1},
      {"look-alike first", {&look_alike.root(), &ca.root()}, ca.server_certificate(), X509_V_OK, 2},
      {"look-alike last", {&ca.root(), &look_alike.root()}, ca.server_certificate(), X509_V_OK, 1},
      {"the look-alike's own", {&ca.root(), &look_alike.root()}, look_alike.server_certificate(), X509_V_OK, 2},
      {"300 look-alikes first", crowd, ca.server_certificate(), X509_V_OK, 301},
      {"look-alike alone", {&look_alike.root()}, ca.server_certificate(), X509_V_ERR_CERT_SIGNATURE_FAILURE, 1},
      {"signed by none of them", {&look_alike.root(), &ca.root()}, untrusted_look_alike.server_certificate(),
       X509_V_ERR_CERT_SIGNATURE_FAILURE, 2},
      {"re-keyed, new root alone", {&new_root.root()}, old_root.server_certificate(),
       X509_V_ERR_CERT_SIGNATURE_FAILURE, 1},
  };
  for (const auto& c : cases) {
    RootCertStore roots;
    for (const TestCertificate* anchor : c.anchors) ASSERT_TRUE(roots.add(anchor->certificate_der()).has_value());
    const Store store = x509_store(roots);
    EXPECT_EQ(verify(store.get(), c.server), c.expected) << c.name;
    EXPECT_EQ(decoded_anchors(store.get()), c.decoded) << c.name;
    if (c.expected != X509_V_OK) continue;
    EXPECT_EQ(verify(store.get(), c.server), X509_V_OK) << c.name;
    EXPECT_EQ(decoded_anchors(store.get()), c.decoded) << c.name;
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
