#include "platform/bounded_read.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support/temp_env.h"

namespace quorent::platform {
namespace {

namespace fs = std::filesystem;

std::error_code error_of(const fs::path& path, std::size_t max_bytes) {
  auto bytes = read_regular_file(path, max_bytes);
  return bytes ? std::error_code{} : bytes.error();
}

// The cap holds against what the read finds, not only against the length: a
// /proc file reports 0 bytes and holds more, as a file growing during the read
// would. A FIFO without writer and a device are refused without waiting.
TEST(BoundedRead, TheCapAndTheTypeAreJudgedOnTheOpenedFile) {
  test_support::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  std::ofstream(dir.path() / "eight", std::ios::binary) << "12345678";
  struct Case {
    fs::path path;
    std::size_t max_bytes;
    std::optional<std::errc> error;
  };
  const std::vector<Case> cases = {
      {"/proc/self/maps", 16, std::errc::file_too_large},
      {"/proc/self/maps", 1u << 20, {}},
      {dir.path() / "eight", 8, {}},
      {dir.path() / "eight", 7, std::errc::file_too_large},
      {dir.path() / "fifo", 1u << 20, std::errc::invalid_argument},
      {"/dev/zero", 1u << 20, std::errc::invalid_argument},
      {dir.path() / "absent", 8, std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    const std::error_code error = error_of(c.path, c.max_bytes);
    EXPECT_TRUE(c.error ? error == *c.error : !error) << c.path << " " << c.max_bytes << ": " << error.message();
  }
  auto eight = read_regular_file(dir.path() / "eight", 8);
  ASSERT_TRUE(eight);
  EXPECT_EQ(std::string(eight->begin(), eight->end()), "12345678");
}

}  // namespace
}  // namespace quorent::platform
