/*
 * Mounts small filesystems so tests can provoke disk faults: a 64 KiB tmpfs, or an 8 MiB ext4
 * image with 128-byte inodes on a loop device. Both mount functions first move the process into
 * its own mount namespace, made private once per process, so the mounts stay out of the test run's
 * namespace. The *_available probes try a mount in a forked child once per process and cache the
 * answer. apply_disk_fault then fills a mounted folder, makes it unwritable or remounts it
 * read-only, and snapshot and leftovers let a test inspect what was left behind.
 */
#include "test_support/small_fs.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "test_support/temp_env.h"

namespace quorent::test_support {
namespace fs = std::filesystem;
namespace {

// Neither mount honours set-user-id bits or device files.
constexpr unsigned long kMountFlags = MS_NOSUID | MS_NODEV;

// complain always returns false, so callers can return it directly.
bool complain(const char* what, const fs::path& path) {
  std::fprintf(stderr, "small fs: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  return false;
}

bool fill(const fs::path& dir) {
  const fs::path filler = dir / ".filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return complain("create", filler);
  // Pages first, then single bytes, so not even a partial page is left over.
  static const std::array<char, 4096> kPage{};
  // The file is written in 4096-byte chunks until a write fails, then one byte at a time until
  // that fails too.
  for (std::size_t chunk : {kPage.size(), std::size_t{1}}) {
    while (::write(fd, kPage.data(), chunk) > 0) {
    }
    // Only ENOSPC counts as full; any other failure closes the file and is reported.
    if (errno != ENOSPC) {
      ::close(fd);
      return complain("fill", filler);
    }
  }
  ::close(fd);
  return true;
}

bool drop_write_bits(const fs::path& dir) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // chmod follows symlinks to their targets, so links are skipped.
    if (it->is_symlink()) continue;
    const bool is_dir = it->is_directory();
    if (::chmod(it->path().c_str(), is_dir ? 0555 : 0444) != 0) return complain("chmod", it->path());
  }
  // The recursive iterator never visits dir itself, so dir is changed here, after its contents. A
  // failed walk is reported the same way.
  if (error || ::chmod(dir.c_str(), 0555) != 0) return complain("chmod", dir);
  // Root writes through any mode with these; without them it is an ordinary owner.
  // Dropped from the bounding set too, so a program started later cannot regain them.
  constexpr int kBypass[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
  for (int cap : kBypass) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return complain("drop capability for", dir);
  }
  // Version 3 splits each set over two 32-bit structs. The three capabilities dropped all number
  // below 32, so only data[0] changes.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // capget fills in the current sets first, so capset below clears just these bits and keeps the
  // rest.
  if (::syscall(SYS_capget, &header, data) != 0) return complain("capget for", dir);
  for (int cap : kBypass) {
    const unsigned bit = 1u << cap;
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
  }
  if (::syscall(SYS_capset, &header, data) != 0) return complain("capset for", dir);
  return true;
}

bool enter_private_namespace(const fs::path& dir) {
  // The flag is kept per process. A forked child inherits both the namespace and the flag, so it
  // does not unshare again.
  static bool private_namespace = false;
  if (!private_namespace) {
    if (::unshare(CLONE_NEWNS) != 0) return complain("unshare for", dir);
    // Private, so that nothing mounted here shows in the namespace of the test run.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return complain("make private", "/");
    private_namespace = true;
  }
  return true;
}

// Runs mkfs.ext4 with 128-byte inodes on `image`, its output dropped.
bool make_ext4(const fs::path& image) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return complain("fork for mkfs.ext4 on", image);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    // execl returns only on failure, so each fixed path is tried in turn, then a PATH lookup; 127
    // means none could start.
    for (const char* program : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"}) {
      ::execl(program, program, "-q", "-F", "-I", "128", image.c_str(), static_cast<char*>(nullptr));
    }
    ::execlp("mkfs.ext4", "mkfs.ext4", "-q", "-F", "-I", "128", image.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // An 8 MiB image takes a moment; a minute is generous even with every core busy.
  int status = 0;
  pid_t ended = 0;
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       (ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A run still going after a minute is killed and reaped, and errno is set so the message reads
  // as a timeout.
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    errno = ETIMEDOUT;
    return complain("mkfs.ext4 on", image);
  }
  if (ended < 0) return complain("wait for mkfs.ext4 on", image);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A nonzero exit or a signal, 127 from a failed exec included, is reported with ENOEXEC's
    // text.
    errno = ENOEXEC;
    return complain("mkfs.ext4 on", image);
  }
  return true;
}

// A loop device attached to an image, held open: it detaches itself once nothing
// holds it open or mounted, so it is closed only once mounted (or not wanted).
struct AttachedLoop {
  // The /dev/loopN path that the mount is given.
  std::string device;
  int fd = -1;
};

// Attaches `image` to a free loop device; nothing when that is refused.
std::optional<AttachedLoop> attach_loop(const fs::path& image) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) {
    complain("open", "/dev/loop-control");
    return std::nullopt;
  }
  const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (backing < 0) {
    ::close(control);
    complain("open", image);
    return std::nullopt;
  }
  // The device is asked for up to eight times. EBUSY means another process configured it between
  // LOOP_CTL_GET_FREE and LOOP_CONFIGURE, so the next free one is tried. Any other error ends the
  // loop.
  std::optional<AttachedLoop> attached;
  // Another process may take the device it was given first: a few more tries.
  for (int attempt = 0; attempt < 8 && !attached; ++attempt) {
    const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) {
      complain("find a free loop device for", image);
      break;
    }
    const std::string device = "/dev/loop" + std::to_string(number);
    const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) {
      complain("open", device);
      break;
    }
    loop_config config{};
    config.fd = static_cast<std::uint32_t>(backing);
    // With autoclear the kernel detaches the device once its last descriptor is closed and it is
    // unmounted.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
      attached = AttachedLoop{device, loop};
      break;
    }
    const bool taken = errno == EBUSY;
    if (!taken) complain("attach", image);
    ::close(loop);
    if (!taken) break;
  }
  ::close(backing);
  ::close(control);
  return attached;
}

}  // namespace

bool small_fs_available() {
  // The probe runs once per process, in a child, so its namespace, mount and any state it changes
  // stay out of this process. The TempDir is removed here in the parent.
  static const bool available = [] {
    TempDir probe;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    // _exit keeps the child from running the TempDir destructor or the test's own cleanup.
    if (pid == 0) ::_exit(mount_small_fs(probe.path() / "disk") ? 0 : 1);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return available;
}

bool mount_small_fs(const fs::path& dir) {
  if (!enter_private_namespace(dir)) return false;
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return complain("create", dir);
  // size=64k caps the whole filesystem, so filling it takes little time.
  if (::mount("tmpfs", dir.c_str(), "tmpfs", kMountFlags, "size=64k,mode=0755") != 0) return complain("mount", dir);
  return true;
}

bool whole_second_fs_available() {
  static const bool available = [] {
    TempDir probe;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      const fs::path disk = probe.path() / "disk";
      if (!mount_whole_second_fs(disk)) ::_exit(1);
      // The times are whole seconds indeed.
      const fs::path file = disk / "probe";
      struct stat info{};
      // A new file's ctime has zero nanoseconds only when the filesystem stores whole seconds;
      // 128-byte ext4 inodes have no room for more.
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::fstat(fd, &info) != 0) ::_exit(1);
      ::_exit(info.st_ctim.tv_nsec == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return available;
}

bool mount_whole_second_fs(const fs::path& dir) {
  if (!enter_private_namespace(dir)) return false;
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return complain("create", dir);
  // Beside the folder, for as long as it takes to attach it.
  const fs::path image = dir.parent_path() / (".whole-seconds-" + std::to_string(::getpid()) + ".img");
  // The pid in the name plus O_EXCL keep two processes from sharing one image.
  const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return complain("create", image);
  // 8 << 20 is 8,388,608 bytes (8 MiB), left sparse until mkfs writes it.
  const bool sized = ::ftruncate(fd, 8 << 20) == 0;
  ::close(fd);
  std::optional<AttachedLoop> loop;
  if (sized && make_ext4(image)) loop = attach_loop(image);
  ::unlink(image.c_str());
  if (!loop) return false;
  const bool mounted = ::mount(loop->device.c_str(), dir.c_str(), "ext4", kMountFlags, nullptr) == 0;
  if (!mounted) complain("mount", dir);
  ::close(loop->fd);
  return mounted;
}

bool apply_disk_fault(const fs::path& dir, DiskFault fault) {
  switch (fault) {
    case DiskFault::NoSpace: return fill(dir);
    case DiskFault::NoAccess: return drop_write_bits(dir);
    case DiskFault::ReadOnly:
      // kMountFlags is repeated because a remount replaces the mount's flags rather than adding to
      // them.
      if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | kMountFlags, nullptr) != 0) {
        return complain("remount read-only", dir);
      }
      return true;
  }
  // This is reached only for a value outside the enum.
  return false;
}

FileSnapshot snapshot(const fs::path& path) {
  struct stat info{};
  // lstat looks at a symlink itself. A path it cannot see gives a default FileSnapshot, and the
  // inode lets a test tell a replaced file from a rewritten one.
  if (::lstat(path.c_str(), &info) != 0) return {};
  return {true, info.st_ino, read_file(path)};
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // rfind(..., 0) == 0 tests for a prefix. A ".tmp" suffix counts only on a name longer than the
    // suffix.
    const bool temporary = name.rfind(".atomicwrite.", 0) == 0 ||
                           (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0);
    std::error_code ignored;
    // Errors are ignored here, so an entry that vanished mid-walk reads as not a regular file.
    const bool empty_file = it->is_regular_file(ignored) && it->file_size(ignored) == 0;
    if (temporary || empty_file) found.push_back(fs::relative(it->path(), dir, ignored).string());
  }
  // Sorting makes the result independent of the order in which the directory is read.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace quorent::test_support
