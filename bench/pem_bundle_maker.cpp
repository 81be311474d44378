// Writes a PEM bundle of distinct root certificates, as many as fit in a size, for
// measuring start-up with a large `ca_certs` or `SSL_CERT_FILE` bundle.
//
//   pem_bundle_maker OUT.pem MAX_BYTES [--last CA.pem [--same-subject]]
//
// Every certificate carries the same RSA-2048 public key (the size and decoding cost
// of a typical root) and is signed by one P-256 key, so thousands are made in a
// second or two; names and serial numbers differ, so each is an anchor of its own
// (trusted as given, as a private authority's intermediate would be).
// With --last the certificate of CA.pem ends the bundle (within MAX_BYTES), so a
// server of that authority is trusted through it; with --same-subject as well, every
// other certificate bears that authority's subject, with a key not its own: a bundle
// crowded with impostors of the one authority a connection needs.
// Prints the number of certificates and the file's bytes.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "pem_bundle_maker: %s failed\n", what);
    std::exit(1);
  }
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "encoding");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

// The subject is `subject` when given, else a name of this serial's own.
std::string certificate_pem(long serial, EVP_PKEY* subject_key, EVP_PKEY* signer, const X509_NAME* subject) {
  X509* cert = X509_new();
  check(cert != nullptr, "allocation");
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
  if (subject != nullptr) {
    check(X509_set_subject_name(cert, subject) == 1, "naming");
  } else {
    const std::string common_name = "Quorent Bench Root " + std::to_string(serial);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorent bench"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  }
  X509_NAME* issuer = X509_get_issuer_name(cert);
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorent bench signer"),
                             -1, -1, 0);
  X509_set_pubkey(cert, subject_key);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                   std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   std::pair{NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, "extension");
    X509_EXTENSION_free(extension);
  }
  check(X509_sign(cert, signer, EVP_sha256()) > 0, "signing");
  std::string pem = pem_of(cert);
  X509_free(cert);
  return pem;
}

}  // namespace

int main(int argc, char** argv) {
  const bool last = argc >= 5 && std::string(argv[3]) == "--last";
  const bool same_subject = last && argc == 6 && std::string(argv[5]) == "--same-subject";
  if (argc != 3 && !(last && (argc == 5 || same_subject))) {
    std::fprintf(stderr, "usage: pem_bundle_maker OUT.pem MAX_BYTES [--last CA.pem [--same-subject]]\n");
    return 2;
  }
  std::size_t max_bytes = std::strtoull(argv[2], nullptr, 10);
  X509* ca = nullptr;
  std::string ca_pem;
  if (last) {
    FILE* in = std::fopen(argv[4], "r");
    check(in != nullptr, "opening CA.pem");
    ca = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    check(ca != nullptr, "reading CA.pem");
    ca_pem = pem_of(ca);
    check(ca_pem.size() <= max_bytes, "fitting CA.pem");
    max_bytes -= ca_pem.size();
  }
  const X509_NAME* subject = same_subject ? X509_get_subject_name(ca) : nullptr;
  EVP_PKEY* subject_key = EVP_RSA_gen(2048);
  EVP_PKEY* signer = EVP_EC_gen("P-256");
  check(subject_key != nullptr && signer != nullptr, "key generation");
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  std::size_t bytes = 0;
  long count = 0;
  for (;;) {
    const std::string pem = certificate_pem(count + 1, subject_key, signer, subject);
    if (bytes + pem.size() > max_bytes) break;
    out << pem;
    bytes += pem.size();
    ++count;
  }
  if (ca != nullptr) {
    out << ca_pem;
    bytes += ca_pem.size();
    ++count;
    X509_free(ca);
  }
  out.close();
  check(static_cast<bool>(out), "writing");
  std::printf("%ld certificates, %zu bytes\n", count, bytes);
  EVP_PKEY_free(subject_key);
  EVP_PKEY_free(signer);
  return 0;
}
