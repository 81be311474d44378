#include "rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quorent::process_setup {
namespace {

// The number of "<base>_r<digits>.<suffix>", or nothing for any other name.
std::optional<unsigned> rotated_number(const LogFileNames& names, const std::string& file_name) {
  const std::string prefix = names.base + "_r";
  const std::string suffix = "." + names.suffix;
  if (file_name.size() <= prefix.size() + suffix.size()) return std::nullopt;
  if (file_name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
  const std::string digits = file_name.substr(prefix.size(), file_name.size() - prefix.size() - suffix.size());
  if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return static_cast<unsigned>(std::stoul(digits));
}

std::vector<unsigned> rotated_numbers(const LogFileNames& names) {
  std::vector<unsigned> numbers;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(names.directory, error)) {
    if (auto number = rotated_number(names, entry.path().filename().string())) numbers.push_back(*number);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace

// A failing disk fails every entry: one report for the whole episode, and another
// only once an entry got through in between.
void RotatingFileWriter::report(std::string_view what, const std::filesystem::path& path, int error) {
  if (failing_) return;
  failing_ = true;
  if (!standard_error_) standard_error_.emplace(STDERR_FILENO);
  (void)standard_error_->write(fmt::format("log file {}: {} failed: {}\n", path.string(), what, std::strerror(error)));
}

tl::expected<std::unique_ptr<RotatingFileWriter>, std::error_code> RotatingFileWriter::create(
    LogFileNames names, std::uint64_t limit, std::size_t keep) {
  std::error_code error;
  std::filesystem::create_directories(names.directory, error);
  if (error) return tl::unexpected(error);
  if (!std::filesystem::is_directory(names.directory, error)) {
    return tl::unexpected(error ? error : std::make_error_code(std::errc::not_a_directory));
  }
  return std::unique_ptr<RotatingFileWriter>(new RotatingFileWriter(std::move(names), limit, keep));
}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingFileWriter::open_current() {
  const std::filesystem::path path = names_.current();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    report("open", path, errno);
    return false;
  }
  struct stat info {};
  size_ = ::fstat(fd_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return true;
}

void RotatingFileWriter::write(std::string_view entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0 && !open_current()) return;
  if (size_ > 0 && size_ + entry.size() > limit_) {
    rotate();
    if (fd_ < 0) return;
  }
  std::size_t written = 0;
  while (written < entry.size()) {
    const ssize_t n = ::write(fd_, entry.data() + written, entry.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      report("write", names_.current(), n < 0 ? errno : EIO);
      // Half an entry would run into the next one: the file goes back to its last
      // whole line. Only this writer appends to it.
      if (written > 0 && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) size_ += written;
      // A current file begun on a full disk would stay behind empty: it goes, and the
      // next entry begins it again.
      if (size_ == 0) {
        (void)::unlink(names_.current().c_str());
        ::close(fd_);
        fd_ = -1;
      }
      return;
    }
    written += static_cast<std::size_t>(n);
  }
  size_ += written;
  failing_ = false;
}

void RotatingFileWriter::rotate() {
  ::close(fd_);
  fd_ = -1;
  const std::vector<unsigned> numbers = rotated_numbers(names_);
  const unsigned next = numbers.empty() ? 0 : numbers.back() + 1;
  std::error_code error;
  std::filesystem::rename(names_.current(), names_.numbered(next), error);
  if (error) report("rotate", names_.current(), error.value());
  open_current();
  remove_surplus();
}

// Done here under the writer's lock rather than on a thread of its own: it lists one
// directory once per rotation, which is rare at this file size.
void RotatingFileWriter::remove_surplus() {
  const std::vector<unsigned> numbers = rotated_numbers(names_);
  if (numbers.size() <= keep_) return;
  for (std::size_t i = 0; i < numbers.size() - keep_; ++i) {
    std::error_code error;
    std::filesystem::remove(names_.numbered(numbers[i]), error);
  }
}

}  // namespace quorent::process_setup
