#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "application/sync.h"
#include "quorent_http_api/pem.h"
#include "quorent_http_api/root_store.h"

namespace quorent::quorent_http_api {

struct TlsSettings {
  RootCertStore roots;
  // When true, server certificates are not verified at all.
  bool insecure = false;
};

// Parses `--tls_config` values ("insecure=true", "ca_certs=<PEM file>", split at the
// first "="; the last value of a key wins). Never fails: problems are logged and the
// default roots are kept.
TlsSettings tls_config_from_settings(const std::vector<std::string>& values);

// Where the machine's trusted roots come from; replaceable in tests.
using NativeRootLoader =
    std::function<tl::expected<std::vector<DerCertificate>, std::error_code>()>;

// The built-in public roots followed by the native roots ("SSL_CERT_FILE" when set,
// else the machine's store). Failures are logged; the built-in roots always stay.
RootCertStore build_root_store();
RootCertStore build_root_store(const NativeRootLoader& load_machine_roots);

// The built-in public roots alone.
const RootCertStore& builtin_root_store();

// Built once, on first use, by build_root_store().
const RootCertStore& SHARED_ROOT_STORE();

// A copy of SHARED_ROOT_STORE() with certificate checks on.
TlsSettings default_tls_settings();

// The process-wide settings; created on first use with default_tls_settings().
application::RwLock<TlsSettings>& TLS_SETTINGS();

// Replaces the process-wide settings (once, from the command line, before any
// client is built).
void store_tls_settings(TlsSettings settings);

// The complete TLS set-up of one HTTPS client: a snapshot of TLS_SETTINGS. Later
// changes of the settings do not reach it.
struct TlsClientConfig {
  RootCertStore roots;
  bool insecure = false;
};

TlsClientConfig client_tls_config();

// Accepts every server certificate chain without looking at it. The handshake
// signatures are still checked by OpenSSL, so the peer must hold the private key
// of the certificate it presents.
struct InsecureCertificateVerifier {
  static constexpr std::string_view kName = "InsecureCertificateVerifier";
  // Installs the verifier as the context's certificate-chain check.
  static void install(SSL_CTX* context);
};

// A TlsClientConfig made ready for OpenSSL once per client, then applied to every
// context the client's connections create. Limits the protocol to TLS 1.2 and 1.3
// and installs the roots (or the insecure verifier). The server name is checked by
// the connection, which knows it.
class TlsContextSetup {
 public:
  static tl::expected<TlsContextSetup, std::string> prepare(const TlsClientConfig& config);

  bool insecure() const { return insecure_; }
  // False when OpenSSL refuses part of the set-up.
  bool apply(SSL_CTX* context) const;

 private:
  TlsContextSetup(std::shared_ptr<X509_STORE> store, bool insecure)
      : store_(std::move(store)), insecure_(insecure) {}
  std::shared_ptr<X509_STORE> store_;
  bool insecure_ = false;
};

}  // namespace quorent::quorent_http_api
