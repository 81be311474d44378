// What a chain verification costs when several trusted roots share the issuer's name
// and key identifier: N look-alikes (same name, copied key identifier, other keys)
// before the root that signed, against a certificate one of them signed and one that
// none of them signed.
//
//   root_store_bench --benchmark_filter=...
//
// "First": a store fresh from its roots, the first verification of the chain (every
// candidate up to the signer decoded and checked). "Repeat": later verifications in
// one store (the signer kept decoded). "SignedByNone": every verification, each of
// which decodes and checks every candidate and is refused. The counter "decoded" is
// the roots decoded per verification.

#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "https_test_kit/certificates.h"
#include "quorent_http_api/root_store.h"

namespace {

using quorent::https_test_kit::CertificateRequest;
using quorent::https_test_kit::TestCa;
using quorent::https_test_kit::TestCertificate;
using quorent::quorent_http_api::RootCertStore;
using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

struct Crowd {
  TestCa signer{"Crowded CA"};
  std::vector<TestCa> look_alikes;
  // Of the same name and key identifier, in none of the stores.
  TestCa outsider;
  TestCertificate signed_server{signer.server_certificate()};
  TestCertificate unsigned_server{outsider.server_certificate()};

  explicit Crowd(int count) : outsider("Crowded CA", copied()) {
    for (int i = 0; i < count; ++i) look_alikes.emplace_back("Crowded CA", copied());
  }

  CertificateRequest copied() const {
    CertificateRequest request;
    request.subject_key_id = signer.root().subject_key_id();
    return request;
  }

  // The look-alikes first, the signer last: the most candidates before it.
  RootCertStore roots() const {
    RootCertStore store;
    for (const TestCa& each : look_alikes) (void)store.add(each.root().certificate_der());
    (void)store.add(signer.root().certificate_der());
    return store;
  }
};

const Crowd& crowd(int count) {
  static std::vector<std::unique_ptr<Crowd>> made;
  for (const auto& each : made) {
    if (static_cast<int>(each->look_alikes.size()) == count) return *each;
  }
  made.push_back(std::make_unique<Crowd>(count));
  return *made.back();
}

int verify(X509_STORE* store, X509* server) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!context || X509_STORE_CTX_init(context.get(), store, server, nullptr) != 1) return -1;
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
  if (X509_verify_cert(context.get()) == 1) return X509_V_OK;
  return X509_STORE_CTX_get_error(context.get());
}

Store store_of(const RootCertStore& roots) { return Store(roots.to_x509_store(), X509_STORE_free); }

void BM_SignedFirst(benchmark::State& state) {
  const Crowd& c = crowd(static_cast<int>(state.range(0)));
  const RootCertStore roots = c.roots();
  std::size_t decoded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Store store = store_of(roots);
    state.ResumeTiming();
    if (verify(store.get(), c.signed_server.certificate()) != X509_V_OK) state.SkipWithError("not trusted");
    state.PauseTiming();
    decoded += RootCertStore::anchors_decoded(store.get());
    store.reset();
    state.ResumeTiming();
  }
  state.counters["decoded"] = benchmark::Counter(static_cast<double>(decoded), benchmark::Counter::kAvgIterations);
}

void BM_SignedRepeat(benchmark::State& state) {
  const Crowd& c = crowd(static_cast<int>(state.range(0)));
  Store store = store_of(c.roots());
  if (verify(store.get(), c.signed_server.certificate()) != X509_V_OK) state.SkipWithError("not trusted");
  const std::size_t before = RootCertStore::anchors_decoded(store.get());
  for (auto _ : state) {
    if (verify(store.get(), c.signed_server.certificate()) != X509_V_OK) state.SkipWithError("not trusted");
  }
  state.counters["decoded"] =
      benchmark::Counter(static_cast<double>(RootCertStore::anchors_decoded(store.get()) - before),
                         benchmark::Counter::kAvgIterations);
}

void BM_SignedByNone(benchmark::State& state) {
  const Crowd& c = crowd(static_cast<int>(state.range(0)));
  Store store = store_of(c.roots());
  for (auto _ : state) {
    if (verify(store.get(), c.unsigned_server.certificate()) != X509_V_ERR_CERT_SIGNATURE_FAILURE) {
      state.SkipWithError("trusted");
    }
  }
  state.counters["decoded"] = benchmark::Counter(static_cast<double>(RootCertStore::anchors_decoded(store.get())),
                                                 benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_SignedFirst)->Arg(1)->Arg(10)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignedRepeat)->Arg(1)->Arg(10)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignedByNone)->Arg(1)->Arg(10)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
