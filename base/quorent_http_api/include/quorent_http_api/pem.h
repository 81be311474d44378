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

// A file larger than this is refused rather than read. Public root bundles hold a
// few hundred KiB, but private bundles gather every authority of an organisation:
// 10,000 certificates make about 5 MiB. 32 MiB leaves room for six times that while
// keeping what a hostile file can make the process hold at start-up bounded (the
// text, then about three quarters of it again as DER; see the README's figures).
inline constexpr std::size_t kMaxPemFileBytes = std::size_t{32} << 20;

// The same for a file; failing to open or read it fails too, and so does anything
// but a regular file (a FIFO or device is never waited on or read) and a file of
// more than `max_bytes`.
tl::expected<std::vector<DerCertificate>, IoError> read_pem_certificates(const std::filesystem::path& path,
                                                                         std::size_t max_bytes = kMaxPemFileBytes);

}  // namespace quorent::quorent_http_api
