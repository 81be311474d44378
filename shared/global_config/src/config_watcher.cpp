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

// The running watcher, for the monitor pass's look at the folder's path; its thread
// owns it.
std::mutex watcher_mutex;
std::weak_ptr<platform::FileWatcher> running_watcher;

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
    // Whatever came during the pause is covered by the read that starts now; what
    // comes during the read calls for another.
    events->clear();
    std::shared_ptr<const mock_fs::FileSystem> files = state->read()->fs;
    // Read and parse with no lock held: a slow or stalled file must not hold up the
    // readers of the record (every event sent waits for the read lock).
    auto fresh = read_config(*files);
    if (fresh) {
      auto record = std::make_shared<const GlobalConfig>(std::move(*fresh));
      // The old record goes once its last reader lets it go, never under the lock.
      std::shared_ptr<const GlobalConfig> old;
      {
        auto guard = state->write();
        old = std::exchange(guard->config, std::move(record));
      }
      old.reset();
      platform::return_free_heap();
    } else {
      log::error(kTarget, "Could not refresh config: {}", fresh.error().debug());
    }
  }
  (void)watcher;  // dropped here, after the channel closed
}

void watch_config_file(const SharedGlobalConfig& state) {
  std::shared_ptr<const mock_fs::FileSystem> files = state->read()->fs;
  auto path = config_file_path(*files);
  if (!path) return;
  auto events = std::make_shared<ConfigEvents>(*path);
  auto watcher = platform::FileWatcher::create(ConfigEvents::sender(events), kWatchDebounce);
  if (!watcher) {
    log::error(kTarget, "Could not watch {}: {}", path->native(), watcher.error().debug());
    return;
  }
  if (auto watched = watcher->watch(*path); !watched) {
    log::error(kTarget, "Could not watch {}: {}", path->native(), watched.error().debug());
    return;
  }
  if (fs::path parent = path->parent_path(); !parent.empty()) {
    if (auto watched = watcher->watch(parent); !watched) {
      log::error(kTarget, "Could not watch {}: {}", parent.native(), watched.error().debug());
      return;
    }
  }
  auto shared = std::make_shared<platform::FileWatcher>(std::move(*watcher));
  {
    std::lock_guard<std::mutex> lock(watcher_mutex);
    running_watcher = shared;
  }
  // Detached: it keeps its own reference to the state for the rest of the process.
  application::spawn_thread(std::string(kWatcherThreadName),
                            [events = std::move(events), watcher = std::move(shared), state]() mutable {
                              watch_config_directory(std::move(events), std::move(watcher), std::move(state));
                            })
      .detach();
}

void recheck_config_folder() {
  std::shared_ptr<platform::FileWatcher> watcher;
  {
    std::lock_guard<std::mutex> lock(watcher_mutex);
    watcher = running_watcher.lock();
  }
  if (watcher && watcher->recheck()) log::debug(kTarget, "the configuration folder's path leads to another folder now");
}

}  // namespace quorent::global_config
