/*
 * Reads PEM text line by line, keeping the label of the open section and its end marker, and
 * gathers the section's body until that end line. The body is then decoded as strict base64, and
 * only "CERTIFICATE" sections are kept. read_pem_certificates opens the file without blocking,
 * refuses anything but a regular file, reads at most the limit and hands the bytes to the parser.
 */
#include "quorent_http_api/pem.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "builtin_roots.h"
#include "platform/file.h"

namespace quorent::quorent_http_api {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

std::string_view trim_line_end(std::string_view line) {
  // Tabs are not trimmed, so a tab before the line end reaches the body and fails decoding.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  return line;
}

// Strict standard base64: padded to a multiple of four, padding only at the end,
// and no stray bits in the last symbol.
std::optional<DerCertificate> decode_base64(std::string_view text) {
  // An empty body passes and decodes to no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A trailing "==" gives two padding symbols and a single "=" gives one. In "a===" the second
  // symbol is "=", which base64_symbol rejects.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  DerCertificate out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int value = 0;
      // Padding is allowed only in the last group's final positions. An "=" anywhere else reaches
      // base64_symbol and fails.
      if (last && j >= 4 - padding) {
        if (c != '=') return std::nullopt;
      } else {
        value = detail::base64_symbol(c);
        if (value < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    const std::size_t bytes = last ? 3 - padding : 3;
    // The padding symbols add zero bits, and the mask also covers the unused low bits of the last
    // real symbol. For "TWE=" the low 8 bits of the group are 0, so it decodes to the bytes 77 and
    // 97.
    if (last && padding > 0 && (group & ((1u << (8 * padding)) - 1)) != 0) return std::nullopt;
    // The cast keeps the low 8 bits of each shift, taking the bytes from the top of the 24-bit
    // group down.
    for (std::size_t b = 0; b < bytes; ++b) out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * b)));
  }
  return out;
}

}  // namespace

tl::expected<std::vector<DerCertificate>, IoError> parse_pem_certificates(std::string_view text) {
  std::vector<DerCertificate> certificates;
  std::optional<std::string> label;
  std::string end_marker;
  std::string body;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    // The slice keeps its newline, so that removing it advances past the line. The last line may
    // have none.
    const std::string_view raw = text.substr(0, newline == std::string_view::npos ? text.size() : newline + 1);
    text.remove_prefix(raw.size());
    const std::string_view line = trim_line_end(raw);

    // A start line inside an open section restarts it, and the body gathered so far is dropped.
    if (line.starts_with(kBegin)) {
      std::size_t dashes = 0;
      while (dashes < line.size() && line[line.size() - 1 - dashes] == '-') ++dashes;
      // Exactly five trailing dashes are accepted. "-----BEGIN CERTIFICATE------" counts six and
      // fails.
      if (dashes != kDashes.size() || line.size() < kBegin.size() + dashes) {
        return tl::unexpected(IoError::invalid_data(fmt::format("illegal section start: {:?}", std::string(raw))));
      }
      label = std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - dashes));
      end_marker = fmt::format("-----END {}-----", *label);
      body.clear();
      continue;
    }
    if (!label) continue;
    // Only the start of the line is compared, so text after the end marker is ignored.
    if (line.starts_with(end_marker)) {
      auto der = decode_base64(body);
      if (!der) {
        return tl::unexpected(IoError::invalid_data(fmt::format("invalid base64 in {:?} section", *label)));
      }
      // Sections with other labels are still decoded, so bad base64 in a key section fails the
      // whole text.
      if (*label == "CERTIFICATE") certificates.push_back(std::move(*der));
      label.reset();
      body.clear();
      continue;
    }
    // Line ends are trimmed but leading or inner spaces stay, and decoding then fails.
    body.append(line);
  }
  // A section still open at the end of the text fails.
  if (label) {
    return tl::unexpected(IoError::invalid_data(fmt::format("section end {:?} missing", end_marker)));
  }
  return certificates;
}

tl::expected<std::vector<DerCertificate>, IoError> read_pem_certificates(const std::filesystem::path& path,
                                                                         std::size_t max_bytes) {
  // Opened read-only; other processes may still write, rename or delete the file.
  // Non-blocking, so a FIFO without a writer cannot hold the start-up.
  auto file = platform::File::open(path, {.read = true, .non_blocking = true});
  if (!file) return tl::unexpected(IoError::from_error_code(file.error()));
  // A device or a FIFO could feed bytes for ever.
  if (!file->is_regular()) {
    // The path is checked after opening, on the opened file itself.
    return tl::unexpected(IoError::invalid_data(fmt::format("{:?} is not a regular file", path.string())));
  }
  auto bytes = file->read_to_end(max_bytes);
  if (!bytes) {
    // A file over the limit is reported as InvalidData naming the limit. Other read failures keep
    // their error kind.
    if (bytes.error() == std::errc::file_too_large) {
      return tl::unexpected(IoError::invalid_data(fmt::format("the file is larger than {} bytes", max_bytes)));
    }
    return tl::unexpected(IoError::from_error_code(bytes.error()));
  }
  return parse_pem_certificates(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace quorent::quorent_http_api
