#include "platform/file_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "platform/thread.h"

namespace quorent::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A folder above a watched one only has to tell when an entry is made, removed or
// moved, or when it goes itself; writes into it are none of our business. Added to
// what the folder is watched for already: a watch is per folder, and the same folder
// may be watched in full as well.
constexpr std::uint32_t kFollowMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;

std::string quote_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (unsigned char c : path.native()) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string_view kind_name(FileWatchEventKind kind) {
  switch (kind) {
    case FileWatchEventKind::NoticeWrite: return "NoticeWrite";
    case FileWatchEventKind::NoticeRemove: return "NoticeRemove";
    case FileWatchEventKind::Create: return "Create";
    case FileWatchEventKind::Write: return "Write";
    case FileWatchEventKind::Chmod: return "Chmod";
    case FileWatchEventKind::Remove: return "Remove";
    case FileWatchEventKind::Rename: return "Rename";
    case FileWatchEventKind::Rescan: return "Rescan";
    case FileWatchEventKind::Error: return "Error";
  }
  return "Unknown";
}

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::string FileWatchError::text() const {
  switch (kind) {
    case FileWatchErrorKind::PathNotFound: return "Input watch path is neither a file nor a directory.";
    case FileWatchErrorKind::Wakeup: return "Failed to create wakeup semaphore.";
    case FileWatchErrorKind::Io: return os_error.message();
  }
  return {};
}

std::string FileWatchError::debug() const {
  if (kind == FileWatchErrorKind::Io) {
    return "Io(" + os_error.message() + " (os error " + std::to_string(os_error.value()) + "))";
  }
  return "Generic(" + quote_path(text()) + ")";
}

std::string FileWatchEvent::debug() const {
  std::string out(kind_name(kind));
  if (kind == FileWatchEventKind::Rescan) return out;
  out += '(';
  if (kind == FileWatchEventKind::Error) {
    out += error ? error->debug() : std::string("Unknown");
    out += ", ";
    out += paths.empty() ? std::string("None") : "Some(" + quote_path(paths.front()) + ")";
  } else {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i > 0) out += ", ";
      out += quote_path(paths[i]);
    }
  }
  out += ')';
  return out;
}

class FileWatcher::Impl {
 public:
  Impl(FileWatchHandler handler, std::chrono::milliseconds delay, int inotify_fd, int wake_fd)
      : handler_(std::move(handler)), delay_(delay), inotify_fd_(inotify_fd), wake_fd_(wake_fd) {}

  ~Impl() {
    if (thread_.joinable()) {
      stopping_ = true;
      wake();
      thread_.join();
    }
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }

  std::error_code start() {
    try {
      thread_ = std::thread([this] {
        set_current_thread_name("file-watcher");
        run();
      });
    } catch (const std::system_error& e) {
      return e.code();
    }
    return {};
  }

  tl::expected<void, FileWatchError> watch(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
      return tl::unexpected(FileWatchError{FileWatchErrorKind::PathNotFound, {}});
    }
    return add(path, S_ISDIR(info.st_mode));
  }

  tl::expected<void, FileWatchError> watch_entry(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(folder_of(path).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return tl::unexpected(FileWatchError{FileWatchErrorKind::PathNotFound, {}});
    }
    return add(path, /*is_dir=*/false);
  }

  static std::filesystem::path folder_of(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
  }

  // A directory with all its entries, or one entry of the folder it is in.
  tl::expected<void, FileWatchError> add(const std::filesystem::path& path, bool is_dir) {
    const std::filesystem::path dir = is_dir ? path : folder_of(path);
    std::lock_guard<std::mutex> lock(table_mutex_);
    auto watched = watch_dir(dir);
    if (!watched) return tl::unexpected(FileWatchError{FileWatchErrorKind::Io, watched.error()});
    auto target = std::find_if(targets_.begin(), targets_.end(), [&](const Target& t) { return t.dir == dir; });
    if (target == targets_.end()) {
      target = targets_.emplace(targets_.end());
      target->dir = dir;
    }
    take(*target, *watched, /*report=*/false);
    follow(*target);
    if (is_dir) {
      target->whole = true;
    } else {
      target->names.insert(path.filename().native());
    }
    return {};
  }

  bool recheck() {
    std::vector<std::pair<std::filesystem::path, std::optional<DirId>>> watched;
    {
      std::lock_guard<std::mutex> lock(table_mutex_);
      watched.reserve(targets_.size());
      for (const Target& target : targets_) {
        watched.emplace_back(target.dir, target.wd >= 0 ? std::optional<DirId>(target.id) : std::nullopt);
      }
    }
    bool moved = false;
    for (const auto& [dir, id] : watched) {
      struct stat info {};
      std::optional<DirId> now;
      if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) now = DirId{info.st_dev, info.st_ino};
      moved = moved || now != id;
    }
    if (moved) {
      recheck_ = true;
      wake();
    }
    return moved;
  }

 private:
  // Which directory a path led to: its device and inode.
  struct DirId {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const DirId&, const DirId&) = default;
  };

  struct Watched {
    int wd = -1;
    DirId id;
  };

  // A directory asked for, directly or as the folder of a watched file. It is
  // followed by its path: what is watched is the directory the path leads to now.
  struct Target {
    std::filesystem::path dir;
    bool whole = false;  // every entry, and the directory itself
    std::set<std::string> names;
    int wd = -1;  // -1 while the path leads to no directory
    DirId id;     // the directory `wd` watches
    // The nearest folder above that exists: the parent while the directory is there.
    // Its entry on the way down being made, removed, moved or replaced is what says
    // that the path leads elsewhere; the directory's own removal may be reported only
    // much later, once nothing holds it open any more.
    int follow_wd = -1;
    std::filesystem::path follow_dir;
  };

  struct Pending {
    FileWatchEventKind kind;
    std::filesystem::path from;  // for Rename
    Clock::time_point due;
  };

  struct Move {
    std::filesystem::path from;
    Clock::time_point at;
  };

  void wake() {
    std::uint64_t one = 1;
    // A full counter still leaves the descriptor readable, so the thread wakes.
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void emit(FileWatchEventKind kind, std::vector<std::filesystem::path> paths) {
    handler_(FileWatchEvent{kind, std::move(paths), std::nullopt});
  }

  // A path with nothing pending, or only an attribute change, is quiet: its next write
  // or removal is announced at once. Later changes of the same burst only push the
  // settled event back, so a burst of any length costs one notice and one event.
  bool quiet(std::map<std::filesystem::path, Pending>::iterator it) const {
    return it == pending_.end() || it->second.kind == FileWatchEventKind::Chmod;
  }

  void on_create(const std::filesystem::path& path) {
    auto it = pending_.find(path);
    // Removed and created again within the delay: the content was replaced.
    FileWatchEventKind kind = FileWatchEventKind::Create;
    if (it != pending_.end() && it->second.kind != FileWatchEventKind::Create) kind = FileWatchEventKind::Write;
    pending_[path] = Pending{kind, {}, Clock::now() + delay_};
  }

  void on_write(const std::filesystem::path& path) {
    auto it = pending_.find(path);
    if (quiet(it)) {
      emit(FileWatchEventKind::NoticeWrite, {path});
      pending_[path] = Pending{FileWatchEventKind::Write, {}, Clock::now() + delay_};
      return;
    }
    if (it->second.kind == FileWatchEventKind::Remove) it->second.kind = FileWatchEventKind::Write;
    it->second.due = Clock::now() + delay_;
  }

  void on_chmod(const std::filesystem::path& path) {
    auto it = pending_.find(path);
    if (it == pending_.end()) {
      pending_[path] = Pending{FileWatchEventKind::Chmod, {}, Clock::now() + delay_};
    } else {
      it->second.due = Clock::now() + delay_;
    }
  }

  void on_remove(const std::filesystem::path& path) {
    auto it = pending_.find(path);
    if (quiet(it)) emit(FileWatchEventKind::NoticeRemove, {path});
    if (it != pending_.end() && it->second.kind == FileWatchEventKind::Create) {
      pending_.erase(it);  // came and went within the delay
      return;
    }
    pending_[path] = Pending{FileWatchEventKind::Remove, {}, Clock::now() + delay_};
  }

  void on_moved_to(const std::filesystem::path& path, std::uint32_t cookie) {
    auto source = moves_.find(cookie);
    if (source == moves_.end()) {
      on_create(path);  // moved in from outside what is watched
      return;
    }
    std::filesystem::path from = std::move(source->second.from);
    moves_.erase(source);
    pending_.erase(from);
    pending_[path] = Pending{FileWatchEventKind::Rename, from, Clock::now() + delay_};
  }

  // Lost events are reported once the losses stop, like any other burst.
  void on_overflow() { pending_[std::filesystem::path()] = Pending{FileWatchEventKind::Rescan, {}, Clock::now() + delay_}; }

  void note_move(std::uint32_t cookie, std::filesystem::path from) {
    moves_[cookie] = Move{std::move(from), Clock::now()};
  }

  bool in_use(int wd) const {
    return std::any_of(targets_.begin(), targets_.end(),
                       [&](const Target& t) { return t.wd == wd || t.follow_wd == wd; });
  }

  void release(int wd) {
    // A directory moved away keeps its watch wherever it went.
    if (wd >= 0 && !in_use(wd)) ::inotify_rm_watch(inotify_fd_, wd);
  }

  void release_follow(Target& target) { release(std::exchange(target.follow_wd, -1)); }

  static std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) {
      if (path == ".") return std::nullopt;
      return std::filesystem::path(".");
    }
    if (parent == path) return std::nullopt;  // the root
    return parent;
  }

  // Watches the directory that `dir` leads to now, symbolic links followed as a reader
  // of a path under it follows them. The watch is set through a descriptor of the very
  // directory whose identity is kept, so a path swapped in between cannot leave one
  // directory watched and another one's identity kept.
  tl::expected<Watched, std::error_code> watch_dir(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(last_error());
    struct stat info {};
    int wd = -1;
    std::error_code error;
    if (::fstat(fd, &info) == 0) {
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      wd = ::inotify_add_watch(inotify_fd_, self.c_str(), kWatchMask);
      // Without /proc, by the path, at the cost of that narrow race.
      if (wd < 0 && errno == ENOENT) wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kWatchMask);
    }
    if (wd < 0) error = last_error();
    ::close(fd);
    if (wd < 0) return tl::unexpected(error);
    return Watched{wd, DirId{info.st_dev, info.st_ino}};
  }

  // Makes `now` the target's directory (none when absent). When that is another
  // directory than the one watched, the old one's watch goes, and with `report` its
  // watched entries count as removed and what the new one holds as created.
  void take(Target& target, std::optional<Watched> now, bool report) {
    if (now && now->wd == target.wd) return;
    if (target.wd >= 0) {
      release(std::exchange(target.wd, -1));
      if (report) {
        if (target.whole) on_remove(target.dir);
        for (const std::string& name : target.names) on_remove(target.dir / name);
      }
    }
    if (!now) return;
    target.wd = now->wd;
    target.id = now->id;
    if (!report) return;
    // What was made while nobody watched shows up as made now.
    if (target.whole) on_create(target.dir);
    for (const std::string& name : target.names) {
      struct stat info {};
      if (::lstat((target.dir / name).c_str(), &info) == 0) on_create(target.dir / name);
    }
  }

  // Watches the nearest folder above the target that exists. False when there is
  // none (the target is the root, or nothing above it can be watched).
  bool follow(Target& target) {
    std::optional<std::filesystem::path> ancestor = parent_of(target.dir);
    int ancestor_wd = -1;
    std::error_code error;
    while (ancestor) {
      ancestor_wd = ::inotify_add_watch(inotify_fd_, ancestor->c_str(), kFollowMask);
      if (ancestor_wd >= 0) break;
      error = last_error();
      ancestor = parent_of(*ancestor);
    }
    if (ancestor_wd < 0) {
      release_follow(target);
      if (target.wd < 0) {
        handler_(FileWatchEvent{FileWatchEventKind::Error, {target.dir}, FileWatchError{FileWatchErrorKind::Io, error}});
      }
      return false;
    }
    if (ancestor_wd != target.follow_wd) {
      release_follow(target);
      target.follow_wd = ancestor_wd;
    }
    target.follow_dir = *ancestor;
    return true;
  }

  // Watches the directory the target's path leads to now, and the folder above it.
  void repoint(Target& target) {
    const std::size_t depth = static_cast<std::size_t>(std::distance(target.dir.begin(), target.dir.end()));
    for (std::size_t attempt = 0; attempt <= depth; ++attempt) {
      auto watched = watch_dir(target.dir);
      take(target, watched ? std::optional<Watched>(*watched) : std::nullopt, /*report=*/true);
      if (!follow(target) || target.wd >= 0) return;
      // The next folder down may have been made before the watch above it was set.
      struct stat info {};
      if (::stat((target.follow_dir / next_name(target)).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    }
  }

  // The name of the first folder below the followed one on the way to the target.
  static std::filesystem::path next_name(const Target& target) {
    std::filesystem::path rest = target.dir.lexically_relative(target.follow_dir);
    return rest.empty() ? std::filesystem::path() : *rest.begin();
  }

  void dispatch_target(Target& target, const inotify_event& event) {
    std::string name = event.len > 0 ? std::string(event.name) : std::string();
    if (name.empty()) {
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
        // Gone from here, or not: only what the path leads to now counts.
        repoint(target);
      } else if ((event.mask & IN_ATTRIB) && target.whole) {
        on_chmod(target.dir);
      }
      return;
    }
    if (!target.whole && target.names.count(name) == 0) {
      // A move away of an unwatched name may still pair with a move onto a watched one.
      if (event.mask & IN_MOVED_FROM) note_move(event.cookie, target.dir / name);
      return;
    }
    std::filesystem::path path = target.dir / name;
    if (event.mask & IN_CREATE) on_create(path);
    if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) on_write(path);
    if (event.mask & IN_ATTRIB) on_chmod(path);
    if (event.mask & IN_DELETE) on_remove(path);
    if (event.mask & IN_MOVED_FROM) {
      note_move(event.cookie, path);
      on_remove(path);
    }
    if (event.mask & IN_MOVED_TO) on_moved_to(path, event.cookie);
  }

  void dispatch_follow(Target& target, const inotify_event& event) {
    if (event.mask & IN_IGNORED) {
      target.follow_wd = -1;  // the kernel dropped it already
      repoint(target);
    } else if (event.len == 0) {
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) repoint(target);
    } else if ((event.mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) && next_name(target) == event.name) {
      repoint(target);
    }
  }

  // Handles one inotify record; called with the table locked.
  void dispatch(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      on_overflow();
      // The lost records may have told of a folder on the way being replaced.
      for (Target& target : targets_) repoint(target);
      return;
    }
    for (Target& target : targets_) {
      // A directory may be its own follow when a link leads it back up.
      const bool above = target.follow_wd == event.wd;
      if (target.wd == event.wd) dispatch_target(target, event);
      if (above && target.follow_wd == event.wd) dispatch_follow(target, event);
    }
  }

  // Reads every queued record. False when reading failed for good.
  bool drain_inotify() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t got = ::read(inotify_fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (got <= 0) {
        FileWatchError error{FileWatchErrorKind::Io, got < 0 ? last_error() : std::make_error_code(std::errc::io_error)};
        handler_(FileWatchEvent{FileWatchEventKind::Error, {}, error});
        return false;
      }
      std::lock_guard<std::mutex> lock(table_mutex_);
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        // The kernel pads each name so that the next record stays aligned.
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        dispatch(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void flush_due() {
    const Clock::time_point now = Clock::now();
    std::vector<std::pair<std::filesystem::path, Pending>> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.due <= now) {
        due.emplace_back(it->first, std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    for (auto& [path, pending] : due) {
      if (pending.kind == FileWatchEventKind::Rescan) {
        emit(pending.kind, {});
      } else if (pending.kind == FileWatchEventKind::Rename) {
        emit(pending.kind, {std::move(pending.from), std::move(path)});
      } else {
        emit(pending.kind, {std::move(path)});
      }
    }
    // A move away whose other half has not come within the delay went out of sight;
    // its cookie can no longer pair. Cookies grow, so the oldest come first.
    while (!moves_.empty() && moves_.begin()->second.at + delay_ <= now) moves_.erase(moves_.begin());
  }
  int poll_timeout_ms() const {
    if (pending_.empty()) return -1;
    Clock::time_point earliest = Clock::time_point::max();
    for (const auto& entry : pending_) earliest = std::min(earliest, entry.second.due);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  void run() {
    bool reading = true;
    for (;;) {
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, static_cast<short>(reading ? POLLIN : 0), 0}};
      int ready = ::poll(fds, 2, poll_timeout_ms());
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
        if (stopping_) return;
      }
      if (reading && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) reading = drain_inotify();
      // After the records read: a path that leads elsewhere is followed from what
      // the kernel has reported so far.
      if (recheck_.exchange(false)) {
        std::lock_guard<std::mutex> lock(table_mutex_);
        for (Target& target : targets_) repoint(target);
      }
      flush_due();
    }
  }

  FileWatchHandler handler_;
  std::chrono::milliseconds delay_;
  int inotify_fd_;
  int wake_fd_;
  std::thread thread_;
  // Set before the wake-up that ends the thread.
  std::atomic<bool> stopping_{false};
  // Set by `recheck` when a watched path leads elsewhere.
  std::atomic<bool> recheck_{false};
  // Guards the targets: `watch` runs on the caller's thread.
  std::mutex table_mutex_;
  std::vector<Target> targets_;
  // Only the watcher's thread touches these.
  std::map<std::filesystem::path, Pending> pending_;
  std::map<std::uint32_t, Move> moves_;
};

tl::expected<FileWatcher, FileWatchError> FileWatcher::create(FileWatchHandler handler,
                                                              std::chrono::milliseconds delay) {
  int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return tl::unexpected(FileWatchError{FileWatchErrorKind::Io, last_error()});
  int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    ::close(inotify_fd);
    return tl::unexpected(FileWatchError{FileWatchErrorKind::Wakeup, last_error()});
  }
  auto impl = std::make_unique<Impl>(std::move(handler), delay, inotify_fd, wake_fd);
  if (std::error_code error = impl->start()) return tl::unexpected(FileWatchError{FileWatchErrorKind::Io, error});
  return FileWatcher(std::move(impl));
}

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWatcher::FileWatcher(FileWatcher&&) noexcept = default;
FileWatcher& FileWatcher::operator=(FileWatcher&&) noexcept = default;
FileWatcher::~FileWatcher() = default;

tl::expected<void, FileWatchError> FileWatcher::watch(const std::filesystem::path& path) { return impl_->watch(path); }
tl::expected<void, FileWatchError> FileWatcher::watch_entry(const std::filesystem::path& path) {
  return impl_->watch_entry(path);
}
bool FileWatcher::recheck() { return impl_->recheck(); }

std::optional<FileWatchEvent> FileWatchReceiver::recv() {
  std::unique_lock<std::mutex> lock(queue_->mutex);
  queue_->changed.wait(lock, [&] { return !queue_->events.empty() || queue_->sender_gone; });
  if (queue_->events.empty()) return std::nullopt;
  FileWatchEvent event = std::move(queue_->events.front());
  queue_->events.pop_front();
  return event;
}

std::optional<FileWatchEvent> FileWatchReceiver::recv_for(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(queue_->mutex);
  queue_->changed.wait_for(lock, limit, [&] { return !queue_->events.empty() || queue_->sender_gone; });
  if (queue_->events.empty()) return std::nullopt;
  FileWatchEvent event = std::move(queue_->events.front());
  queue_->events.pop_front();
  return event;
}

FileWatchChannel file_watch_channel() {
  auto queue = std::make_shared<FileWatchReceiver::Queue>();
  // Closes the queue when the last copy of the sender goes.
  struct SenderSide {
    std::shared_ptr<FileWatchReceiver::Queue> queue;
    ~SenderSide() {
      {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->sender_gone = true;
      }
      queue->changed.notify_all();
    }
  };
  auto side = std::make_shared<SenderSide>();
  side->queue = queue;
  FileWatchHandler sender = [side](FileWatchEvent event) {
    {
      std::lock_guard<std::mutex> lock(side->queue->mutex);
      side->queue->events.push_back(std::move(event));
    }
    side->queue->changed.notify_one();
  };
  return FileWatchChannel{std::move(sender), FileWatchReceiver(std::move(queue))};
}

}  // namespace quorent::platform
