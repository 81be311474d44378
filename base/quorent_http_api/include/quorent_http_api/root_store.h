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
// being verified needs an issuer of its subject and key identifier. Anchors are
// shared between copies (as every settings value copies the store), and an anchor
// added twice is kept once.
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
  // nothing when OpenSSL cannot make one. An anchor ends a chain only as the issuer
  // of a certificate in it (a self-signed certificate issues itself): a server
  // certificate is never trusted merely for being in the store. The store decodes
  // an anchor when a chain needs an issuer of its subject and key identifier, and
  // keeps those that were found to be issuers for its own life. Of several anchors
  // that could be the issuer (one name and key identifier, or none), the one whose
  // key signed the certificate is taken, whatever their order.
  X509_STORE* to_x509_store() const;

  // Whether `certificate` is one of the anchors the store of `context` (made by
  // to_x509_store) handed to this verification: that very object, not one of the
  // same name.
  static bool is_anchor(X509_STORE_CTX* context, X509* certificate);
  // How many times the verifications of `store` (made by to_x509_store) decoded an
  // anchor.
  static std::size_t anchors_decoded(X509_STORE* store);

  struct Anchor {
    // The copy the anchor owns, or nothing for bytes of static storage.
    std::vector<std::uint8_t> owned;
    std::span<const std::uint8_t> der;
    // X509_NAME_hash_ex of the subject: what a chain's issuer name is looked up by.
    unsigned long subject_hash = 0;
    // A hash of the subject key identifier, when the certificate has one: what a
    // chain's authority key identifier narrows the anchors of a subject to.
    bool has_key_id = false;
    std::uint64_t key_id = 0;
  };

 private:
  enum class Keep { Static, Copy, Take };
  tl::expected<void, std::string> add(std::span<const std::uint8_t> der, Keep keep, std::vector<std::uint8_t>* taken);
  std::shared_ptr<const Anchor> find(std::span<const std::uint8_t> der, std::uint64_t digest) const;

  std::vector<std::shared_ptr<const Anchor>> anchors_;
  // Digest of the DER -> position in anchors_ of each distinct anchor, so that
  // adding the thousands of a large bundle compares each with its equal at most,
  // whatever their subjects.
  std::unordered_multimap<std::uint64_t, std::size_t> by_digest_;
};

}  // namespace quorent::quorent_http_api
