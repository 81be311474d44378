// The write-back of a migrated record against another process saving the same
// file: each load runs in a forked child with its own temporary home, the peer
// is a real second process.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "global_config/state.h"
#include "mock_fs/directories.h"
#include "test_support/child_process.h"
#include "test_support/log_capture.h"
#include "test_support/small_fs.h"
#include "test_support/temp_env.h"

namespace quorent::global_config {
namespace {

namespace fs = std::filesystem;
using test_support::Child;
using test_support::exited;
using test_support::IsolatedHome;
using test_support::LogCapture;
using test_support::read_file;
using test_support::run_in_child;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "global_config::global_config";

// A record that every load migrates (the port 5555 and, in a home without git
// files, the identity keys), so every load writes back; "peer_version" is kept
// through the migration as an unknown member.
std::string peer_text(std::uint64_t version) {
  return R"({"creation_time":"2024-05-01T10:00:00Z","quorent_hub_port":5555,"peer_version":)" +
         std::to_string(version) + "}";
}

// The version a text carries, 0 when it carries none.
std::uint64_t version_in(const std::string& text) {
  constexpr std::string_view kKey = "\"peer_version\":";
  auto at = text.find(kKey);
  if (at == std::string::npos) return 0;
  at += kKey.size();
  while (at < text.size() && text[at] == ' ') ++at;
  return std::strtoull(text.c_str() + at, nullptr, 10);
}

// The real file system with a peer's action just before the replacement, and
// another just after it.
class PeerAroundReplaceFs : public mock_fs::RealFileSystem {
 public:
  explicit PeerAroundReplaceFs(std::function<void()> before, std::function<void()> after = [] {})
      : before_(std::move(before)), after_(std::move(after)) {}
  mock_fs::FsResult<mock_fs::ReplaceResult> replace_if_unchanged(const fs::path& path, std::string_view bytes,
                                                                 std::string_view expected) const override {
    before_();
    auto outcome = RealFileSystem::replace_if_unchanged(path, bytes, expected);
    after_();
    return outcome;
  }

 private:
  std::function<void()> before_;
  std::function<void()> after_;
};

class WriteBack : public ::testing::Test {
 protected:
  fs::path config_dir() const { return home_.config_location() / "Quorent"; }
  fs::path config_file() const { return config_dir() / "quorent_config.json"; }
  // Saves as an editor does: a whole new file renamed over the old one.
  void save(std::string_view text) const {
    fs::create_directories(config_dir());
    const fs::path temp = config_dir() / ".peer.tmp";
    std::ofstream(temp, std::ios::binary) << text;
    fs::rename(temp, config_file());
  }
  // Hidden entries of the folder: temporary files and directories.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(config_dir())) {
      if (entry.path().filename().native().starts_with(".")) names.push_back(entry.path().filename().native());
    }
    return names;
  }

  IsolatedHome home_;
};

// A second process holding the configuration folder's lock, as another
// watchdog does while it writes back, until it is killed.
std::unique_ptr<Child> hold_folder(const fs::path& folder) {
  return test_support::hold_folder_lock(folder, [] {
    for (;;) ::pause();
    return 0;
  });
}

// A save or a removal by another process between this process's read and its
// write-back wins, and the warning says which of the two happened. Another
// watchdog's write-back that does not end in time is waited for only so long.
// Once the watch runs, the record is the file as it stands, unmigrated; with no
// file there, the migrated record stays.
TEST_F(WriteBack, APeersSaveOrRemovalBeforeTheReplacementStands) {
  struct Case {
    const char* name;
    std::function<void()> peer;
    std::string warning;
    std::string file_after;  // empty: no file
    bool folder_held = false;
    std::uint16_t port;            // of the record once the watch runs
    std::uint64_t record_version;  // likewise
  };
  const std::vector<Case> cases = {
      {"save", [&] { save(peer_text(2)); },
       "the configuration file changed since it was read; keeping the other process's version", peer_text(2),
       false, 5555, 2},
      {"removal", [&] { fs::remove(config_file()); },
       "the configuration file was removed since it was read; not writing it back", "", false, 1123, 1},
      {"folder held", [] {},
       "another process's write-back of the configuration file did not end in time; not writing it back",
       peer_text(1), true, 5555, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save(peer_text(1));
    std::unique_ptr<Child> holder;
    if (c.folder_held) {
      holder = hold_folder(config_dir());
      ASSERT_NE(holder, nullptr);
    }
    EXPECT_EQ(run_in_child([&] {
                LogCapture& log = LogCapture::install();
                LoadEnvironment environment;
                environment.fs = std::make_shared<PeerAroundReplaceFs>(c.peer);
                SharedGlobalConfig shared = load_global_config(environment);
                if (!log.contains(log::Level::Warn, kTarget, c.warning)) return 3;
                const auto record_is_expected = [&] {
                  auto record = shared->read()->config;
                  return record->quorent_hub_port == c.port &&
                         version_in(*global_config_to_pretty_json(*record)) == c.record_version;
                };
                if (!record_is_expected()) return 2;
                // Past the pause before a re-read and the re-read itself: it stays.
                std::this_thread::sleep_for(300ms);
                return record_is_expected() ? 0 : 4;
              }),
              exited(0));
    EXPECT_EQ(fs::exists(config_file()), !c.file_after.empty());
    if (!c.file_after.empty()) {
      EXPECT_EQ(read_file(config_file()), c.file_after);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// The real file system on which the configuration folder cannot be locked: every
// attempt fails with `error`.
class UnlockableFolderFs : public mock_fs::RealFileSystem {
 public:
  explicit UnlockableFolderFs(std::errc error) : error_(error) {}
  int attempts() const { return attempts_; }

 protected:
  tl::expected<platform::DirectoryLock, std::error_code> take_replace_turn(const fs::path&,
                                                                           std::chrono::milliseconds) const override {
    ++attempts_;
    return tl::unexpected(std::make_error_code(error_));
  }

 private:
  std::errc error_;
  mutable int attempts_ = 0;
};

// The lock of the configuration folder failing. Where the error says that no
// process can lock the folder (a network file system that emulates flock with
// byte-range locks refuses an exclusive one on a folder, which is never open for
// writing, with EBADF; others have no locks, or none for folders; a folder its
// owner cannot read), no one has turns there: the migrated record is written back
// as a lone watchdog writes it, unknown values as the file had them, with one
// debug line and no warning. Any other error (descriptors or memory used up, an
// I/O error) is this attempt's own, and a peer may hold the turn meanwhile: the
// turn is not had, the file keeps its bytes and its inode, one warning says so and
// the file layer says why; once the watch runs the record is the file's. Never an
// error line, never anything temporary left.
TEST_F(WriteBack, AFolderLockThatFailsIsWrittenBackAloneOnlyWhereNoProcessCanLock) {
  constexpr std::string_view kExtra = R"("peer_extra":[1.50,{"b":2,"a":1e3}])";
  const std::string saved = R"({"creation_time":"2024-05-01T10:00:00Z","quorent_hub_port":5555,)" +
                            std::string(kExtra) + "}";
  struct Case {
    std::errc error;
    bool alone;  // else the turn is not had
  };
  const std::vector<Case> cases = {
      {std::errc::bad_file_descriptor, true},
      {std::errc::no_lock_available, true},
      {std::errc::operation_not_supported, true},
      {std::errc::invalid_argument, true},
      {std::errc::permission_denied, true},
      {std::errc::too_many_files_open, false},
      {std::errc::not_enough_memory, false},
      {std::errc::io_error, false},
  };
  for (const Case& c : cases) {
    const std::string reason = std::make_error_code(c.error).message();
    SCOPED_TRACE(reason);
    save(saved);
    const test_support::FileSnapshot before = test_support::snapshot(config_file());
    EXPECT_EQ(run_in_child([&] {
                // The capture is process-wide: a fork inherits what the parent logged,
                // a watcher left running by an earlier test included.
                LogCapture& log = LogCapture::install();
                log.clear();
                LoadEnvironment environment;
                auto fs = std::make_shared<UnlockableFolderFs>(c.error);
                environment.fs = fs;
                SharedGlobalConfig shared = load_global_config(environment);
                CHILD_CHECK(fs->attempts() == 1);
                int warnings = 0;
                for (const LogCapture::Line& line : log.lines()) {
                  CHILD_CHECK(line.level != log::Level::Error);
                  warnings += line.level == log::Level::Warn;
                }
                const auto file_layer = log.lines_of("mock_fs");
                CHILD_CHECK(file_layer.size() == 1);
                if (c.alone) {
                  CHILD_CHECK(warnings == 0 && file_layer[0].level == log::Level::Debug);
                  CHILD_CHECK(shared->read()->config->quorent_hub_port == 1123);
                } else {
                  CHILD_CHECK(warnings == 1 &&
                              log.contains(log::Level::Warn, kTarget,
                                           "could not take the turn to write the configuration file back (" +
                                               reason + "); not writing it back"));
                  CHILD_CHECK(file_layer[0].level == log::Level::Info &&
                              file_layer[0].message.find(reason) != std::string::npos);
                  CHILD_CHECK(shared->read()->config->quorent_hub_port == 5555);
                }
                return 0;
              }),
              exited(0));
    const std::string text = read_file(config_file());
    if (c.alone) {
      std::string compact = text;
      std::erase_if(compact, [](char c) { return c == ' ' || c == '\n'; });
      EXPECT_NE(compact.find(R"("quorent_hub_port":1123)"), std::string::npos) << "written back: " << text;
      EXPECT_NE(compact.find(kExtra), std::string::npos) << text;
    } else {
      EXPECT_EQ(test_support::snapshot(config_file()), before) << text;
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// Another process's turn in the configuration folder, taken before the load starts:
// once the load's write-back has begun (its temporary directory appears in the
// folder) it runs `during`, then keeps the turn until it is killed, or with
// `release` lets it go.
std::unique_ptr<Child> hold_turn_through(const fs::path& folder, const std::function<void()>& during, bool release) {
  int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0) return nullptr;
  if (::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_ONLYDIR) < 0) {
    ::close(watch);
    return nullptr;
  }
  auto holder = test_support::hold_folder_lock(folder, [&] {
    alignas(inotify_event) char events[4096];
    for (bool begun = false; !begun;) {
      const ssize_t length = ::read(watch, events, sizeof events);
      if (length <= 0) return 1;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        begun = begun || (event->len > 0 && std::strncmp(event->name, ".atomicwrite.", 13) == 0);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    during();
    if (release) return 0;
    for (;;) ::pause();
  });
  ::close(watch);
  return holder;
}

// A peer's save around the write-back that the write-back does not keep out of the
// file: made while another process holds the folder's turn (the write-back waits in
// vain, or finishes in a folder no longer at the path), or made just after the
// write-back met a removed file or replaced it. Once the watch runs, the record is
// the peer's, with no further save.
TEST_F(WriteBack, ThePeersSaveIsTheRecordOnceTheWatchRuns) {
  const auto text = [](int generation) {
    return R"({"creation_time":"2024-05-01T10:00:00Z","quorent_hub_port":5555,"generation":)" +
           std::to_string(generation) + "}";
  };
  const fs::path moved = config_dir().parent_path() / "Quorent.old";
  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<void()> after;
    // Run by another process holding the turn, once the write-back has begun.
    std::function<void()> during_turn;
    bool turn_released = false;
  };
  const std::vector<Case> cases = {
      {"saved by rename while another process holds the turn", [] {}, [] {}, [&] { save(text(77)); }},
      {"the folder replaced by one holding the save while another process holds the turn", [] {}, [] {},
       [&] {
         fs::rename(config_dir(), moved);
         save(text(77));
       },
       true},
      {"removed before the replacement and saved after it", [&] { fs::remove(config_file()); },
       [&] { save(text(77)); }, nullptr},
      {"saved just after the replacement", [] {}, [&] { save(text(77)); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config_dir());
    fs::remove_all(moved);
    save(text(5));
    // No other atomic write in the folder: the holder waits for the write-back's.
    std::ofstream(config_dir() / mock_fs::kExampleFileName) << "";
    std::unique_ptr<Child> holder;
    if (c.during_turn) {
      holder = hold_turn_through(config_dir(), c.during_turn, c.turn_released);
      ASSERT_NE(holder, nullptr);
    }
    EXPECT_EQ(run_in_child([&] {
                LoadEnvironment environment;
                environment.fs = std::make_shared<PeerAroundReplaceFs>(c.before, c.after);
                SharedGlobalConfig shared = load_global_config(environment);
                return shared->read()->config->generation == 77u ? 0 : 2;
              }),
              exited(0));
    EXPECT_EQ(read_file(config_file()), text(77));
  }
}

// Shared between the test and its peer process.
struct PeerProgress {
  std::atomic<std::uint64_t> saved{0};  // the last version whose rename is complete
  std::atomic<bool> stop{false};
};

// The peer saves versions 1, 2, ... by rename, each after the previous one is
// complete, aiming at the write-back: when a temporary entry appears in the
// folder it saves a burst of one to four versions at once (four times in five;
// the fifth time one version a little later), so that saves land before, during
// and after the replacement. After each load
// the file must be either this load's copy of the peer's latest complete save,
// or a peer save at least as new as the latest one complete before the file was
// read: anything else lost a save.
TEST_F(WriteBack, APeerSavingByRenameNeverLosesASave) {
  constexpr int kLoads = 100;
  save(peer_text(0));
  void* mapped = ::mmap(nullptr, sizeof(PeerProgress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* progress = new (mapped) PeerProgress;

  const std::string folder = config_dir().native();
  const std::string target = config_file().native();
  const std::string temp = (config_dir() / ".peer.tmp").native();
  // Only system calls in the peer: no allocation, no lock.
  Child peer([&] {
    int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_ONLYDIR) < 0) return 1;
    alignas(inotify_event) char events[4096];
    char text[256];
    std::uint64_t version = 0;
    std::uint64_t triggers = 0;
    while (!progress->stop.load(std::memory_order_relaxed)) {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      ssize_t length = ::read(watch, events, sizeof events);
      bool aimed = false;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        aimed = aimed || (event->len > 0 && std::strncmp(event->name, ".atomicwrite.", 13) == 0);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (!aimed) continue;
      // Some write-backs go unraced, so that replacements are checked too; a
      // save well after them gives the next load a record to migrate again.
      const bool unraced = ++triggers % 5 == 0;
      if (unraced) ::usleep(50'000);
      const std::uint64_t burst = unraced ? 1 : 1 + version % 4;
      for (std::uint64_t i = 0; i < burst; ++i) {
        ++version;
        int size = std::snprintf(text, sizeof text,
                                 R"({"creation_time":"2024-05-01T10:00:00Z","quorent_hub_port":5555,"peer_version":%llu})",
                                 static_cast<unsigned long long>(version));
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text, static_cast<std::size_t>(size)) != size || ::close(fd) != 0) return 1;
        if (::rename(temp.c_str(), target.c_str()) != 0) return 1;
        progress->saved.store(version, std::memory_order_release);
        ::usleep(static_cast<useconds_t>(version * 37 % 300));
      }
    }
    return 0;
  });
  // Time for the peer to start watching; a first load it misses is only not raced.
  std::this_thread::sleep_for(100ms);

  enum Result { kPeersFileKept = 0, kReplaced = 1, kLostByReplacing = 2, kLostByRestoring = 3, kUnexpected = 4 };
  int counts[5] = {};
  for (int load = 0; load < kLoads; ++load) {
    auto status = run_in_child([&] {
      SharedGlobalConfig shared = load_global_config();
      const std::uint64_t read = version_in(*global_config_to_pretty_json(*shared->read()->config));
      const std::uint64_t complete = progress->saved.load(std::memory_order_acquire);
      const std::string text = read_file(target);
      const std::uint64_t found = version_in(text);
      if (text.find('\n') != std::string::npos) {
        // This load's copy: it may stand only when no later save was complete
        // before it replaced the file (a later one would have replaced it).
        if (found != read) return kUnexpected;
        return complete > read ? kLostByReplacing : kReplaced;
      }
      return found < complete ? kLostByRestoring : kPeersFileKept;
    });
    ASSERT_TRUE(status.exit_code && *status.exit_code >= 0 && *status.exit_code <= 4);
    ++counts[*status.exit_code];
  }
  progress->stop = true;
  EXPECT_EQ(peer.wait_for(1min), exited(0));

  std::printf("loads %d: replaced %d, peer's file kept %d, lost by replacing %d, lost by restoring %d\n", kLoads,
              counts[kReplaced], counts[kPeersFileKept], counts[kLostByReplacing], counts[kLostByRestoring]);
  EXPECT_EQ(counts[kLostByReplacing], 0);
  EXPECT_EQ(counts[kLostByRestoring], 0);
  EXPECT_EQ(counts[kUnexpected], 0);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  ::munmap(mapped, sizeof(PeerProgress));
}

// Shared between the test, its loads and their peer.
struct TogetherProgress {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> replacing{0};        // loads that reached their write-back
  std::atomic<std::uint64_t> saved{0};  // the last version whose rename is complete
  std::atomic<bool> stop{false};
};

// Two or three loads started at the same moment, as watchdogs starting beside the
// product's processes, against a peer saving by rename in a tight loop. The loads
// set off their write-backs together (each waits for the others just before its
// replacement), and the peer saves until then and zero to two times more, so that
// its last save lands just before the replacements; or it does not save at all,
// and one load replaces the file while the others meet its copy. Once all are
// done the file must hold the peer's last complete save (as it saved it, or as a
// load migrated it) with its unknown value as the peer wrote it, and nothing
// temporary is left: a load that took another load's file for a peer's save
// would let the peer's save go.
TEST_F(WriteBack, LoadsStartedTogetherNeverLoseAPeersSave) {
  constexpr int kTrials = 16;
  constexpr std::string_view kExtra = R"([1.50,{"b":2,"a":1e3}])";
  void* mapped = ::mmap(nullptr, sizeof(TogetherProgress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const std::string target = config_file().native();
  const std::string temp = (config_dir() / ".peer.tmp").native();

  int lost = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    const int loaders = 2 + trial % 2;
    const int tail = trial / 2 % 4 - 1;  // -1: no save
    auto* progress = new (mapped) TogetherProgress;
    save(R"({"creation_time":"2024-05-01T10:00:00Z","quorent_hub_port":5555,"peer_extra":)" + std::string(kExtra) +
         R"(,"peer_version":0})");
    // Only system calls in the peer: no allocation, no lock.
    Child peer([&] {
      progress->ready.fetch_add(1);
      while (!progress->go.load(std::memory_order_acquire)) {
      }
      if (tail < 0) return 0;
      char text[256];
      int after = 0;
      for (std::uint64_t version = 1; after <= tail && !progress->stop.load(std::memory_order_relaxed); ++version) {
        if (progress->replacing.load(std::memory_order_acquire) >= loaders) ++after;
        int size = std::snprintf(
            text, sizeof text,
            R"({"creation_time":"2024-05-01T10:00:00Z","quorent_hub_port":5555,"peer_extra":%.*s,"peer_version":%llu})",
            static_cast<int>(kExtra.size()), kExtra.data(), static_cast<unsigned long long>(version));
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text, static_cast<std::size_t>(size)) != size || ::close(fd) != 0) return 1;
        if (::rename(temp.c_str(), target.c_str()) != 0) return 1;
        progress->saved.store(version, std::memory_order_release);
      }
      return 0;
    });
    std::vector<std::unique_ptr<Child>> loads;
    for (int i = 0; i < loaders; ++i) {
      loads.push_back(std::make_unique<Child>([&] {
        progress->ready.fetch_add(1);
        while (!progress->go.load(std::memory_order_acquire)) {
        }
        LoadEnvironment environment;
        environment.fs = std::make_shared<PeerAroundReplaceFs>([&] {
          progress->replacing.fetch_add(1, std::memory_order_acq_rel);
          const auto give_up = std::chrono::steady_clock::now() + 10s;
          while (progress->replacing.load(std::memory_order_acquire) < loaders &&
                 std::chrono::steady_clock::now() < give_up) {
          }
        });
        load_global_config(environment);
        return 0;
      }));
    }
    while (progress->ready.load() < loaders + 1) std::this_thread::sleep_for(1ms);
    progress->go.store(true, std::memory_order_release);
    for (auto& load : loads) EXPECT_EQ(load->wait_for(1min), exited(0));
    progress->stop = true;
    ASSERT_EQ(peer.wait_for(1min), exited(0));

    const std::string text = read_file(target);
    const std::uint64_t complete = progress->saved.load();
    if (version_in(text) != complete) ++lost;
    EXPECT_EQ(version_in(text), complete) << text;
    if (tail < 0) {
      EXPECT_NE(text.find('\n'), std::string::npos) << "unraced, a load replaced the file: " << text;
    }
    std::string compact = text;
    std::erase_if(compact, [](char c) { return c == ' ' || c == '\n'; });
    EXPECT_NE(compact.find(R"("peer_extra":)" + std::string(kExtra)), std::string::npos) << text;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  std::printf("trials %d: peer's last save lost %d\n", kTrials, lost);
  ::munmap(mapped, sizeof(TogetherProgress));
}

}  // namespace
}  // namespace quorent::global_config
