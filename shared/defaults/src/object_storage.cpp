/*
 * Maps an ObjectStorage and an object name to a file path, reads that file back within a size cap,
 * and replaces it through a temporary file renamed over it. Each path component made from a
 * storage field or object name passes through safe_name, so a name cannot add separators or a
 * leading dot. object_file_path builds on app_directory, which creates the maker and product
 * directories on every lookup, so both read_object_text and store_object_text create them as a
 * side effect. A process-wide hook, set through detail::set_store_faults, runs between writing the
 * temporary file and the rename.
 */
#include "defaults/object_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "json/utf8.h"
#include "log/log.h"
#include "mock_fs/directories.h"
#include "platform/file.h"
#include "platform/file_ops.h"
#include "platform/folders.h"

namespace quorent::defaults {
namespace {

constexpr std::size_t kReadBufferBytes = 8192;

// Reads errno, so it must follow the failing call before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Letters, digits, space, hyphen and underscore always pass; a dot passes except as the first
// byte, so "a.b" stays as it is but ".a" begins with a code point.
bool passes_unchanged(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == ' ' || c == '-' || c == '_') return true;
  return c == '.' && !first;
}

std::uint32_t decode_code_point(std::string_view bytes) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (bytes.size() == 1) return b0;
  // The lead byte keeps 7 - length bits: for "é", bytes 0xC3 0xA9, (0xC3 & 0x1F) = 3 and (3 << 6)
  // | 0x29 = 233, so safe_name writes ",233,".
  std::uint32_t cp = b0 & (0x7F >> bytes.size());
  for (std::size_t i = 1; i < bytes.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  return cp;
}

platform::KnownFolder known_folder(AppDataKind kind) {
  switch (kind) {
    case AppDataKind::RoamingAppData: return platform::KnownFolder::RoamingAppData;
    case AppDataKind::LocalAppData:
    // The shared kinds resolve to the same known folders as their plain counterparts.
    case AppDataKind::LocalAppDataShared: return platform::KnownFolder::LocalAppData;
    case AppDataKind::ProgramData:
    case AppDataKind::ProgramDataShared: return platform::KnownFolder::ProgramData;
  }
  // Reached only with a value outside the enumeration.
  return platform::KnownFolder::RoamingAppData;
}

// Creates `dir` and every missing parent, each readable only by its owner; the
// directories that already exist keep their modes.
std::error_code create_private_directories(const std::filesystem::path& dir) {
  // Creates from the top down by recursing to the parent first; the recursion stops at an empty
  // parent or at the root, whose parent is itself.
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto err = create_private_directories(parent)) return err;
  }
  auto err = platform::create_private_directory(dir);
  // Another process may create the directory between the check and the create, which counts as
  // success; an existing non-directory returns the error.
  if (err == std::errc::file_exists && std::filesystem::is_directory(dir, ec)) return {};
  return err;
}

std::string temp_suffix() {
  // Seeded once per thread; a name clash never overwrites a file, since the file is opened with
  // create_new.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format(".{:016x}.tmp", generator());
}

// With no hook set, a store goes straight from closing the temporary file to the rename.
detail::StoreFaults g_store_faults;

}  // namespace

ObjectStorage default_object_storage() {
  return ObjectStorage{"defaults", ".prefs.json", kProductDir, kMakerDir, AppDataKind::RoamingAppData};
}

ObjectStorage install_time_object_storage() {
  return ObjectStorage{"com.quorent.data", "", kProductDir, kMakerDir, AppDataKind::RoamingAppData};
}

std::string ObjectStoreError::text() const {
  switch (kind) {
    case ObjectStoreErrorKind::NoAppDirectory: return "Failed to get app directory";
    // With a cap of 4u << 20 this reads "object larger than 4194304 bytes".
    case ObjectStoreErrorKind::TooLarge: return fmt::format("object larger than {} bytes", kMaxObjectBytes);
    case ObjectStoreErrorKind::Io: break;
  }
  // The operating system's message, then its numeric code in parentheses.
  return fmt::format("{} (os error {})", io.message(), io.value());
}

// An empty name gives an empty result, and "a/b" gives "a,47,b", so no name can add a path
// separator.
std::string safe_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t at = 0;
  while (at < name.size()) {
    const char c = name[at];
    if (passes_unchanged(c, at == 0)) {
      out.push_back(c);
      ++at;
      continue;
    }
    const std::size_t length = json::utf8_sequence_length(name, at);
    // A byte that starts no well-formed sequence stands for U+FFFD, as a lossy
    // decoding would show it; it never passes through raw.
    const std::uint32_t cp = length == 0 ? 0xFFFD : decode_code_point(name.substr(at, length));
    fmt::format_to(std::back_inserter(out), ",{},", cp);
    // An invalid byte advances by one, so the byte after it is examined on its own.
    at += length == 0 ? 1 : length;
  }
  return out;
}

std::optional<std::filesystem::path> app_directory(const ObjectStorage& storage) {
  // The override bypasses the maker and product directories and safe_name, and creates nothing.
  if (mock_fs::data_location_overridden()) {
    auto data = mock_fs::data_dir();
    if (!data) return std::nullopt;
    return *data;
  }
  if (storage.maker_dir.empty() || storage.product_dir.empty()) return std::nullopt;
  auto base = platform::known_folder_path(known_folder(storage.app_data_kind));
  if (!base) return std::nullopt;
  auto dir = *base / safe_name(storage.maker_dir) / safe_name(storage.product_dir);
  if (create_private_directories(dir)) return std::nullopt;
  return dir;
}

tl::expected<std::filesystem::path, ObjectStoreError> object_file_path(const ObjectStorage& storage,
                                                                       std::string_view name) {
  auto app = app_directory(storage);
  if (!app) return tl::unexpected(ObjectStoreError{ObjectStoreErrorKind::NoAppDirectory, {}});
  std::filesystem::path path = *app;
  // Empty components are skipped, so an empty dir_name puts the object straight in the application
  // directory; with the default storage, name "x" gives <app>/defaults/x.prefs.json.
  for (const std::string& component : {safe_name(storage.dir_name), safe_name(name)}) {
    if (!component.empty()) path /= component;
  }
  // The suffix extends the last component, whatever it is: an empty object name
  // gives "<dir_name><suffix>".
  if (storage.suffix.empty()) return path;
  // A path ending in a separator has no file name, so the suffix becomes its own component.
  if (!path.has_filename()) return path / storage.suffix;
  auto file_name = path.filename().string() + storage.suffix;
  path.replace_filename(file_name);
  return path;
}

namespace detail {

void log_parse_error(const json::JsonReadError& error) {
  log::warn(kObjectStorageLogTarget, "Error parsing json file: {}", error.text());
}

std::optional<std::string> read_object_text(const ObjectStorage& storage, std::string_view name) {
  auto path = object_file_path(storage, name);
  if (!path) {
    // NoAppDirectory is the only error object_file_path returns.
    log::warn(kObjectStorageLogTarget, "had an error deserializing object {}", path.error().text());
    return std::nullopt;
  }
  // Non-blocking so that a FIFO planted at the path cannot hold the reader; only
  // regular files are objects.
  int fd;
  // Retried only when a signal interrupted the open.
  do {
    fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  // Any open failure, a missing file included, yields nothing without a warning.
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

  std::string text;
  std::array<char, kReadBufferBytes> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto error = ObjectStoreError{ObjectStoreErrorKind::Io, last_error()};
      // Read failures are logged through the parse-error line, so they appear after "Error parsing
      // json file: ".
      log_parse_error(json::JsonReadError{error.text(), 0, 0});
      return std::nullopt;
    }
    if (n == 0) break;
    // Checked before appending: a file of exactly kMaxObjectBytes is read, one byte more is
    // refused, and a larger file is not read to its end.
    if (text.size() + static_cast<std::size_t>(n) > kMaxObjectBytes) {
      log_parse_error(json::JsonReadError{ObjectStoreError{ObjectStoreErrorKind::TooLarge, {}}.text(), 0, 0});
      return std::nullopt;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return text;
}

void set_store_faults(const StoreFaults& faults) { g_store_faults = faults; }

}  // namespace detail

tl::expected<void, ObjectStoreError> store_object_text(const ObjectStorage& storage, std::string_view name,
                                                       std::string_view text) {
  auto path = object_file_path(storage, name);
  if (!path) return tl::unexpected(path.error());
  const auto io_error = [](std::error_code ec) { return tl::unexpected(ObjectStoreError{ObjectStoreErrorKind::Io, ec}); };
  // A failure here shows again, with its own error, when the file is created.
  (void)create_private_directories(path->parent_path());

  // The temporary file sits beside the object so that the rename stays on one
  // file system; created exclusively and without following links, so nothing
  // planted at that name is written through.
  auto temp = *path;
  temp += temp_suffix();
  platform::OpenOptions options;
  options.write = true;
  options.create_new = true;
  options.no_follow = true;
  options.mode = 0600;
  auto file = platform::File::open(temp, options);
  if (!file) return io_error(file.error());

  // Steps run in order and stop at the first failure; close runs even after a failed write or
  // sync, its error kept only when nothing failed before.
  std::error_code failure = file->write_all(text);
  if (!failure) failure = file->sync();
  if (auto closed = file->close(); !failure) failure = closed;
  // The hook runs after the close and before the rename, so an error it returns leaves the old
  // object in place and removes the temporary file.
  if (!failure && g_store_faults.after_temp_written != nullptr) failure = g_store_faults.after_temp_written(temp);
  // rename replaces a symbolic link at the object's path rather than its target.
  if (!failure) failure = platform::move_file(temp, *path, platform::MoveMode::Replace);
  if (failure) {
    (void)platform::remove_file(temp);
    return io_error(failure);
  }
  return {};
}

}  // namespace quorent::defaults
