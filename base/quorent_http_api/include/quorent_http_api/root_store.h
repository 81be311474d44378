#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

namespace quorent::quorent_http_api {

// A list of trust anchors, kept in DER form: an anchor is decoded only when a chain
// being verified names its subject. Anchors are shared between copies (as every
// settings value copies the store), and an anchor added twice is kept once.
class RootCertStore {
 public:
  // Adds the DER certificate as an anchor; the error says why it was refused.
  tl::expected<void, std::string> add(std::span<const std::uint8_t> der);
  // The same for bytes that live as long as the program (its read-only data),
  // which the store then refers to rather than copies.
  tl::expected<void, std::string> add_static(std::span<const std::uint8_t> der);
  // The same, taking the bytes over rather than copying them (a bundle of thousands
  // of certificates is then never held twice).
  tl::expected<void, std::string> add(std::vector<std::uint8_t>&& der);

  std::size_t size() const { return anchors_.size(); }
  bool empty() const { return anchors_.empty(); }
  bool contains(std::span<const std::uint8_t> der) const;

  // A new OpenSSL store trusting exactly these anchors (caller owns it), or
  // nothing when OpenSSL cannot make one. It finds anchors by subject as chains
  // need them and keeps those it decoded for its own life.
  X509_STORE* to_x509_store() const;

  struct Anchor {
    // The copy the anchor owns, or nothing for bytes of static storage.
    std::vector<std::uint8_t> owned;
    std::span<const std::uint8_t> der;
    // X509_NAME_hash_ex of the subject: what a chain's issuer name is looked up by.
    unsigned long subject_hash = 0;
  };

 private:
  enum class Keep { Static, Copy, Take };
  tl::expected<void, std::string> add(std::span<const std::uint8_t> der, Keep keep, std::vector<std::uint8_t>* taken);
  std::shared_ptr<const Anchor> find(std::span<const std::uint8_t> der, unsigned long subject_hash) const;

  std::vector<std::shared_ptr<const Anchor>> anchors_;
  // Subject hash -> position in anchors_ of each distinct anchor, so that adding the
  // thousands of a large bundle does not compare each with all before it.
  std::unordered_multimap<unsigned long, std::size_t> by_hash_;
};

}  // namespace quorent::quorent_http_api
