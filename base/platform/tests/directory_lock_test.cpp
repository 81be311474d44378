#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "test_support/temp_env.h"

namespace quorent::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only a directory is locked, reached through a link to it; anything else is
// refused at once, a FIFO without a writer included. A held lock refuses every
// other open until its value goes.
TEST(DirectoryLock, LocksOnlyDirectoriesAndExcludesOtherOpensUntilReleased) {
  test_support::TempDir dir;
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  fs::create_directory_symlink(folder, dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  std::ofstream(dir.path() / "file") << "x";
  struct Case {
    fs::path path;
    std::optional<std::errc> error;
  };
  const std::vector<Case> cases = {
      {folder, {}},
      {dir.path() / "fifo", std::errc::not_a_directory},
      {dir.path() / "file", std::errc::not_a_directory},
      {dir.path() / "missing", std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.native());
    auto lock = DirectoryLock::take(c.path, 0ms);
    EXPECT_EQ(lock ? std::error_code() : lock.error(),
              c.error ? std::make_error_code(*c.error) : std::error_code());
  }

  std::optional<tl::expected<DirectoryLock, std::error_code>> held = DirectoryLock::take(dir.path() / "link", 0ms);
  ASSERT_TRUE(*held);
  auto refused = DirectoryLock::take(folder, 50ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_lock_contended(refused.error()));
  held.reset();
  EXPECT_TRUE(DirectoryLock::take(folder, 0ms));
}

}  // namespace
}  // namespace quorent::platform
