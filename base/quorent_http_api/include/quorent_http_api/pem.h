#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quorent_http_api/error.h"

namespace quorent::quorent_http_api {

using DerCertificate = std::vector<std::uint8_t>;

// Every "CERTIFICATE" section of PEM text, in order. Sections with another label
// (keys, revocation lists, ...) and text outside sections are skipped; a start line
// that does not end in five dashes, a section without its end line or a body that
// is not valid base64 fails the whole text.
tl::expected<std::vector<DerCertificate>, IoError> parse_pem_certificates(std::string_view text);

// Bundles are far smaller; a larger file is refused rather than read.
inline constexpr std::size_t kMaxPemFileBytes = std::size_t{1} << 20;

// The same for a file; failing to open or read it fails too, and so does anything
// but a regular file (a FIFO or device is never waited on or read) and a file of
// more than `max_bytes`.
tl::expected<std::vector<DerCertificate>, IoError> read_pem_certificates(const std::filesystem::path& path,
                                                                         std::size_t max_bytes = kMaxPemFileBytes);

}  // namespace quorent::quorent_http_api
