// Feeds arbitrary text to the PEM reader that `--tls_config ca_certs=` and
// "SSL_CERT_FILE" reach, and checks that every certificate it returns survives being
// written back as PEM (standard base64, 64-character lines) and read again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "quorent_http_api/pem.h"

using quorent::quorent_http_api::DerCertificate;
using quorent::quorent_http_api::parse_pem_certificates;

namespace {

std::string to_pem(const std::vector<DerCertificate>& certificates) {
  std::string text = "leading text is skipped\n";
  for (const auto& der : certificates) {
    std::string encoded(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), der.data(),
                                       static_cast<int>(der.size()));
    encoded.resize(static_cast<std::size_t>(length));
    text += "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < encoded.size(); i += 64) text += encoded.substr(i, 64) + "\n";
    text += "-----END CERTIFICATE-----\r\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto certificates = parse_pem_certificates(text);
  if (!certificates) {
    if (certificates.error().message.empty()) __builtin_trap();
    return 0;
  }
  auto again = parse_pem_certificates(to_pem(*certificates));
  if (!again || *again != *certificates) __builtin_trap();
  return 0;
}
