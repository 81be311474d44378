#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_ops.h"
#include "test_support/child_process.h"
#include "test_support/temp_env.h"

namespace quorent::platform {
namespace {

namespace fs = std::filesystem;
using test_support::Child;

// A second process that opens `path` with `flags` (and maps it shared and
// writable when asked, closing the descriptor), then keeps what it holds until
// it is killed. Returns once it holds it.
std::unique_ptr<Child> hold_open(const fs::path& path, int flags, bool map) {
  int held[2];
  if (::pipe(held) != 0) return nullptr;
  auto holder = std::make_unique<Child>([&] {
    ::close(held[0]);
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    CHILD_CHECK(fd >= 0);
    if (map) {
      CHILD_CHECK(::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) != MAP_FAILED);
      ::close(fd);
    }
    CHILD_CHECK(::write(held[1], "h", 1) == 1);
    for (;;) ::pause();
    return 0;
  });
  ::close(held[1]);
  char byte = 0;
  const bool holding = ::read(held[0], &byte, 1) == 1;
  ::close(held[0]);
  return holding ? std::move(holder) : nullptr;
}

// Whether anyone may still write into a file is what another process holds now:
// a descriptor open for writing or a writable shared mapping, not one open for
// reading; once the holder has gone, nobody. An entry that is no file has no
// answer.
TEST(PinnedEntry, TellsWhetherAnyProcessHoldsAFileOpenForWriting) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "content";
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  auto pinned = PinnedEntry::pin(file);
  ASSERT_TRUE(pinned);
  if (auto none = pinned->is_open_for_writing(); !none && none.error() == std::errc::invalid_argument) {
    GTEST_SKIP() << "no leases on this file system";
  }

  struct Case {
    const char* name;
    int flags;
    bool map;
    bool writing;
  };
  const std::vector<Case> cases = {
      {"open for reading", O_RDONLY, false, false},
      {"open for writing", O_WRONLY, false, true},
      {"open for reading and writing", O_RDWR, false, true},
      {"mapped for writing", O_RDWR, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = hold_open(file, c.flags, c.map);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(pinned->is_open_for_writing(), c.writing);
    holder.reset();
    EXPECT_EQ(pinned->is_open_for_writing(), false) << "the holder has gone";
  }

  const int own = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(own, 0);
  EXPECT_EQ(pinned->is_open_for_writing(), true) << "this process's own descriptor";
  ::close(own);
  EXPECT_EQ(std::ofstream(file).good(), true) << "the lease is gone with the answer";

  for (const char* name : {"fifo", "folder"}) {
    SCOPED_TRACE(name);
    auto other = PinnedEntry::pin(dir.path() / name);
    ASSERT_TRUE(other);
    auto answer = other->is_open_for_writing();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), std::errc::invalid_argument);
  }
}

// Asking takes a lease for a moment; an open for writing that comes in that
// moment breaks it, and the kernel signals the asking process. That signal must
// not end it, however often the two meet.
TEST(PinnedEntry, AnOpenThatBreaksTheLeaseOfTheQuestionEndsNothing) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "content";
  auto status = test_support::run_in_child([&] {
    auto pinned = PinnedEntry::pin(file);
    CHILD_CHECK(pinned);
    if (!pinned->is_open_for_writing()) return 0;  // no leases here: nothing to break
    std::atomic<bool> stop{false};
    std::thread opener([&] {
      while (!stop.load()) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    });
    int free = 0;
    for (int i = 0; i < 20'000; ++i) free += pinned->is_open_for_writing() == false ? 1 : 0;
    stop = true;
    opener.join();
    std::printf("free of writers %d times in 20000\n", free);
    return 0;
  });
  EXPECT_EQ(status, test_support::exited(0));
}

}  // namespace
}  // namespace quorent::platform
