#include "global_config/config_watcher.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "application/thread.h"
#include "global_config/config_file.h"
#include "global_config/lifecycle.h"
#include "log/log.h"
#include "platform/memory.h"

namespace quorent::global_config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "global_config::global_config";

std::vector<std::string_view> components(const std::string& text) {
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  // A leading separator is the root: "/a" and "a" are different paths.
  if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) parts.emplace_back("/");
  while (!rest.empty()) {
    std::size_t end = rest.find_first_of("/\\");
    std::string_view part = rest.substr(0, end);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return parts;
}

// The process's watch of its configuration file, for the monitor pass's look at the
// folder's path: the running watcher (its thread owns it), or the state whose watch
// could not be set up, which every pass tries again. Created on first use, never
// destroyed: the detached watcher thread may outlive everything else.
struct WatchSlot {
  std::mutex mutex;
  std::weak_ptr<platform::FileWatcher> running;
  SharedGlobalConfig waiting;
};

WatchSlot& watch_slot() {
  static auto* slot = new WatchSlot;
  return *slot;
}

struct WatchFailure {
  fs::path path;
  platform::FileWatchError error;
};

// Reads the file and puts its record in place of the state's, whole; a read that
// fails keeps the record in force.
void read_into_record(ConfigEvents& events, const SharedGlobalConfig& state) {
  // Whatever came before is covered by the read that starts now; what comes during
  // the read calls for another.
  events.clear();
  std::shared_ptr<const mock_fs::FileSystem> files = state->read()->fs;
  // Read and parse with no lock held: a slow or stalled file must not hold up the
  // readers of the record (every event sent waits for the read lock).
  auto fresh = read_config(*files);
  if (!fresh) {
    log::error(kTarget, "Could not refresh config: {}", fresh.error().debug());
    return;
  }
  auto record = std::make_shared<const GlobalConfig>(std::move(*fresh));
  // The old record goes once its last reader lets it go, never under the lock.
  std::shared_ptr<const GlobalConfig> old;
  {
    auto guard = state->write();
    old = std::exchange(guard->config, std::move(record));
  }
  old.reset();
  platform::return_free_heap();
}

// Whether the file at `path` is still the one the record was settled on, as it was.
// A save since then renamed another file over it (another device or inode), wrote
// it in place (its change time moved: the file layer gives no stamp for a file whose
// change time was not a whole step of its file system's times before the read
// began, so every later change shows, even where times are whole seconds), or put
// another folder at the path (another file again). A number of a freed file passing
// to a later one comes with that file's own later change time. So an equal stamp is
// the very file read, as it was read, and needs no second read.
bool still_settled_on(const mock_fs::FileSystem& files, const fs::path& path,
                      const std::optional<mock_fs::FileStamp>& settled_on) {
  if (!settled_on) return false;
  auto now = files.file_stamp(path);
  return now && *now == *settled_on;
}

// Where the file is read first when it is not the one the record was settled on.
enum class FirstRead {
  // On the caller's thread, before the watcher's thread starts: the load's, so that
  // the record is the file's before anything reads it through the state, and the
  // thread's reads come after this one.
  Here,
  // On the watcher's thread: a monitor pass's, which a stalled file must not hold up.
  OnTheThread,
};

// Watches the file and its folder and starts the thread. Unless the file at the
// path is still the one the record was settled on (no stamp: never), it is read
// first, for the saves made while nothing watched. The look and the read come after
// the watches are set up, so that a save lands either before them or in an event.
// The file is watched whatever stands at its name (nothing, a FIFO, a dangling
// link, a loop): the save that puts a record there is a change of the folder's
// entry. Called with the slot locked.
tl::expected<void, WatchFailure> start_watching(WatchSlot& slot, const SharedGlobalConfig& state,
                                                const fs::path& path,
                                                const std::optional<mock_fs::FileStamp>& settled_on,
                                                FirstRead first_read) {
  auto events = std::make_shared<ConfigEvents>(path);
  auto watcher = platform::FileWatcher::create(ConfigEvents::sender(events), kWatchDebounce);
  if (!watcher) return tl::unexpected(WatchFailure{path, watcher.error()});
  if (auto watched = watcher->watch_entry(path); !watched) return tl::unexpected(WatchFailure{path, watched.error()});
  if (fs::path folder = path.parent_path(); !folder.empty()) {
    if (auto watched = watcher->watch(folder); !watched) return tl::unexpected(WatchFailure{folder, watched.error()});
  }
  std::shared_ptr<const mock_fs::FileSystem> files = state->read()->fs;
  if (!still_settled_on(*files, path, settled_on)) {
    if (first_read == FirstRead::Here) {
      read_into_record(*events, state);
    } else {
      events->offer(platform::FileWatchEvent{platform::FileWatchEventKind::Rescan, {}, std::nullopt});
    }
  }
  auto shared = std::make_shared<platform::FileWatcher>(std::move(*watcher));
  slot.running = shared;
  slot.waiting.reset();
  // Detached: it keeps its own reference to the state for the rest of the process.
  application::spawn_thread(std::string(kWatcherThreadName),
                            [events = std::move(events), watcher = std::move(shared), state]() mutable {
                              watch_config_directory(std::move(events), std::move(watcher), std::move(state));
                            })
      .detach();
  return {};
}

bool names_config(const platform::FileWatchEvent& event, const fs::path& config_path) {
  // Lost events may have included a save of the file.
  if (event.kind == platform::FileWatchEventKind::Rescan) return true;
  return std::any_of(event.paths.begin(), event.paths.end(),
                     [&](const fs::path& path) { return same_path_components(path, config_path); });
}

}  // namespace

bool same_path_components(const fs::path& a, const fs::path& b) {
  return components(a.native()) == components(b.native());
}

platform::FileWatchHandler ConfigEvents::sender(std::shared_ptr<ConfigEvents> events) {
  struct Side {
    std::shared_ptr<ConfigEvents> events;
    ~Side() { events->close(); }
  };
  auto side = std::make_shared<Side>();
  side->events = std::move(events);
  return [side](platform::FileWatchEvent event) { side->events->offer(std::move(event)); };
}

void ConfigEvents::offer(platform::FileWatchEvent event) {
  if (!names_config(event, config_path_)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_) return;
    pending_ = std::move(event);
  }
  changed_.notify_one();
}

std::optional<platform::FileWatchEvent> ConfigEvents::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return pending_ || closed_; });
  return std::exchange(pending_, std::nullopt);
}

void ConfigEvents::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.reset();
}

void ConfigEvents::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void watch_config_directory(std::shared_ptr<ConfigEvents> events, std::shared_ptr<platform::FileWatcher> watcher,
                            SharedGlobalConfig state) {
  while (std::optional<platform::FileWatchEvent> event = events->take()) {
    log::trace(kTarget, "Config directory saw event {}", event->debug());
    // Let a writer that saves in several steps finish; never under the lock.
    std::this_thread::sleep_for(kWatchDebounce);
    read_into_record(*events, state);
  }
  (void)watcher;  // dropped here, after the channel closed
}

void watch_config_file(const SharedGlobalConfig& state, const std::optional<mock_fs::FileStamp>& settled_on) {
  std::shared_ptr<const mock_fs::FileSystem> files = state->read()->fs;
  auto path = config_file_path(*files);
  if (!path) return;
  WatchSlot& slot = watch_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.running.reset();
  slot.waiting.reset();
  if (auto started = start_watching(slot, state, *path, settled_on, FirstRead::Here); !started) {
    // Used-up inotify limits are given back when other processes end, and a folder
    // may come back: every monitor pass tries again, without another line.
    log::error(kTarget, "Could not watch {}: {}", started.error().path.native(), started.error().error.debug());
    slot.waiting = state;
  }
}

void recheck_config_folder() {
  WatchSlot& slot = watch_slot();
  std::shared_ptr<platform::FileWatcher> watcher;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    watcher = slot.running.lock();
    if (!watcher && slot.waiting) {
      SharedGlobalConfig state = slot.waiting;
      std::shared_ptr<const mock_fs::FileSystem> files = state->read()->fs;
      auto path = config_file_path(*files);
      // Whatever was saved while nothing watched is read at once.
      if (path && start_watching(slot, state, *path, std::nullopt, FirstRead::OnTheThread)) {
        log::info(kTarget, "Watching {} now; reading it again", path->native());
      }
      return;
    }
  }
  if (watcher && watcher->recheck()) log::debug(kTarget, "the configuration folder's path leads to another folder now");
}

}  // namespace quorent::global_config
