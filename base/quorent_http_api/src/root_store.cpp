#include "quorent_http_api/root_store.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <tuple>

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

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using OwnedX509 = std::unique_ptr<X509, X509Free>;

OwnedX509 decode(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  return OwnedX509(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

using AnchorPtr = std::shared_ptr<const RootCertStore::Anchor>;

// The subject name hash OpenSSL's own directory lookup files certificates under.
// Without a hash (SHA-1 unavailable to this process) every name goes under zero, so
// lookups still find every anchor, only slower.
unsigned long subject_hash_of(const X509_NAME* name) {
  int hashed = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
  return hashed == 1 ? hash : 0;
}

std::uint64_t hash_of(const ASN1_OCTET_STRING& key_id) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(&key_id)),
                                                        static_cast<std::size_t>(ASN1_STRING_length(&key_id))));
}

// The start of the SHA-256 digest of the bytes: equal for equal certificates, and
// not to be made equal for different ones, whoever wrote the bundle.
std::uint64_t digest_of(std::span<const std::uint8_t> der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  std::uint64_t start = 0;
  std::memcpy(&start, digest, sizeof start);
  return start;
}

// Where an anchor sorts among those one OpenSSL store searches: by subject, then
// key identifier (those without one first).
using AnchorKey = std::tuple<unsigned long, bool, std::uint64_t>;
AnchorKey key_of(const RootCertStore::Anchor& anchor) {
  return {anchor.subject_hash, anchor.has_key_id, anchor.key_id};
}

struct ByKey {
  bool operator()(const AnchorPtr& anchor, const AnchorKey& key) const { return key_of(*anchor) < key; }
  bool operator()(const AnchorKey& key, const AnchorPtr& anchor) const { return key < key_of(*anchor); }
};
struct BySubject {
  bool operator()(const AnchorPtr& anchor, unsigned long hash) const { return anchor->subject_hash < hash; }
  bool operator()(unsigned long hash, const AnchorPtr& anchor) const { return hash < anchor->subject_hash; }
};

// The anchors one OpenSSL store searches, distinct and ordered by AnchorKey, with
// those decoded so far. Owned by the store (freed with it); the list never changes
// and the decoded ones are reached under the lock, so verifications of several
// connections share it.
class AnchorIndex {
 public:
  explicit AnchorIndex(std::vector<AnchorPtr> anchors)
      : anchors_(std::move(anchors)), decoded_(std::make_unique<X509*[]>(anchors_.size())) {}
  AnchorIndex(const AnchorIndex&) = delete;
  AnchorIndex& operator=(const AnchorIndex&) = delete;
  ~AnchorIndex() {
    for (std::size_t i = 0; i < anchors_.size(); ++i) X509_free(decoded_[i]);
  }

  // An anchor that issued `certificate`, with a reference for the caller, or
  // nothing. Only anchors of the certificate's issuer name and authority key
  // identifier are candidates, so a bundle crowded with anchors of one name but
  // other key identifiers costs a verification no more than one anchor does.
  X509* issuer_of(X509_STORE_CTX* context, X509* certificate) {
    const unsigned long subject = subject_hash_of(X509_get_issuer_name(certificate));
    const ASN1_OCTET_STRING* key_id = X509_get0_authority_key_id(certificate);
    const auto [first, last] = std::equal_range(anchors_.begin(), anchors_.end(), subject, BySubject{});
    Candidates candidates{{{first, last}, {last, last}}};
    if (key_id != nullptr) {
      // Anchors with that key identifier, then those without one (which may be any key).
      const auto same = std::equal_range(first, last, AnchorKey{subject, true, hash_of(*key_id)}, ByKey{});
      candidates = {{{same.first, same.second},
                     {first, std::lower_bound(first, last, AnchorKey{subject, true, 0}, ByKey{})}}};
    }
    const auto check_issued = X509_STORE_CTX_get_check_issued(context);
    std::lock_guard<std::mutex> lock(mutex_);
    // A self-issued certificate that the store holds is its own issuer, even when
    // another of its name and key comes first (OpenSSL takes any other for a mimic).
    if (X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) == 0) {
      if (const auto position = position_of(certificate)) {
        if (X509* issuer = issuer_at(*position, context, certificate, check_issued)) return issuer;
      }
    }
    return issuer_among(candidates, context, certificate, check_issued);
  }

  bool holds(X509* certificate) {
    const auto [first, last] = same_key(certificate);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto anchor = first; anchor != last; ++anchor) {
      if (decoded_[static_cast<std::size_t>(anchor - anchors_.begin())] == certificate) return true;
    }
    return false;
  }

  std::size_t decodes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return decodes_;
  }

 private:
  using Position = std::vector<AnchorPtr>::const_iterator;

  // The anchors filed under the certificate's own subject and key identifier.
  std::pair<Position, Position> same_key(X509* certificate) const {
    const ASN1_OCTET_STRING* key_id = X509_get0_subject_key_id(certificate);
    const AnchorKey key{subject_hash_of(X509_get_subject_name(certificate)), key_id != nullptr,
                        key_id == nullptr ? 0 : hash_of(*key_id)};
    return std::equal_range(anchors_.begin(), anchors_.end(), key, ByKey{});
  }

  // Where the anchor with the certificate's very bytes is, compared without decoding.
  std::optional<std::size_t> position_of(X509* certificate) const {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) return std::nullopt;
    const std::span<const std::uint8_t> bytes(der, static_cast<std::size_t>(length));
    std::optional<std::size_t> found;
    const auto [first, last] = same_key(certificate);
    for (auto anchor = first; anchor != last && !found; ++anchor) {
      if (std::ranges::equal((*anchor)->der, bytes)) found = static_cast<std::size_t>(anchor - anchors_.begin());
    }
    OPENSSL_free(der);
    return found;
  }

  // The anchor at `position` when OpenSSL's check takes it for an issuer of
  // `certificate`, with a reference for the caller; it stays decoded. One that is not
  // is freed at once, so anchors that only share a name never pile up.
  X509* issuer_at(std::size_t position, X509_STORE_CTX* context, X509* certificate,
                  X509_STORE_CTX_check_issued_fn check_issued) {
    X509* kept = decoded_[position];
    OwnedX509 fresh;
    if (kept == nullptr) {
      fresh = decode_at(position);
      if (!fresh) return nullptr;
    }
    X509* anchor = kept != nullptr ? kept : fresh.get();
    if (check_issued(context, certificate, anchor) != 1) return nullptr;
    return hand_out(position, std::move(fresh));
  }

  // Candidates in the order they are preferred: two runs of the anchor list.
  using Candidates = std::array<std::pair<Position, Position>, 2>;

  // Calls `visit(position)` for each candidate in order until it returns true.
  template <typename Visit>
  void for_each(const Candidates& candidates, Visit visit) const {
    for (const auto& [from, to] : candidates) {
      for (auto anchor = from; anchor != to; ++anchor) {
        if (visit(static_cast<std::size_t>(anchor - anchors_.begin()))) return;
      }
    }
  }

  // Among the candidates that OpenSSL's check takes for issuers of `certificate`,
  // the first whose key verifies its signature, so that an anchor of the same name
  // and key identifier but another key (a look-alike, or an authority re-keyed
  // without key identifiers) does not hide the one that signed. When none did, the
  // first of them, whose signature the verification then refuses. A single candidate
  // is taken without a signature check of its own (the verification makes it), as
  // is the case for most names. Anchors kept from earlier verifications are tried
  // first, so one that finds its signer among them decodes nothing; the others are
  // decoded in order and freed unless handed out.
  X509* issuer_among(const Candidates& candidates, X509_STORE_CTX* context, X509* certificate,
                     X509_STORE_CTX_check_issued_fn check_issued) {
    std::size_t count = 0;
    for (const auto& [from, to] : candidates) count += static_cast<std::size_t>(to - from);
    const bool choose = count > 1;
    auto signed_by = [&](X509* anchor) {
      EVP_PKEY* key = X509_get0_pubkey(anchor);
      return key != nullptr && X509_verify(certificate, key) == 1;
    };
    // The first issuer in order, kept or decoded here, for when none signed.
    std::size_t order = 0;
    std::optional<std::pair<std::size_t, std::size_t>> first_kept;  // order, position
    std::optional<std::pair<std::size_t, std::size_t>> first_fresh;
    OwnedX509 fresh_fallback;
    X509* found = nullptr;
    for_each(candidates, [&](std::size_t position) {
      X509* kept = decoded_[position];
      const std::size_t rank = order++;
      if (kept == nullptr || check_issued(context, certificate, kept) != 1) return false;
      if (!first_kept) first_kept.emplace(rank, position);
      if (choose && !signed_by(kept)) return false;
      found = hand_out(position, nullptr);
      return true;
    });
    if (found != nullptr) return found;
    order = 0;
    for_each(candidates, [&](std::size_t position) {
      const std::size_t rank = order++;
      if (decoded_[position] != nullptr) return false;
      OwnedX509 fresh = decode_at(position);
      if (!fresh || check_issued(context, certificate, fresh.get()) != 1) return false;
      if (choose && !signed_by(fresh.get())) {
        if (!first_fresh) {
          first_fresh.emplace(rank, position);
          fresh_fallback = std::move(fresh);
        }
        return false;
      }
      found = hand_out(position, std::move(fresh));
      return true;
    });
    if (found != nullptr) return found;
    if (first_fresh && (!first_kept || first_fresh->first < first_kept->first)) {
      return hand_out(first_fresh->second, std::move(fresh_fallback));
    }
    if (first_kept) return hand_out(first_kept->second, nullptr);
    return nullptr;
  }

  OwnedX509 decode_at(std::size_t position) {
    ++decodes_;
    return decode(anchors_[position]->der);
  }

  // The anchor at `position` with a reference for the caller, keeping `fresh` as its
  // decoded form when it was decoded just now.
  X509* hand_out(std::size_t position, OwnedX509 fresh) {
    X509* anchor = fresh ? fresh.get() : decoded_[position];
    if (X509_up_ref(anchor) != 1) return nullptr;
    if (fresh) decoded_[position] = fresh.release();
    return anchor;
  }

  const std::vector<AnchorPtr> anchors_;
  std::mutex mutex_;
  std::unique_ptr<X509*[]> decoded_;
  std::size_t decodes_ = 0;
};

// Called by OpenSSL for each store it frees, whether it has an index or not.
void free_index(void*, void* index, CRYPTO_EX_DATA*, int, long, void*) noexcept {
  delete static_cast<AnchorIndex*>(index);
}

// The store's slot for its AnchorIndex; -1 when OpenSSL has none to give.
int index_slot() {
  static const int slot = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, free_index);
  return slot;
}

AnchorIndex* index_of(X509_STORE* store) {
  if (store == nullptr || index_slot() < 0) return nullptr;
  return static_cast<AnchorIndex*>(X509_STORE_get_ex_data(store, index_slot()));
}

// The store's search for the issuer of a certificate in a chain. Called by OpenSSL
// from C: nothing here throws (but for the lock, which does not fail in practice).
int get_issuer(X509** issuer, X509_STORE_CTX* context, X509* certificate) noexcept {
  *issuer = nullptr;
  AnchorIndex* index = index_of(X509_STORE_CTX_get0_store(context));
  if (index == nullptr) return 0;
  // Errors of the search are not the verification's.
  ERR_set_mark();
  *issuer = index->issuer_of(context, certificate);
  ERR_pop_to_mark();
  return *issuer != nullptr ? 1 : 0;
}

// OpenSSL's last resort for a chain that reached no anchor: trust its first
// certificate when the store holds that very certificate. An anchor only ends a
// chain as the issuer of a certificate in it, so nothing is found here; a
// self-signed certificate in the store was already found as its own issuer.
STACK_OF(X509)* no_certificates(X509_STORE_CTX*, const X509_NAME*) noexcept { return sk_X509_new_null(); }

}  // namespace

tl::expected<void, std::string> RootCertStore::add(std::span<const std::uint8_t> der) {
  return add(der, Keep::Copy, nullptr);
}

tl::expected<void, std::string> RootCertStore::add_static(std::span<const std::uint8_t> der) {
  return add(der, Keep::Static, nullptr);
}

tl::expected<void, std::string> RootCertStore::add(std::vector<std::uint8_t>&& der) {
  return add(der, Keep::Take, &der);
}

tl::expected<void, std::string> RootCertStore::add(std::span<const std::uint8_t> der, Keep keep,
                                                   std::vector<std::uint8_t>* taken) {
  ERR_clear_error();
  const unsigned char* cursor = der.data();
  const OwnedX509 certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!certificate) return tl::unexpected(last_openssl_error("not a DER certificate"));
  if (cursor != der.data() + der.size()) return tl::unexpected(std::string("trailing data after the certificate"));
  if (X509_get0_pubkey(certificate.get()) == nullptr) {
    return tl::unexpected(last_openssl_error("unsupported public key"));
  }
  const std::uint64_t digest = digest_of(der);
  // Built-in and machine roots overlap: the second copy shares the first's bytes.
  if (AnchorPtr same = find(der, digest)) {
    ERR_clear_error();
    anchors_.push_back(std::move(same));
    return {};
  }
  auto anchor = std::make_shared<Anchor>();
  anchor->subject_hash = subject_hash_of(X509_get_subject_name(certificate.get()));
  if (const ASN1_OCTET_STRING* key_id = X509_get0_subject_key_id(certificate.get())) {
    anchor->has_key_id = true;
    anchor->key_id = hash_of(*key_id);
  }
  ERR_clear_error();
  if (keep == Keep::Copy) anchor->owned.assign(der.begin(), der.end());
  if (keep == Keep::Take) anchor->owned = std::move(*taken);
  anchor->der = keep == Keep::Static ? der : std::span<const std::uint8_t>(anchor->owned);
  by_digest_.emplace(digest, anchors_.size());
  anchors_.push_back(std::move(anchor));
  return {};
}

std::shared_ptr<const RootCertStore::Anchor> RootCertStore::find(std::span<const std::uint8_t> der,
                                                                 std::uint64_t digest) const {
  const auto [first, last] = by_digest_.equal_range(digest);
  for (auto entry = first; entry != last; ++entry) {
    if (std::ranges::equal(anchors_[entry->second]->der, der)) return anchors_[entry->second];
  }
  return nullptr;
}

bool RootCertStore::contains(std::span<const std::uint8_t> der) const { return find(der, digest_of(der)) != nullptr; }

X509_STORE* RootCertStore::to_x509_store() const {
  if (index_slot() < 0) return nullptr;
  std::unique_ptr<AnchorIndex> index;
  try {
    // Each distinct anchor where it was first added, so that among anchors of one
    // key the earlier is tried first.
    std::vector<std::size_t> firsts;
    firsts.reserve(by_digest_.size());
    for (const auto& entry : by_digest_) firsts.push_back(entry.second);
    std::sort(firsts.begin(), firsts.end());
    std::vector<AnchorPtr> distinct;
    distinct.reserve(firsts.size());
    for (std::size_t position : firsts) distinct.push_back(anchors_[position]);
    std::stable_sort(distinct.begin(), distinct.end(),
                     [](const AnchorPtr& a, const AnchorPtr& b) { return key_of(*a) < key_of(*b); });
    index = std::make_unique<AnchorIndex>(std::move(distinct));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }

  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  if (X509_STORE_set_ex_data(store, index_slot(), index.get()) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  index.release();  // the store's now: freed with it
  X509_STORE_set_get_issuer(store, get_issuer);
  X509_STORE_set_lookup_certs(store, no_certificates);
  // A chain ends at the first anchor that issued one of its certificates, self-signed
  // or not, so a private authority's intermediate given as a root ends chains as the
  // operator meant.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

bool RootCertStore::is_anchor(X509_STORE_CTX* context, X509* certificate) {
  AnchorIndex* index = index_of(X509_STORE_CTX_get0_store(context));
  return index != nullptr && certificate != nullptr && index->holds(certificate);
}

std::size_t RootCertStore::anchors_decoded(X509_STORE* store) {
  AnchorIndex* index = index_of(store);
  return index == nullptr ? 0 : index->decodes();
}

}  // namespace quorent::quorent_http_api
