#pragma once

#include <filesystem>

#include "platform/cert_store.h"

namespace quorent::platform::linux_store {

// Debian's merged bundle of the roots that ca-certificates trusts.
inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

tl::expected<std::vector<DerCertificate>, std::error_code> trusted_server_roots_in(
    const std::filesystem::path& bundle);

}  // namespace quorent::platform::linux_store
