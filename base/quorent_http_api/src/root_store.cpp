#include "quorent_http_api/root_store.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <new>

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

struct ByHash {
  bool operator()(const AnchorPtr& anchor, unsigned long hash) const { return anchor->subject_hash < hash; }
  bool operator()(unsigned long hash, const AnchorPtr& anchor) const { return hash < anchor->subject_hash; }
};

// The anchors one OpenSSL store searches, distinct and ordered by subject hash.
// Owned by the store's lookup and never changed, so concurrent verifications read
// it without a lock.
struct SubjectIndex {
  std::vector<AnchorPtr> anchors;
};

// Decodes the anchors whose subject is `name` and adds them all to the lookup's
// store, as OpenSSL's own directory lookup does: a chain's issuer is then picked
// among every anchor of that name, and later chains find them in the store. The
// object handed back is the store's own copy; the caller takes its reference.
// Called by OpenSSL from C: nothing here throws.
int find_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                    X509_OBJECT* result) noexcept {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  const auto* index = static_cast<const SubjectIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (index == nullptr || store == nullptr) return 0;
  // Errors of the search are not the verification's.
  ERR_set_mark();
  bool added = false;
  const auto [first, last] =
      std::equal_range(index->anchors.begin(), index->anchors.end(), subject_hash_of(name), ByHash{});
  for (auto anchor = first; anchor != last; ++anchor) {
    const OwnedX509 certificate = decode((*anchor)->der);
    if (certificate && X509_NAME_cmp(X509_get_subject_name(certificate.get()), name) == 0 &&
        X509_STORE_add_cert(store, certificate.get()) == 1) {
      added = true;
    }
  }
  int found = 0;
  if (added && X509_STORE_lock(store) == 1) {
    X509_OBJECT* kept = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* certificate = kept == nullptr ? nullptr : X509_OBJECT_get0_X509(kept);
    // set1 takes a reference that the caller takes again; the store's own keeps the
    // certificate alive, so this one is given back at once.
    if (certificate != nullptr && X509_OBJECT_set1_X509(result, certificate) == 1) {
      X509_free(certificate);
      found = 1;
    }
    X509_STORE_unlock(store);
  }
  ERR_pop_to_mark();
  return found;
}

void free_index(X509_LOOKUP* lookup) noexcept {
  delete static_cast<SubjectIndex*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

// One method for every store of the process, made on first use and never freed.
X509_LOOKUP_METHOD* anchor_lookup_method() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("quorent trust anchors");
    if (made == nullptr) return made;
    if (X509_LOOKUP_meth_set_get_by_subject(made, find_by_subject) != 1 ||
        X509_LOOKUP_meth_set_free(made, free_index) != 1) {
      X509_LOOKUP_meth_free(made);
      return static_cast<X509_LOOKUP_METHOD*>(nullptr);
    }
    return made;
  }();
  return method;
}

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
  const unsigned long subject_hash = subject_hash_of(X509_get_subject_name(certificate.get()));
  ERR_clear_error();
  // Built-in and machine roots overlap: the second copy shares the first's bytes.
  if (AnchorPtr same = find(der, subject_hash)) {
    anchors_.push_back(std::move(same));
    return {};
  }
  auto anchor = std::make_shared<Anchor>();
  if (keep == Keep::Copy) anchor->owned.assign(der.begin(), der.end());
  if (keep == Keep::Take) anchor->owned = std::move(*taken);
  anchor->der = keep == Keep::Static ? der : std::span<const std::uint8_t>(anchor->owned);
  anchor->subject_hash = subject_hash;
  by_hash_.emplace(subject_hash, anchors_.size());
  anchors_.push_back(std::move(anchor));
  return {};
}

std::shared_ptr<const RootCertStore::Anchor> RootCertStore::find(std::span<const std::uint8_t> der,
                                                                 unsigned long subject_hash) const {
  const auto [first, last] = by_hash_.equal_range(subject_hash);
  for (auto entry = first; entry != last; ++entry) {
    if (std::ranges::equal(anchors_[entry->second]->der, der)) return anchors_[entry->second];
  }
  return nullptr;
}

bool RootCertStore::contains(std::span<const std::uint8_t> der) const {
  return std::any_of(anchors_.begin(), anchors_.end(),
                     [&](const AnchorPtr& anchor) { return std::ranges::equal(anchor->der, der); });
}

X509_STORE* RootCertStore::to_x509_store() const {
  X509_LOOKUP_METHOD* method = anchor_lookup_method();
  if (method == nullptr) return nullptr;
  std::unique_ptr<SubjectIndex> index;
  try {
    index = std::make_unique<SubjectIndex>();
    index->anchors = anchors_;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::sort(index->anchors.begin(), index->anchors.end());
  index->anchors.erase(std::unique(index->anchors.begin(), index->anchors.end()), index->anchors.end());
  std::stable_sort(index->anchors.begin(), index->anchors.end(),
                   [](const AnchorPtr& a, const AnchorPtr& b) { return a->subject_hash < b->subject_hash; });

  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, index.get()) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  index.release();  // the lookup's now: freed with the store
  // Every anchor is trusted as such, self-signed or not, so a private authority's
  // intermediate given as a root ends chains as the operator meant.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace quorent::quorent_http_api
