/*
 * Builds X.509 certificates for tests with OpenSSL. Every certificate comes from make_certificate,
 * which takes a request, an optional issuer certificate and key, and an optional existing key.
 * TestCa holds one certificate and its key and signs others with them, so an intermediate is
 * simply a TestCa whose own certificate another TestCa issued. Keys and certificates are held by
 * shared_ptr with their OpenSSL free functions, so copies of a TestCertificate share the same
 * objects. The PEM and DER helpers serialise what a TestCertificate holds through an in-memory BIO
 * or i2d.
 */
#include "https_test_kit/certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quorent::https_test_kit {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Each call makes a fresh P-256 key, which the shared_ptr frees with EVP_PKEY_free when its last
// owner goes.
std::shared_ptr<EVP_PKEY> new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Builds an extension from OpenSSL's text form, such as "critical,CA:TRUE", with `issuer` set in
// the context because values like "keyid:always" read the issuer's identifiers. No config database
// is set, so values that refer to config sections cannot be used. X509_add_ext keeps its own copy,
// so the built extension is freed here.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  check(X509_add_ext(certificate, extension, -1) == 1, "adding an extension");
  X509_EXTENSION_free(extension);
}

std::string join_names(const CertificateRequest& request) {
  std::string names;
  for (const std::string& dns : request.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : request.ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  return names;
}

// Signs with `issuer_key`; `issuer` null means self-signed. A new key unless `key` is given.
TestCertificate make_certificate(const CertificateRequest& request, X509* issuer, EVP_PKEY* issuer_key,
                                 std::shared_ptr<EVP_PKEY> key = nullptr) {
  // A key that is passed in is kept as given, which is how a renewal keeps its key.
  if (!key) key = new_key();
  std::shared_ptr<X509> certificate(X509_new(), X509_free);
  check(certificate != nullptr, "allocation");
  X509* cert = certificate.get();
  X509_set_version(cert, X509_VERSION_3);
  // Sixteen random bytes form the serial. Clearing the top bit of the first byte keeps the
  // big-endian value positive, as an X.509 serial must be.
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* serial_number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(cert));
  BN_free(serial_number);
  // Each bound becomes now plus the offset in seconds, so the default -1 hour and 24 hours give a
  // window from an hour ago to a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(request.valid_from.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(request.valid_until.count()));
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorent tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(request.common_name.c_str()), -1, -1, 0);
  // A self-signed certificate names its own subject as its issuer.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert, key.get());
  // The extension context needs an issuer; for a self-signed certificate that is the certificate
  // itself.
  X509* signer = issuer != nullptr ? issuer : cert;
  // An authority may sign certificates and CRLs, while a leaf may only make signatures. Both
  // constraints are marked critical.
  if (request.is_ca) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
  }
  if (!request.extended_key_usage.empty()) add_extension(cert, signer, NID_ext_key_usage, request.extended_key_usage);
  if (const std::string names = join_names(request); !names.empty()) {
    add_extension(cert, signer, NID_subject_alt_name, names);
  }
  // Three cases apply. With identifiers on and no value given, the identifier is the hash of the
  // public key. With identifiers on and a value given, those exact octets are stored, so two
  // certificates can share one identifier. With identifiers off, none is added.
  if (request.key_identifiers && request.subject_key_id.empty()) {
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
  } else if (request.key_identifiers) {
    const std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> key_id(ASN1_OCTET_STRING_new(),
                                                                                      ASN1_OCTET_STRING_free);
    check(key_id != nullptr &&
              ASN1_OCTET_STRING_set(key_id.get(), request.subject_key_id.data(),
                                    static_cast<int>(request.subject_key_id.size())) == 1 &&
              X509_add1_ext_i2d(cert, NID_subject_key_identifier, key_id.get(), 0, X509V3_ADD_DEFAULT) == 1,
          "subject key identifier");
  }
  // The authority key identifier is added only when the issuer has a subject key identifier to
  // point to. A certificate issued by an authority made with key_identifiers false therefore gets
  // none, and a self-signed certificate never gets one here.
  if (request.key_identifiers && issuer != nullptr && X509_get0_subject_key_id(issuer) != nullptr) {
    add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
  }
  // A null issuer_key means the certificate is self-signed and its own key signs it.
  check(X509_sign(cert, issuer_key != nullptr ? issuer_key : key.get(), EVP_sha256()) > 0, "signing");
  return TestCertificate(std::move(certificate), std::move(key));
}

// Copies the memory BIO's content into a string and then frees the BIO, so the caller must not use
// the BIO afterwards.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

}  // namespace

std::string TestCertificate::certificate_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate_.get());
  return bio_text(bio);
}

std::string TestCertificate::key_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

std::vector<std::uint8_t> TestCertificate::certificate_der() const {
  unsigned char* data = nullptr;
  const int length = i2d_X509(certificate_.get(), &data);
  check(length > 0, "encoding");
  std::vector<std::uint8_t> der(data, data + length);
  OPENSSL_free(data);
  return der;
}

// Returns the identifier's raw octets, whether they came from the key hash or from the request.
std::vector<std::uint8_t> TestCertificate::subject_key_id() const {
  const ASN1_OCTET_STRING* key_id = X509_get0_subject_key_id(certificate_.get());
  if (key_id == nullptr) return {};
  const unsigned char* data = ASN1_STRING_get0_data(key_id);
  return std::vector<std::uint8_t>(data, data + ASN1_STRING_length(key_id));
}

namespace {

// An authority certificate gets no host names, no addresses and no extended key usage, whatever
// the request held. Only the validity times and the key identifier settings pass through.
CertificateRequest authority_request(std::string common_name, CertificateRequest request) {
  request.common_name = std::move(common_name);
  request.is_ca = true;
  request.dns_names.clear();
  request.ip_addresses.clear();
  request.extended_key_usage.clear();
  return request;
}

}  // namespace

TestCa::TestCa(std::string common_name, CertificateRequest request)
    : root_(make_certificate(authority_request(std::move(common_name), std::move(request)), nullptr, nullptr)) {}

// The new TestCa holds the issued certificate with its fresh key, so what it issues chains back
// through this authority.
TestCa TestCa::intermediate(std::string common_name, CertificateRequest request) const {
  return TestCa(issue(authority_request(std::move(common_name), std::move(request))));
}

TestCertificate TestCa::issue(const CertificateRequest& request) const {
  return make_certificate(request, root_.certificate(), root_.key());
}

TestCertificate TestCa::server_certificate() const { return issue(CertificateRequest{}); }

TestCertificate TestCa::expired_server_certificate() const { return issue(expired_request()); }

CertificateRequest expired_request(CertificateRequest request) {
  request.valid_from = -std::chrono::hours(48);
  request.valid_until = -std::chrono::hours(24);
  return request;
}

CertificateRequest not_yet_valid_request(CertificateRequest request) {
  request.valid_from = std::chrono::hours(24);
  request.valid_until = std::chrono::hours(48);
  return request;
}

TestCertificate TestCa::wrong_host_certificate() const {
  CertificateRequest request;
  request.common_name = "wrong.example";
  request.dns_names = {"wrong.example"};
  request.ip_addresses.clear();
  return issue(request);
}

TestCertificate self_signed_certificate(const CertificateRequest& request) {
  return make_certificate(request, nullptr, nullptr);
}

// The extra reference taken by EVP_PKEY_up_ref belongs to the new shared_ptr. Each owner frees the
// key once, and the key of `same_key` stays valid.
TestCertificate self_signed_certificate(const CertificateRequest& request, const TestCertificate& same_key) {
  EVP_PKEY_up_ref(same_key.key());
  return make_certificate(request, nullptr, nullptr, std::shared_ptr<EVP_PKEY>(same_key.key(), EVP_PKEY_free));
}

}  // namespace quorent::https_test_kit
