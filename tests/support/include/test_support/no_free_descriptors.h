#pragma once

// A process with no descriptor left to open, for the suites of parts that must get over
// it. Header only.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace quorent::test_support {

// Lowers the soft limit on descriptors to just above the highest one open and takes
// every free one below it, so that the next open or duplicate fails with EMFILE; gives
// them back and restores the limit when it goes. For a forked child whose other threads
// open nothing meanwhile.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    if (::getrlimit(RLIMIT_NOFILE, &original_) != 0) return;
    int highest = STDERR_FILENO;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
      const int fd = std::stoi(entry.path().filename().string());
      if (fd > highest) highest = fd;
    }
    if (error) return;
    rlimit lowered = original_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    lowered_ = true;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    none_free_ = errno == EMFILE;
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
  ~NoFreeDescriptors() { give_back(); }

  // Whether the next open fails with EMFILE.
  bool none_free() const { return none_free_; }

  void give_back() {
    for (const int fd : taken_) ::close(fd);
    taken_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &original_);
    lowered_ = false;
    none_free_ = false;
  }

 private:
  rlimit original_{};
  bool lowered_ = false;
  bool none_free_ = false;
  std::vector<int> taken_;
};

}  // namespace quorent::test_support
