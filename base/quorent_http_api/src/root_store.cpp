#include "quorent_http_api/root_store.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

namespace quorent::quorent_http_api {
namespace {

std::string last_openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

tl::expected<void, std::string> RootCertStore::add(std::span<const std::uint8_t> der) {
  ERR_clear_error();
  const unsigned char* cursor = der.data();
  X509* decoded = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (decoded == nullptr) return tl::unexpected(last_openssl_error("not a DER certificate"));
  std::shared_ptr<X509> certificate(decoded, X509_free);
  if (cursor != der.data() + der.size()) return tl::unexpected(std::string("trailing data after the certificate"));
  if (X509_get0_pubkey(certificate.get()) == nullptr) {
    return tl::unexpected(last_openssl_error("unsupported public key"));
  }
  anchors_.push_back(Anchor{std::move(certificate), std::vector<std::uint8_t>(der.begin(), der.end())});
  return {};
}

bool RootCertStore::contains(std::span<const std::uint8_t> der) const {
  return std::any_of(anchors_.begin(), anchors_.end(), [&](const Anchor& anchor) {
    return std::equal(anchor.der.begin(), anchor.der.end(), der.begin(), der.end());
  });
}

X509_STORE* RootCertStore::to_x509_store() const {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  for (const Anchor& anchor : anchors_) {
    // Adding the same certificate twice (built-in and machine roots overlap) is
    // harmless; OpenSSL keeps one.
    if (X509_STORE_add_cert(store, anchor.certificate.get()) != 1) ERR_clear_error();
  }
  // Every anchor is trusted as such, self-signed or not, so a private authority's
  // intermediate given as a root ends chains as the operator meant.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace quorent::quorent_http_api
