/*
 * Reads a PEM bundle of trusted roots and returns, as DER, each certificate section that can serve
 * server authentication right now; sections of other types are skipped. A malformed PEM file fails
 * as a whole with illegal_byte_sequence, while a DER body that does not parse is kept.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cert_store_bundle.h"

namespace quorent::platform {
namespace linux_store {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// Drops a certificate whose extended key usage is present but lacks server authentication, or that
// is outside its validity period. X509_cmp_current_time gives 0 when it cannot compare, which
// fails both tests and drops the certificate as well.
bool usable_for_server_auth_now(const DerCertificate& der) {
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cert) return true;  // the caller's store reports it
  if ((X509_get_extension_flags(cert.get()) & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(cert.get()) & XKU_SSL_SERVER) == 0) {
    return false;
  }
  return X509_cmp_current_time(X509_get0_notBefore(cert.get())) < 0 &&
         X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0;
}

}  // namespace

tl::expected<std::vector<DerCertificate>, std::error_code> trusted_server_roots_in(
    const std::filesystem::path& bundle) {
  std::FILE* file = std::fopen(bundle.c_str(), "rb");
  if (file == nullptr) return tl::unexpected(std::error_code(errno, std::generic_category()));
  std::unique_ptr<BIO, BioFree> bio(BIO_new_fp(file, BIO_CLOSE));
  // Until the BIO exists nothing owns the FILE, so it is closed here; after that, BIO_CLOSE makes
  // freeing the BIO close it.
  if (!bio) {
    std::fclose(file);
    return tl::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  std::vector<DerCertificate> roots;
  // Errors already queued from earlier calls would otherwise be taken for the reason the loop
  // stopped.
  ERR_clear_error();
  for (;;) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long length = 0;
    const int ok = PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &length);
    // Taking ownership of the three outputs at once frees them on every path, including skipped
    // sections and early returns.
    std::unique_ptr<char, OpensslFree> name(raw_name);
    std::unique_ptr<char, OpensslFree> header(raw_header);
    std::unique_ptr<unsigned char, OpensslFree> data(raw_data);
    if (ok == 0) {
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      // Running out of sections is how every bundle ends.
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) break;
      return tl::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
    if (std::strcmp(name.get(), PEM_STRING_X509) != 0) continue;
    DerCertificate der(data.get(), data.get() + length);
    if (usable_for_server_auth_now(der)) roots.push_back(std::move(der));
  }
  return roots;
}

}  // namespace linux_store

tl::expected<std::vector<DerCertificate>, std::error_code> trusted_server_roots() {
  return linux_store::trusted_server_roots_in(linux_store::kSystemBundle);
}

}  // namespace quorent::platform
