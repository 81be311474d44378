#pragma once

// The configuration file "quorent_config.json" and the record in it: where it
// lives, reading it, writing a record back, the default record of a new
// installation and the configuration id.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "global_config/global_config.h"
#include "global_config/state.h"
#include "mock_fs/file_system.h"

namespace quorent::global_config {

// A configuration file is a few kilobytes; anything far larger is refused
// before it is loaded into memory, and never written.
inline constexpr std::size_t kMaxConfigFileBytes = mock_fs::kMaxReadFileBytes;

tl::expected<std::filesystem::path, GlobalConfigError> config_file_path(const mock_fs::FileSystem& fs);

// The file's whole text, from one open: only a regular file within the size
// limit is read (a FIFO or a device never blocks the read, a file growing past
// the limit is refused); a missing file keeps the operating system's not-found
// error.
tl::expected<std::string, GlobalConfigError> read_config_text(const mock_fs::FileSystem& fs);
// The same, with the stamp of the very file read, for telling later whether the file
// at the path is still that one.
tl::expected<mock_fs::StampedText, GlobalConfigError> read_config_text_stamped(const mock_fs::FileSystem& fs);

// What a read of the file yields: the record (with the members it does not
// know, at every level) and the text it was read from.
struct ConfigDocument {
  GlobalConfig config;
  std::string text;
};

// The text parsed as one JSON value, then turned into the record.
tl::expected<ConfigDocument, GlobalConfigError> read_config_document(const mock_fs::FileSystem& fs);
// The same for a text already read.
tl::expected<ConfigDocument, GlobalConfigError> config_document_from_text(std::string text);
// The record alone, as the document would hold it; nothing of the text is kept.
tl::expected<GlobalConfig, GlobalConfigError> config_from_text(std::string_view text);
tl::expected<GlobalConfig, GlobalConfigError> read_config(const mock_fs::FileSystem& fs);

// The file text of a record: the pretty form, with the unknown members where
// they stood. A text longer than the read limit is refused (Fs with
// file_too_large): a file the load would refuse is never produced.
tl::expected<std::string, GlobalConfigError> config_file_text(const GlobalConfig& config);

// Replaces the file atomically with the state's record; refused with
// CouldNotWriteConfig while the state is in fault.
tl::expected<void, GlobalConfigError> write_config(const GlobalConfigState& state);

// The record of a new installation, created now, with the git identity probed.
GlobalConfig default_global_config();

// Nanoseconds since 1970-01-01T00:00:00Z in signed 64-bit arithmetic that wraps
// outside its range, in decimal.
std::string config_id_of(const DateTime& time);
std::string config_id(const GlobalConfig& config);

}  // namespace quorent::global_config
