#pragma once

#include <cstdint>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace quorent::platform {

using DerCertificate = std::vector<std::uint8_t>;

// The machine's trusted root certificates that may vouch for TLS servers: those
// without an extended-key-usage restriction or whose restriction includes server
// authentication, and that are valid now. DER, in store order. A certificate the
// store holds but that cannot be decoded is passed on as it is, so that the caller
// can report its refusal.
tl::expected<std::vector<DerCertificate>, std::error_code> trusted_server_roots();

}  // namespace quorent::platform
