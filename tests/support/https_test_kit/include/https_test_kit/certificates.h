#pragma once

// Certificates made at test time: a test authority, the intermediate authorities and
// server certificates it issues (valid, expired, not yet valid, for another host),
// in memory and as PEM.

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorent::https_test_kit {

class TestCertificate {
 public:
  TestCertificate(std::shared_ptr<X509> certificate, std::shared_ptr<EVP_PKEY> key)
      : certificate_(std::move(certificate)), key_(std::move(key)) {}

  X509* certificate() const { return certificate_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  std::string certificate_pem() const;
  std::string key_pem() const;
  std::vector<std::uint8_t> certificate_der() const;
  // The octets of its subject key identifier; empty when it has none.
  std::vector<std::uint8_t> subject_key_id() const;

 private:
  std::shared_ptr<X509> certificate_;
  std::shared_ptr<EVP_PKEY> key_;
};

struct CertificateRequest {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ip_addresses{"127.0.0.1"};
  // Relative to now.
  std::chrono::seconds valid_from = -std::chrono::hours(1);
  std::chrono::seconds valid_until = std::chrono::hours(24);
  bool is_ca = false;
  // "serverAuth", "clientAuth", ... as OpenSSL names them; empty: no restriction.
  std::string extended_key_usage = "serverAuth";
  // False: no key identifiers, neither its own nor its issuer's, as some private
  // authorities make certificates (so what it issues names no key of it either).
  bool key_identifiers = true;
  // Its subject key identifier when not empty (one that copies another's), else the
  // hash of its key.
  std::vector<std::uint8_t> subject_key_id;
};

class TestCa {
 public:
  // A self-signed authority (EC P-256) valid from an hour ago for a day, unless
  // `request` gives other times (an expired or a not yet valid root).
  explicit TestCa(std::string common_name = "Quorent Test CA", CertificateRequest request = {});

  // The authority's own certificate: self-signed for a root, issued by its parent
  // for an intermediate.
  const TestCertificate& root() const { return root_; }
  TestCertificate issue(const CertificateRequest& request) const;
  // An authority whose certificate this one issues; `request` sets its times.
  TestCa intermediate(std::string common_name, CertificateRequest request = {}) const;

  // For 127.0.0.1 and localhost.
  TestCertificate server_certificate() const;
  // For 127.0.0.1 and localhost, but no longer valid.
  TestCertificate expired_server_certificate() const;
  // Valid, but only for "wrong.example".
  TestCertificate wrong_host_certificate() const;

 private:
  explicit TestCa(TestCertificate own) : root_(std::move(own)) {}
  TestCertificate root_;
};

// Validity windows relative to now, for CertificateRequest.
CertificateRequest expired_request(CertificateRequest request = {});
CertificateRequest not_yet_valid_request(CertificateRequest request = {});

// A self-signed certificate with its own key (no authority behind it).
TestCertificate self_signed_certificate(const CertificateRequest& request);
// The same with the key of `same_key` (a renewal of that certificate).
TestCertificate self_signed_certificate(const CertificateRequest& request, const TestCertificate& same_key);

}  // namespace quorent::https_test_kit
