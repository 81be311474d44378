#pragma once

// A debounced file-change watcher. Events reach a handler on the watcher's own
// thread: the first write or removal of a quiet path is announced at once
// ("notice"), and the settled change follows once the path has been quiet for the
// debounce delay; whatever happens in between only pushes it back, so a burst of
// any length gives at most one notice of each kind and one settled event per path.
// Watches are never recursive; a file is watched through its directory, so a file
// replaced by a rename, or deleted and created again, stays watched. A directory is
// followed by its path: the one watched is the one the path leads to now. Its parent
// (while it is gone, its nearest existing ancestor) is watched for the entry on the
// way, so a directory deleted, moved away, replaced or swapped for a symbolic link is
// followed as soon as that entry changes, even while an open file keeps the old one
// alive; the old one's entries are reported as removed and what the new one holds as
// created. A folder further up moved or replaced tells nothing: `recheck` finds it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace quorent::platform {

enum class FileWatchErrorKind {
  // The path is neither an existing file nor an existing directory.
  PathNotFound,
  // The wake-up object of the watcher's thread could not be made.
  Wakeup,
  // An operating-system failure; `os_error` tells which.
  Io,
};

struct FileWatchError {
  FileWatchErrorKind kind = FileWatchErrorKind::Io;
  std::error_code os_error;

  // "Input watch path is neither a file nor a directory.", "Failed to create
  // wakeup semaphore." or the operating system's message.
  std::string text() const;
  // For logs: `Generic("<text>")` or `Io(<message> (os error N))`.
  std::string debug() const;
};

enum class FileWatchEventKind {
  NoticeWrite,   // at once, on the first write of a quiet path
  NoticeRemove,  // at once, on the first removal or move away of a quiet path
  Create,
  Write,
  Chmod,
  Remove,
  Rename,  // paths: the old one, then the new one
  Rescan,  // events were lost (reported once the losses stop): anything may have changed; no path
  Error,   // paths: the one it concerns, if any (a lost directory with no ancestor left to wait from)
};

struct FileWatchEvent {
  FileWatchEventKind kind = FileWatchEventKind::Rescan;
  std::vector<std::filesystem::path> paths;
  // Set for `Error`.
  std::optional<FileWatchError> error;

  // The kind's name with its paths, e.g. `Rename("/a/old", "/a/new")`.
  std::string debug() const;
};

// Runs on the watcher's thread, one event at a time. It must not throw and must not
// drop the watcher that calls it.
using FileWatchHandler = std::function<void(FileWatchEvent)>;

class FileWatcher {
 public:
  // Starts the watcher's thread. Nothing is watched yet.
  static tl::expected<FileWatcher, FileWatchError> create(FileWatchHandler handler, std::chrono::milliseconds delay);

  FileWatcher(FileWatcher&&) noexcept;
  FileWatcher& operator=(FileWatcher&&) noexcept;
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  // Stops and joins the thread, then drops the handler (closing a channel's sender).
  ~FileWatcher();

  // Watches a file (through its directory, reporting that name only) or a directory
  // (its own changes and those of its direct entries). Symbolic links are followed
  // as a reader of the path follows them, each time the path is looked at again.
  tl::expected<void, FileWatchError> watch(const std::filesystem::path& path);

  // Watches `path` as `watch` watches a file, whatever stands at its name now
  // (nothing, a FIFO, a dangling or looping link): the name is followed in its
  // folder, which alone must be an existing directory.
  tl::expected<void, FileWatchError> watch_entry(const std::filesystem::path& path);

  // Looks whether each watched directory's path still leads to the directory watched
  // (one `stat` per directory, on the caller's thread); where it does not, the
  // watcher's thread follows the path as if its entry had changed. True when one led
  // elsewhere. For changes that inotify does not report: a folder above a watched
  // directory's parent moved away or replaced.
  bool recheck();

  class Impl;

 private:
  explicit FileWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An unbounded queue from a watcher to one consuming thread.
class FileWatchReceiver {
 public:
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<FileWatchEvent> events;
    bool sender_gone = false;
  };

  explicit FileWatchReceiver(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  // Waits for the next event; nothing once the sender is gone and the queue drained.
  std::optional<FileWatchEvent> recv();
  // Waits at most `limit`; nothing when no event came (or the sender is gone).
  std::optional<FileWatchEvent> recv_for(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<Queue> queue_;
};

struct FileWatchChannel {
  // Hand it to `FileWatcher::create`; when the last copy goes, the receiver is told.
  FileWatchHandler sender;
  FileWatchReceiver receiver;
};
FileWatchChannel file_watch_channel();

}  // namespace quorent::platform
