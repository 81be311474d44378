#pragma once

#include <array>
#include <cstdint>

namespace quorent::http_requests {

// One public root certificate (DER) that the shared client trusts on top of the TLS
// settings, so that the analytics endpoint stays reachable when the command line
// has replaced the roots with a private authority's.
extern const std::array<std::uint8_t, 837> EXTRA_ROOT_CERTIFICATE;

}  // namespace quorent::http_requests
