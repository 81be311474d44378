#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <map>

#include "builtin_roots.h"
#include "log/log.h"
#include "platform/cert_store.h"
#include "quorent_http_api/tls_settings.h"

namespace quorent::quorent_http_api {
namespace {

constexpr std::string_view kTarget = "quorent_http_api::config";

RootCertStore parse_builtin_roots() {
  RootCertStore store;
  // Decoded at build time; a test proves every one is an anchor.
  for (std::size_t i = 0; i < detail::kBuiltinRootCount; ++i) (void)store.add_static(detail::kBuiltinRootsDer[i]);
  return store;
}

tl::expected<std::vector<DerCertificate>, IoError> load_native_roots(const NativeRootLoader& load_machine_roots) {
  // The bundle named by the environment replaces the machine's store, as OpenSSL
  // based tools do.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr) {
    return read_pem_certificates(bundle);
  }
  auto machine = load_machine_roots();
  if (!machine) return tl::unexpected(IoError::from_error_code(machine.error()));
  return std::move(*machine);
}

int accept_any_chain(X509_STORE_CTX* context, void*) {
  X509_STORE_CTX_set_error(context, X509_V_OK);
  return 1;
}

// Whether the certificate at `depth` is the anchor that ends the chain: the last
// one, taken from the trusted store rather than sent by the peer, and not the
// server's own certificate (a server certificate that is trusted itself is still
// judged by its dates).
bool is_chain_anchor(X509_STORE_CTX* context, int depth) {
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
  if (chain == nullptr || depth <= 0 || depth != sk_X509_num(chain) - 1 ||
      depth < X509_STORE_CTX_get_num_untrusted(context)) {
    return false;
  }
  X509* certificate = sk_X509_value(chain, depth);
  if (certificate != X509_STORE_CTX_get_current_cert(context)) return false;
  // The store must have handed over this very certificate, not only one of the same name.
  return RootCertStore::is_anchor(context, certificate);
}

// A trust anchor stands for a subject and a public key; its own validity period
// plays no part, so an expired or not yet valid root still ends a chain. Every
// other certificate of the chain is checked as OpenSSL checks it. Called by OpenSSL
// from C: nothing here throws.
int ignore_anchor_validity(int ok, X509_STORE_CTX* context) noexcept {
  if (ok == 1) return ok;
  const int error = X509_STORE_CTX_get_error(context);
  if (error != X509_V_ERR_CERT_HAS_EXPIRED && error != X509_V_ERR_CERT_NOT_YET_VALID) return ok;
  if (!is_chain_anchor(context, X509_STORE_CTX_get_error_depth(context))) return ok;
  // Cleared, or the connection would still report the error as its verify result.
  X509_STORE_CTX_set_error(context, X509_V_OK);
  return 1;
}

}  // namespace

const RootCertStore& builtin_root_store() {
  static const auto* store = new RootCertStore(parse_builtin_roots());
  return *store;
}

RootCertStore build_root_store() { return build_root_store(platform::trusted_server_roots); }

RootCertStore build_root_store(const NativeRootLoader& load_machine_roots) {
  RootCertStore store = builtin_root_store();
  auto native = load_native_roots(load_machine_roots);
  if (!native) {
    log::error(kTarget, "native certificates: failed to load native certificate store: {}", native.error().message);
    return store;
  }
  for (DerCertificate& der : *native) {
    if (auto added = store.add(std::move(der)); !added) {
      log::error(kTarget, "native certificates: failed to add certificate: {}", added.error());
    }
  }
  return store;
}

const RootCertStore& SHARED_ROOT_STORE() {
  static const auto* store = new RootCertStore(build_root_store());
  return *store;
}

TlsSettings default_tls_settings() { return TlsSettings{SHARED_ROOT_STORE(), false}; }

application::RwLock<TlsSettings>& TLS_SETTINGS() {
  static auto* settings = new application::RwLock<TlsSettings>(default_tls_settings());
  return *settings;
}

void store_tls_settings(TlsSettings settings) { *TLS_SETTINGS().write() = std::move(settings); }

TlsSettings tls_config_from_settings(const std::vector<std::string>& values) {
  std::map<std::string, std::string, std::less<>> settings;
  for (const std::string& value : values) {
    const std::size_t equals = value.find('=');
    if (equals == std::string::npos) continue;
    settings.insert_or_assign(value.substr(0, equals), value.substr(equals + 1));
  }
  if (settings.empty()) return default_tls_settings();

  const auto insecure_value = settings.find("insecure");
  const bool insecure = insecure_value != settings.end() && insecure_value->second == "true";

  const auto ca_certs = settings.find("ca_certs");
  if (ca_certs == settings.end()) return TlsSettings{SHARED_ROOT_STORE(), insecure};

  auto certificates = read_pem_certificates(ca_certs->second);
  if (!certificates) {
    const HttpApiError error{HttpApiErrorKind::IOError, certificates.error()};
    log::warn(kTarget, "Failed to read CA certs: {}. Will use system CA certs", error.describe());
    return TlsSettings{SHARED_ROOT_STORE(), insecure};
  }
  // An empty file is honoured (nothing is trusted), but an operator should hear why
  // every connection then fails.
  if (certificates->empty()) {
    log::warn(kTarget, "CA certs file {} holds no certificate: no server certificate will be trusted",
              ca_certs->second);
  }
  TlsSettings result{RootCertStore{}, insecure};
  for (DerCertificate& der : *certificates) {
    if (auto added = result.roots.add(std::move(der)); !added) {
      log::warn(kTarget, "Unable to add certificate to root store: {}", added.error());
    }
  }
  return result;
}

TlsClientConfig client_tls_config() {
  TlsClientConfig config;
  config.roots = TLS_SETTINGS().read()->roots;
  config.insecure = TLS_SETTINGS().read()->insecure;
  return config;
}

void InsecureCertificateVerifier::install(SSL_CTX* context) {
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(context, accept_any_chain, nullptr);
}

tl::expected<TlsContextSetup, std::string> TlsContextSetup::prepare(const TlsClientConfig& config) {
  if (config.insecure) return TlsContextSetup(nullptr, true);
  X509_STORE* store = config.roots.to_x509_store();
  if (store == nullptr) return tl::unexpected(std::string("cannot create a certificate store"));
  return TlsContextSetup(std::shared_ptr<X509_STORE>(store, X509_STORE_free), false);
}

bool TlsContextSetup::apply(SSL_CTX* context) const {
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
    return false;
  }
  if (insecure_) {
    InsecureCertificateVerifier::install(context);
    return true;
  }
  // Replaces whatever the connection loaded by default: these roots and no others.
  SSL_CTX_set1_cert_store(context, store_.get());
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, ignore_anchor_validity);
  return true;
}

}  // namespace quorent::quorent_http_api
