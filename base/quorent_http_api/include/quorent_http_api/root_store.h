#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quorent::quorent_http_api {

// A list of trust anchors. Anchors are decoded once and shared between copies, so
// copying a store (as every settings value does) costs one pointer per anchor.
class RootCertStore {
 public:
  // Adds the DER certificate as an anchor; the error says why it was refused.
  tl::expected<void, std::string> add(std::span<const std::uint8_t> der);

  std::size_t size() const { return anchors_.size(); }
  bool empty() const { return anchors_.empty(); }
  bool contains(std::span<const std::uint8_t> der) const;

  // A new OpenSSL store trusting exactly these anchors (caller owns it), or
  // nothing when OpenSSL cannot make one.
  X509_STORE* to_x509_store() const;

 private:
  struct Anchor {
    std::shared_ptr<X509> certificate;
    std::vector<std::uint8_t> der;
  };
  std::vector<Anchor> anchors_;
};

}  // namespace quorent::quorent_http_api
