// The load of the shared configuration, each case in a forked child with its own
// temporary home: the configuration and data directories, the session properties
// and the feature table are process-wide.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "application/fatal_stop.h"
#include "defaults/properties.h"
#include "global_config/config_file.h"
#include "global_config/config_migrations.h"
#include "global_config/git_identity.h"
#include "global_config/state.h"
#include "json/date_time.h"
#include "load_child.h"
#include "load_once.h"
#include "platform/file_ops.h"
#include "test_support/child_process.h"
#include "test_support/log_capture.h"
#include "test_support/small_fs.h"
#include "test_support/temp_env.h"
#include "unknown_members_fixture.h"

namespace quorent::global_config {
namespace {

namespace fs = std::filesystem;
using mock_fs::FsResult;
using test_support::exited;
using test_support::IsolatedHome;
using test_support::LogCapture;
using test_support::read_file;
using test_support::run_in_child;
using namespace std::chrono_literals;

// The real file system (or one of its seams) with hooks: a read that lets a peer
// write next, and a write that fails. Counts the reads of files as text.
class HookedFs : public mock_fs::FileSystem {
 public:
  explicit HookedFs(std::shared_ptr<const mock_fs::RealFileSystem> real = std::make_shared<mock_fs::RealFileSystem>())
      : real_(std::move(real)) {}

  mutable std::function<void()> after_first_read;
  std::function<void()> before_create;
  bool fail_writes = false;
  mutable std::atomic<int> reads{0};

  FsResult<fs::path> executable_path() const override { return real_->executable_path(); }
  FsResult<void> copy_file(const fs::path& a, const fs::path& b) const override { return real_->copy_file(a, b); }
  FsResult<void> move_file(const fs::path& a, const fs::path& b) const override { return real_->move_file(a, b); }
  tl::expected<void, std::error_code> create_file(const fs::path& p) const override { return real_->create_file(p); }
  FsResult<mock_fs::Bytes> read_file(const fs::path& p) const override { return real_->read_file(p); }
  FsResult<void> write_file(const fs::path& p, std::string_view bytes, bool atomic) const override {
    if (fail_writes) return tl::unexpected(mock_fs::FsError::io(std::make_error_code(std::errc::read_only_file_system)));
    return real_->write_file(p, bytes, atomic);
  }
  FsResult<void> write_atomically_no_overwrite(const fs::path& p, std::string_view bytes) const override {
    if (before_create) before_create();
    if (fail_writes) return tl::unexpected(mock_fs::FsError::io(std::make_error_code(std::errc::read_only_file_system)));
    return real_->write_atomically_no_overwrite(p, bytes);
  }
  FsResult<mock_fs::ReplaceResult> replace_if_unchanged(const fs::path& p, std::string_view bytes,
                                                        std::string_view expected) const override {
    if (fail_writes) return tl::unexpected(mock_fs::FsError::io(std::make_error_code(std::errc::read_only_file_system)));
    return real_->replace_if_unchanged(p, bytes, expected);
  }
  FsResult<mock_fs::FileTime> modified_time(const fs::path& p) const override { return real_->modified_time(p); }
  FsResult<fs::path> config_dir() const override { return real_->config_dir(); }
  FsResult<fs::path> data_dir() const override { return real_->data_dir(); }
  std::string_view product_dir_name() const override { return real_->product_dir_name(); }
  FsResult<void> remove_file(const fs::path& p) const override { return real_->remove_file(p); }
  FsResult<void> remove_file_if_exists(const fs::path& p) const override { return real_->remove_file_if_exists(p); }
  FsResult<std::string> read_file_to_string(const fs::path& p) const override {
    ++reads;
    auto text = real_->read_file_to_string(p);
    if (after_first_read) std::exchange(after_first_read, nullptr)();
    return text;
  }
  FsResult<mock_fs::StampedText> read_file_to_string_stamped(const fs::path& p) const override {
    ++reads;
    auto text = real_->read_file_to_string_stamped(p);
    if (after_first_read) std::exchange(after_first_read, nullptr)();
    return text;
  }
  FsResult<mock_fs::FileStamp> file_stamp(const fs::path& p) const override { return real_->file_stamp(p); }
  std::unique_ptr<mock_fs::FileSystem> with_exe_path(const fs::path& p) const override { return real_->with_exe_path(p); }
  FsResult<void> create_dir_all(const fs::path& p) const override { return real_->create_dir_all(p); }

 private:
  std::shared_ptr<const mock_fs::RealFileSystem> real_;
};

// The real file system with its times cut to whole seconds, as ext3, HFS+ or ext4
// with 128-byte inodes keep them: for machines where no such file system can be
// mounted.
class WholeSecondFs : public mock_fs::RealFileSystem {
 protected:
  mock_fs::FileStamp with_kept_times(const mock_fs::FileStamp& stamp) const override {
    constexpr std::int64_t kSecond = 1'000'000'000;
    const auto cut = [](std::int64_t ns) { return ns - (ns % kSecond + kSecond) % kSecond; };
    mock_fs::FileStamp kept = stamp;
    kept.modified_ns = cut(stamp.modified_ns);
    kept.changed_ns = cut(stamp.changed_ns);
    return kept;
  }
};

struct FileIdentity {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const fs::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  return {info.st_ino, static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

std::string property(std::string_view key) {
  auto properties = defaults::get_session_properties();
  auto it = properties.find(std::string(key));
  return it == properties.end() ? "<unset>" : it->second;
}

class Load : public ::testing::Test {
 protected:
  fs::path config_file() const { return home_.config_location() / "Quorent" / "quorent_config.json"; }
  fs::path install_time_file() const { return home_.data_location() / "Quorent" / "com.quorent.data" / "install_time"; }
  void put(const fs::path& path, std::string_view text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A load with an injected launcher that only records the address.
  LoadEnvironment environment(std::shared_ptr<const mock_fs::FileSystem> fs = nullptr) {
    LoadEnvironment env;
    if (fs) env.fs = std::move(fs);
    env.open_browser = [this](const std::string& address) -> tl::expected<void, std::string> {
      opened_.push_back(address);
      return {};
    };
    env.retry_pause = 1ms;
    return env;
  }

  IsolatedHome home_;
  std::vector<std::string> opened_;
};

TEST_F(Load, MissingFileIsCreatedOnceWithANewRecord) {
  EXPECT_EQ(run_in_child([&] {
              LogCapture& log = LogCapture::install();
              log.clear();  // not what the parent logged before the fork
              SharedGlobalConfig shared = load_global_config(environment());
              auto state = shared->read();
              CHILD_CHECK(state->created && !state->fault && !state->load_error && !state->observed);
              CHILD_CHECK(state->config->generation == 62u && state->config->enable_telemetry == true);
              CHILD_CHECK(log.contains(log::Level::Error, "global_config::global_config",
                                       "failed to read config, using default: File system error"));
              auto text = read_config_text(mock_fs::RealFileSystem());
              CHILD_CHECK(text && *text == *global_config_to_pretty_json(*state->config));
              // Generation 62 shows the welcome in the hub: no browser.
              CHILD_CHECK(opened_.empty());
              // The install time is stored from the new record, without properties.
              CHILD_CHECK(read_file(install_time_file()) ==
                          "\"" + json::format_date_time(state->config->creation_time) + "\"");
              CHILD_CHECK(property("did_recover_install_time") == "<unset>");
              return 0;
            }),
            exited(0));
}

TEST_F(Load, TwoProcessesStartingTogetherCreateTheFileExactlyOnce) {
  for (int round = 0; round < 3; ++round) {
    fs::remove(config_file());
    // The start: both children go once the parent has let go of the pipe, at once, or
    // when it is gone; a signal on disk could go missing (a file not made, or removed
    // with the home) and leave a child waiting for ever.
    int start[2];
    ASSERT_EQ(::pipe2(start, O_CLOEXEC), 0);
    auto body = [&] {
      ::close(start[1]);
      char byte = 0;
      while (::read(start[0], &byte, 1) < 0 && errno == EINTR) {
      }
      SharedGlobalConfig shared = load_global_config(environment());
      auto state = shared->read();
      if (state->fault) return 3;
      auto on_disk = read_config(mock_fs::RealFileSystem());
      if (!on_disk || on_disk->creation_time != state->config->creation_time) return 4;
      return state->created ? 10 : 20;
    };
    test_support::Child first(body);
    test_support::Child second(body);
    ::close(start[1]);
    ::close(start[0]);
    auto a = first.wait_for(60s);
    auto b = second.wait_for(60s);
    ASSERT_TRUE(a && b);
    std::vector<int> codes{a->exit_code.value_or(-1), b->exit_code.value_or(-1)};
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{10, 20})) << "round " << round;
  }
}

// A forked child whose body lets an exception out (a fatal stop of the load, for
// one) ends there: carried on into its copy of the test, it would tear the fixture
// down, the home that the parent and the other children use included.
TEST_F(Load, AChildWhoseBodyThrowsEndsThereAndLeavesTheHomeAlone) {
  put(config_file(), "{}");
  test_support::Child child([]() -> int { throw std::runtime_error("failed to spawn thread"); });
  EXPECT_EQ(child.wait_for(60s), exited(test_support::kChildThrewExitCode));
  EXPECT_TRUE(fs::exists(config_file()));
}

TEST_F(Load, FaultyFileIsNeverTouchedAndIsDiagnosed) {
  const std::string faulty = "{\n  \"num_of_suggestions\": 3,\n}\n";
  put(config_file(), faulty);
  const FileIdentity before = identity_of(config_file());
  EXPECT_EQ(run_in_child([&] {
              SharedGlobalConfig shared = load_global_config(environment());
              auto state = shared->read();
              CHILD_CHECK(state->fault && !state->created);
              CHILD_CHECK(state->load_error &&
                          state->load_error->rfind("Serialization(Error(\"trailing comma\", line: 3", 0) == 0);
              CHILD_CHECK(property("recovered_config_success") == "true");
              CHILD_CHECK(property("did_recover_install_time") == "false");
              CHILD_CHECK(opened_.empty());
              // Refused while in fault, whatever the record.
              CHILD_CHECK(!write_config(*state));
              return 0;
            }),
            exited(0));
  EXPECT_EQ(read_file(config_file()), faulty);
  EXPECT_EQ(identity_of(config_file()), before);

  put(config_file(), "{\n  \"creation_time\": 5\n}");
  EXPECT_EQ(run_in_child([&] {
              SharedGlobalConfig shared = load_global_config(environment());
              CHILD_CHECK(shared->read()->fault);
              CHILD_CHECK(property("recovered_config_success") == "false");
              CHILD_CHECK(property("recovered_config_error").find("invalid type") != std::string::npos);
              return 0;
            }),
            exited(0));
}

TEST_F(Load, FailOnFaultyConfigEndsTheProcessOnlyForExactlyTrue) {
  put(config_file(), "not json");
  for (const auto& [value, code] : std::vector<std::pair<std::string, int>>{{"true", 255}, {"True", 0}, {"1", 0}, {"", 0}}) {
    home_.env().set("FAIL_ON_FAULTY_CONFIG", value);
    EXPECT_EQ(run_in_child([&] {
                load_global_config(environment());
                return 0;
              }),
              exited(code))
        << value;
  }
  // A missing file never ends the process.
  fs::remove(config_file());
  home_.env().set("FAIL_ON_FAULTY_CONFIG", "true");
  EXPECT_EQ(run_in_child([&] { return load_global_config(environment())->read()->created ? 0 : 1; }), exited(0));
}

TEST_F(Load, MigrationsChangeOnlyWhatNeedsIt) {
  struct Case {
    std::string name;
    std::string members;
    bool rewritten;
    std::function<bool(const GlobalConfig&)> check;
  };
  const std::string complete = R"("deep_completions_work_mode": "Hybrid", "enable_telemetry": false, )"
                               R"("snippets_enabled_v2": false, "guuid": "g", "gusr": {"dgc": "u"})";
  const std::vector<Case> cases = {
      {"nothing to do", complete + R"(, "quorent_hub_port": 5556)", false,
       [](const GlobalConfig& c) { return c.quorent_hub_port == 5556 && c.guuid == "g"; }},
      {"hub port 5555", complete + R"(, "quorent_hub_port": 5555)", true,
       [](const GlobalConfig& c) { return c.quorent_hub_port == 1123; }},
      {"work mode from hosted Enabled",
       R"("hosted_deep_completions_enabled": "Enabled", "enable_telemetry": true, "snippets_enabled_v2": true)", true,
       [](const GlobalConfig& c) { return c.deep_completions_work_mode == DeepCompletionsWorkMode::CloudOnly; }},
      {"work mode without hosted", R"("enable_telemetry": true)", true,
       [](const GlobalConfig& c) { return c.deep_completions_work_mode == DeepCompletionsWorkMode::LocalOnly; }},
      {"telemetry for generation 62", R"("deep_completions_work_mode": "LocalOnly", "generation": 62)", true,
       [](const GlobalConfig& c) { return c.enable_telemetry == true; }},
      {"telemetry without generation", R"("deep_completions_work_mode": "LocalOnly")", true,
       [](const GlobalConfig& c) { return c.enable_telemetry == false; }},
  };
  for (const Case& c : cases) {
    const std::string text = "{\"creation_time\": \"2024-05-01T10:00:00Z\", " + c.members + "}";
    put(config_file(), text);
    const FileIdentity before = identity_of(config_file());
    EXPECT_EQ(run_in_child([&] {
                SharedGlobalConfig shared = load_global_config(environment());
                auto state = shared->read();
                CHILD_CHECK(!state->fault && !state->created);
                CHILD_CHECK(c.check(*state->config));
                auto on_disk = read_config(mock_fs::RealFileSystem());
                CHILD_CHECK((on_disk && *on_disk == *state->config) || !c.rewritten);
                return 0;
              }),
              exited(0))
        << c.name;
    if (c.rewritten) {
      EXPECT_NE(read_file(config_file()), text) << c.name;
    } else {
      EXPECT_EQ(read_file(config_file()), text) << c.name;
      EXPECT_EQ(identity_of(config_file()), before) << c.name;
    }
  }
}

// No git file gives an identity: the record is written back with both keys null at
// every load, while a re-read by the watcher never writes.
TEST_F(Load, AnIdentityNoGitFileGivesIsWrittenBackAsNullAtEveryLoad) {
  if (load_child::machine_git_identity()) GTEST_SKIP() << "a git file outside the temporary home names a user";
  put(config_file(), R"({"creation_time": "2024-05-01T10:00:00Z", "deep_completions_work_mode": "Hybrid", )"
                     R"("enable_telemetry": true, "snippets_enabled_v2": false, "quorent_hub_port": 5556})");
  const std::string peer = R"({"creation_time": "2024-05-01T10:00:00Z", "quorent_hub_port": 4000})";
  for (int load = 1; load <= 2; ++load) {
    SCOPED_TRACE(load);
    const FileIdentity before = identity_of(config_file());
    EXPECT_EQ(run_in_child([&] {
                SharedGlobalConfig shared = load_global_config(environment());
                CHILD_CHECK(!shared->read()->config->guuid && !shared->read()->config->gusr);
                CHILD_CHECK(identity_of(config_file()) != before);
                if (load == 1) return 0;
                // A peer's save, without the identity too, reaches the record through
                // the watcher and stays as it was saved.
                const fs::path staged = config_file().string() + ".peer";
                put(staged, peer);
                fs::rename(staged, config_file());
                const FileIdentity saved = identity_of(config_file());
                const auto until = std::chrono::steady_clock::now() + 20s;
                while (shared->read()->config->quorent_hub_port != 4000 && std::chrono::steady_clock::now() < until) {
                  std::this_thread::sleep_for(10ms);
                }
                CHILD_CHECK(shared->read()->config->quorent_hub_port == 4000);
                std::this_thread::sleep_for(300ms);
                CHILD_CHECK(read_file(config_file()) == peer && identity_of(config_file()) == saved);
                return 0;
              }),
              exited(0));
    if (load == 1) {
      const std::string written = read_file(config_file());
      EXPECT_NE(written.find("\"guuid\": null"), std::string::npos) << written;
      EXPECT_NE(written.find("\"gusr\": null"), std::string::npos) << written;
      EXPECT_NE(written.find("\"quorent_hub_port\": 5556"), std::string::npos) << written;
    }
  }
}

TEST_F(Load, WriteBackKeepsUnknownMembersAndAPeersSave) {
  put(config_file(), R"({"creation_time": "2024-05-01T10:00:00Z", "future_key": {"a": [1, 2.5]}, "quorent_hub_port": 5555, "later": "x"})");
  EXPECT_EQ(run_in_child([&] {
              load_global_config(environment());
              return 0;
            }),
            exited(0));
  const std::string written = read_file(config_file());
  EXPECT_NE(written.find("\"quorent_hub_port\": 1123"), std::string::npos) << written;
  EXPECT_NE(written.find("\"creation_time\": \"2024-05-01T10:00:00Z\",\n  \"future_key\": {\n    \"a\": [\n      1,\n      "
                         "2.5\n    ]\n  },\n  \"guuid\""),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("\"quorent_hub_port\": 1123,\n  \"later\": \"x\",\n  \"manually_selected_model\""),
            std::string::npos)
      << written;

  // Another process saves between this process's read and its write-back.
  const std::string original = R"({"creation_time": "2024-05-01T10:00:00Z", "quorent_hub_port": 5555})";
  const std::string peer = R"({"creation_time": "2024-05-01T10:00:00Z", "quorent_hub_port": 4000})";
  put(config_file(), original);
  EXPECT_EQ(run_in_child([&] {
              LogCapture& log = LogCapture::install();
              log.clear();  // not what the parent logged before the fork
              auto hooked = std::make_shared<HookedFs>();
              hooked->after_first_read = [&] { put(config_file(), peer); };
              SharedGlobalConfig shared = load_global_config(environment(hooked));
              // Once the watch runs, the record is the save the write-back kept.
              CHILD_CHECK(shared->read()->config->quorent_hub_port == 4000);
              CHILD_CHECK(log.contains(log::Level::Warn, "global_config::global_config",
                                       "the configuration file changed since it was read; keeping the other "
                                       "process's version"));
              return 0;
            }),
            exited(0));
  EXPECT_EQ(read_file(config_file()), peer);
}

// Waits until the clock that file times come from is past the file's last change
// (as `files` gives its time) by the coarsest step a file system may cut that time
// to: only then can a later change of the file in place be told from it by its
// times. False when the file cannot be looked at.
bool wait_past_change(const mock_fs::FileSystem& files, const fs::path& path) {
  auto stamp = files.file_stamp(path);
  if (!stamp) return false;
  const std::int64_t changed = stamp->changed_ns;
  while (platform::file_clock_ns() < changed + platform::coarsest_time_step_ns(changed)) {
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A record the load keeps as it is: nothing to migrate, nothing written.
std::string kept_record_text(int generation) {
  return R"({"creation_time": "2024-05-01T10:00:00Z", "deep_completions_work_mode": "Hybrid", )"
         R"("enable_telemetry": false, "snippets_enabled_v2": false, "guuid": "g", "gusr": {"dgc": "u"}, )"
         R"("generation": )" + std::to_string(generation) + "}";
}

// A record the load reads and keeps as it is, and a peer acting on the file right
// after that read, before the watch is set up. Once the watch runs the record is
// the file at the path, with no further save; when nothing happened, the file is
// read once.
TEST_F(Load, OnceTheWatchRunsTheRecordIsTheFileAtThePath) {
  const auto text = kept_record_text;
  const fs::path folder = config_file().parent_path();
  const fs::path moved = folder.parent_path() / "Quorent.old";
  struct Case {
    const char* name;
    std::function<void()> peer;
    std::uint64_t generation;  // of the record once the watch runs
    int reads;                 // of the file by then
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, 55, 1},
      {"a save by rename",
       [&] {
         put(folder / "peer.tmp", text(77));
         fs::rename(folder / "peer.tmp", config_file());
       },
       77, 2},
      // The same file, of the same length: only its times tell.
      {"a save in place", [&] { std::ofstream(config_file(), std::ios::binary | std::ios::trunc) << text(77); }, 77, 2},
      // Its modification time put back too, as `touch -r` or an archiver does: only
      // the change time tells.
      {"a save in place with the modification time put back",
       [&] {
         const fs::file_time_type modified = fs::last_write_time(config_file());
         std::ofstream(config_file(), std::ios::binary | std::ios::trunc) << text(77);
         fs::last_write_time(config_file(), modified);
       },
       77, 2},
      {"another folder at the path",
       [&] {
         fs::rename(folder, moved);
         put(config_file(), text(77));
       },
       77, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::remove_all(moved);
    put(config_file(), text(55));
    ASSERT_TRUE(wait_past_change(mock_fs::RealFileSystem(), config_file()));
    EXPECT_EQ(run_in_child([&] {
                auto hooked = std::make_shared<HookedFs>();
                hooked->after_first_read = c.peer;
                SharedGlobalConfig shared = load_global_config(environment(hooked));
                CHILD_CHECK(shared->read()->config->generation == c.generation);
                // Past the pause before a re-read and the re-read itself: nothing more comes.
                std::this_thread::sleep_for(300ms);
                CHILD_CHECK(shared->read()->config->generation == c.generation);
                CHILD_CHECK(hooked->reads == c.reads);
                return 0;
              }),
              exited(0));
  }
}

// Where the file system keeps whole seconds (ext3, HFS+, FAT, ext4 with 128-byte
// inodes, some network exports), a save right after the load's read can leave the
// stamp as it was: the same file, or a new one that got the old one's number back,
// of the same length, within the same second. Once the watch runs, the record is
// still the file at the path; a file saved two seconds or more before the start is
// read once. On a loop-mounted ext4 with 128-byte inodes where the machine allows it,
// and on the real file system with its times cut to whole seconds everywhere.
TEST_F(Load, WhereFileTimesAreWholeSecondsTheRecordIsStillTheFileAtThePath) {
  const auto text = kept_record_text;
  const fs::path folder = config_file().parent_path();
  struct Case {
    const char* name;
    std::function<void()> peer;
    bool saved_long_before;
    std::uint64_t generation;  // of the record once the watch runs
    int reads;                 // of the file by then
  };
  const auto save_by_rename = [&](int generation) {
    put(folder / "peer.tmp", text(generation));
    fs::rename(folder / "peer.tmp", config_file());
  };
  const std::vector<Case> cases = {
      {"a save in place of the same length",
       [&] { std::ofstream(config_file(), std::ios::binary | std::ios::trunc) << text(77); }, false, 77, 2},
      // The second new file may get the number of the file read, freed by the first.
      {"two saves by rename",
       [&] {
         save_by_rename(66);
         save_by_rename(77);
       },
       false, 77, 2},
      {"nothing, the file saved two seconds before", [] {}, true, 55, 1},
  };
  struct Mode {
    const char* name;
    bool mounted;
  };
  std::vector<Mode> modes = {{"times cut to whole seconds", false}};
  if (test_support::whole_second_fs_available()) {
    modes.push_back({"ext4 with 128-byte inodes", true});
  } else {
    std::printf("no ext4 can be loop-mounted here: whole seconds only by cutting the times\n");
  }
  // The child's answer when the peer's save left a stamp unlike the one read (it fell
  // in the next second, or the number did not come back): the round showed nothing
  // the fine clock would not, and is made again, a few times at most.
  constexpr int kNothingShown = 10;
  for (const Mode& m : modes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(m.name) + ": " + c.name);
      test_support::ChildStatus status;
      for (int round = 0; round < 5; ++round) {
        fs::remove_all(folder);
        status = run_in_child([&] {
          if (m.mounted) CHILD_CHECK(test_support::mount_whole_second_fs(home_.config_location()));
          std::shared_ptr<const mock_fs::RealFileSystem> real =
              m.mounted ? std::make_shared<mock_fs::RealFileSystem>() : std::make_shared<WholeSecondFs>();
          auto hooked = std::make_shared<HookedFs>(real);
          constexpr std::int64_t kSecond = 1'000'000'000;
          // Early in a second, so that the save and the peer's are likely in one.
          while (!c.saved_long_before && platform::file_clock_ns() % kSecond > kSecond / 5) {
            std::this_thread::sleep_for(5ms);
          }
          put(config_file(), text(55));
          if (c.saved_long_before) CHILD_CHECK(wait_past_change(*real, config_file()));
          bool shown = c.saved_long_before;
          hooked->after_first_read = [&] {
            auto before = real->file_stamp(config_file());
            c.peer();
            auto after = real->file_stamp(config_file());
            shown = shown || (before && after && *before == *after);
          };
          SharedGlobalConfig shared = load_global_config(environment(hooked));
          CHILD_CHECK(shared->read()->config->generation == c.generation);
          // Past the pause before a re-read and the re-read itself: nothing more comes.
          std::this_thread::sleep_for(300ms);
          CHILD_CHECK(shared->read()->config->generation == c.generation);
          CHILD_CHECK(hooked->reads == c.reads);
          return shown ? 0 : kNothingShown;
        });
        if (status != exited(kNothingShown)) break;
      }
      if (status == exited(kNothingShown)) {
        std::printf("%s, %s: no round left the stamp as it was\n", m.name, c.name);
      } else {
        EXPECT_EQ(status, exited(0));
      }
    }
  }
}

// A migration of one known key writes the file back with every key the record
// does not know where it stood, at every level, in the written layout.
TEST_F(Load, AMigrationWritesUnknownMembersBackWhereTheyStood) {
  const std::string expected = unknown_members_fixture();
  const std::string before = expected;
  std::string migrated = expected;
  constexpr std::string_view kPort = "\"quorent_hub_port\": 1123";
  const auto at = migrated.find(kPort);
  ASSERT_NE(at, std::string::npos);
  migrated.replace(at, kPort.size(), "\"quorent_hub_port\": 5555");
  for (const std::string& text : {migrated, reordered_compact(migrated)}) {
    put(config_file(), text);
    EXPECT_EQ(run_in_child([&] {
                SharedGlobalConfig shared = load_global_config(environment());
                auto state = shared->read();
                CHILD_CHECK(state->config->quorent_hub_port == 1123);
                const auto nested = state->config->onboarding->unknown_members.find("nested_future_key");
                CHILD_CHECK(nested.has_value() && *nested == 1);
                return 0;
              }),
              exited(0))
        << text;
    EXPECT_EQ(read_file(config_file()), expected) << text;
  }
}

// A migration's write-back gives every number of a key the record does not know
// as the file wrote it, wherever it stands: between known keys, deep in arrays
// and objects, in the member records and in the records of a list. The known
// keys keep the writer's forms.
TEST_F(Load, AMigrationWritesUnknownNumbersBackAsTheyWereRead) {
  // Values of the fixture that the number replaces, each once.
  const std::string_view places[] = {
      "\"future_between\": 2.5",                       // between known keys
      "\"nested\": [\n      1,",                       // in an array in an unknown object
      "\"nested_future_key\": 1",                      // in a member record
      "\"case_sensitive\": false",                     // in a record of a list
      "\"masks_version\": 3",                          // in the list's own record
      "\"since\": -1",                                 // four levels into a member record
      "18446744073709551615,\n    -9223372036854775808", // in an array after the last known key
  };
  const std::string numbers[] = {
      "123456789012345678901234567890", "18446744073709551616", "-9223372036854775809", "-0", "1e-400",
      "1e5", "3.1415926535897932384626", "-0.0", "1E+05", "0.50",
  };
  for (const std::string& number : numbers) {
    std::string expected = unknown_members_fixture();
    for (std::string_view place : places) {
      const auto at = expected.find(place);
      ASSERT_NE(at, std::string::npos) << place;
      std::string replaced(place);
      const auto value = replaced.find_last_of(" \n") + 1;
      const auto comma = replaced.find(',', value);
      replaced.replace(value, comma == std::string::npos ? std::string::npos : comma - value, number);
      expected.replace(at, place.size(), replaced);
    }
    std::string migrated = expected;
    constexpr std::string_view kPort = "\"quorent_hub_port\": 1123";
    migrated.replace(migrated.find(kPort), kPort.size(), "\"quorent_hub_port\": 5555");
    put(config_file(), migrated);
    EXPECT_EQ(run_in_child([&] {
                SharedGlobalConfig shared = load_global_config(environment());
                CHILD_CHECK(shared->read()->config->quorent_hub_port == 1123);
                return 0;
              }),
              exited(0))
        << number;
    EXPECT_EQ(read_file(config_file()), expected) << number;
  }
}

TEST_F(Load, AFailedWriteBackIsLoggedAndTheProcessGoesOn) {
  const std::string text = R"({"creation_time": "2024-05-01T10:00:00Z", "quorent_hub_port": 5555})";
  put(config_file(), text);
  EXPECT_EQ(run_in_child([&] {
              LogCapture& log = LogCapture::install();
              log.clear();  // not what the parent logged before the fork
              auto hooked = std::make_shared<HookedFs>();
              hooked->fail_writes = true;
              SharedGlobalConfig shared = load_global_config(environment(hooked));
              // Nothing was written: once the watch runs, the record is the file as it stands.
              CHILD_CHECK(shared->read()->config->quorent_hub_port == 5555);
              bool logged = false;
              for (const auto& line : log.lines_of("global_config::global_config")) {
                logged = logged || (line.level == log::Level::Error && line.message.rfind("could not update config: Fs(", 0) == 0);
              }
              CHILD_CHECK(logged);
              return 0;
            }),
            exited(0));
  EXPECT_EQ(read_file(config_file()), text);
}

TEST_F(Load, FailedCreationFallsBackToARereadOrAFaultyDefault) {
  // Nothing can be written and nothing is there: a fresh default in fault.
  EXPECT_EQ(run_in_child([&] {
              auto hooked = std::make_shared<HookedFs>();
              hooked->fail_writes = true;
              SharedGlobalConfig shared = load_global_config(environment(hooked));
              auto state = shared->read();
              CHILD_CHECK(state->fault && !state->created && state->load_error);
              CHILD_CHECK(state->config->generation == 0u && state->config->enable_telemetry == false);
              CHILD_CHECK(opened_.empty());
              return 0;
            }),
            exited(0));
  // A peer creates the file between the read and the creation: its record, unmigrated.
  const std::string peer = R"({"creation_time": "2020-01-01T00:00:00Z", "quorent_hub_port": 5555})";
  fs::remove(config_file());
  EXPECT_EQ(run_in_child([&] {
              LogCapture& log = LogCapture::install();
              log.clear();  // not what the parent logged before the fork
              auto hooked = std::make_shared<HookedFs>();
              hooked->before_create = [&] { put(config_file(), peer); };
              SharedGlobalConfig shared = load_global_config(environment(hooked));
              auto state = shared->read();
              CHILD_CHECK(!state->fault && !state->created && !state->load_error);
              CHILD_CHECK(state->config->quorent_hub_port == 5555);
              CHILD_CHECK(json::format_date_time(state->config->creation_time) == "2020-01-01T00:00:00Z");
              CHILD_CHECK(log.contains(log::Level::Error, "global_config::global_config",
                                       "Could not create config: File system error "
                                       "(AtomicWrites(Internal(File exists (os error 17))))"));
              CHILD_CHECK(opened_.empty());
              return 0;
            }),
            exited(0));
  EXPECT_EQ(read_file(config_file()), peer);
}

// The configuration and data directories on disks that refuse writes. A new
// installation runs on a default record in fault, an existing file that wants a
// write-back keeps its bytes and its inode; each failed write is logged once with the
// system's cause, and no empty or partial file is left on either disk.
TEST_F(Load, DisksThatRefuseWritesLeaveEveryFileWholeAndSayWhyOnce) {
  if (!test_support::small_fs_available()) GTEST_SKIP() << "no private mounts on this machine";
  const fs::path config_disk = home_.config_location();
  const fs::path data_disk = home_.data_location();
  const std::string existing = R"({"creation_time": "2024-05-01T10:00:00Z", "quorent_hub_port": 5555})";
  for (const auto& fault : test_support::kDiskFaults) {
    for (bool file_exists : {false, true}) {
      SCOPED_TRACE(std::string(fault.name) + (file_exists ? " write-back" : " creation"));
      EXPECT_EQ(run_in_child([&] {
                  LogCapture& log = LogCapture::install();
                  log.clear();  // not what the parent logged before the fork
                  CHILD_CHECK(test_support::mount_small_fs(config_disk) && test_support::mount_small_fs(data_disk));
                  fs::create_directories(config_file().parent_path());
                  fs::create_directories(install_time_file().parent_path());
                  if (file_exists) put(config_file(), existing);
                  const auto before = test_support::snapshot(config_file());
                  CHILD_CHECK(test_support::apply_disk_fault(config_disk, fault.fault));
                  CHILD_CHECK(test_support::apply_disk_fault(data_disk, fault.fault));
                  SharedGlobalConfig shared = load_global_config(environment());
                  const bool in_fault = shared->read()->fault;
                  const bool created = shared->read()->created;
                  const std::string cause = fmt::format("(os error {})", fault.error);
                  std::vector<std::string> failures;
                  for (const auto& message : log.messages_of("global_config::global_config")) {
                    if (message.find(cause) != std::string::npos) failures.push_back(message);
                  }
                  CHILD_CHECK(test_support::snapshot(config_file()) == before);
                  CHILD_CHECK(test_support::leftovers(config_disk).empty() && test_support::leftovers(data_disk).empty());
                  CHILD_CHECK(!fs::exists(install_time_file()));
                  if (file_exists) {
                    // The disk keeps the old text, and once the watch runs the record is that text.
                    CHILD_CHECK(!in_fault);
                    CHILD_CHECK(shared->read()->config->quorent_hub_port == 5555);
                    CHILD_CHECK(failures.size() == 2);
                    CHILD_CHECK(failures[0].rfind("could not store install time: ", 0) == 0);
                    CHILD_CHECK(failures[1].rfind("could not update config: Fs(", 0) == 0);
                  } else {
                    CHILD_CHECK(in_fault && !created && opened_.empty());
                    CHILD_CHECK(failures.size() == 2);
                    CHILD_CHECK(failures[0].rfind("could not store install time: ", 0) == 0);
                    CHILD_CHECK(failures[1].rfind("Could not create config: File system error (", 0) == 0);
                  }
                  return 0;
                }),
                exited(0));
    }
  }
}

TEST_F(Load, InstallTimeIsRecoveredAndReconciled) {
  // A stored time wins over a new record's clock.
  put(install_time_file(), " \"2024-01-01T01:00:00+01:00\"\n");
  EXPECT_EQ(run_in_child([&] {
              SharedGlobalConfig shared = load_global_config(environment());
              auto state = shared->read();
              CHILD_CHECK(json::format_date_time(state->config->creation_time) == "2024-01-01T00:00:00Z");
              CHILD_CHECK(property("did_recover_install_time") == "true");
              CHILD_CHECK(property("recovered_install_time") == "1704067200000000000");
              return 0;
            }),
            exited(0));
  // Unchanged: the object is not rewritten.
  EXPECT_EQ(read_file(install_time_file()), " \"2024-01-01T01:00:00+01:00\"\n");

  // An existing record whose time differs by a nanosecond keeps its own.
  put(config_file(), R"({"creation_time": "2024-01-01T00:00:00.000000001Z", "deep_completions_work_mode": "Hybrid",
                       "enable_telemetry": true, "snippets_enabled_v2": true})");
  EXPECT_EQ(run_in_child([&] {
              LogCapture& log = LogCapture::install();
              log.clear();  // not what the parent logged before the fork
              SharedGlobalConfig shared = load_global_config(environment());
              CHILD_CHECK(property("recovered_install_time_match") == "false");
              CHILD_CHECK(property("recovered_install_time") == "1704067200000000000");
              CHILD_CHECK(log.contains(log::Level::Warn, "global_config::global_config",
                                       "installation id InstallTime { installation_time: 2024-01-01T00:00:00Z } "
                                       "doesn't match config id 1704067200000000001"));
              return 0;
            }),
            exited(0));

  // Unreadable stored values read as absent: the record's time is stored again.
  for (const std::string stored : {"1704067200", "2024-01-01T00:00:00Z", "", "\"2024-01-01T00:00:00Z\" \"x\""}) {
    put(install_time_file(), stored);
    EXPECT_EQ(run_in_child([&] {
                load_global_config(environment());
                CHILD_CHECK(property("recovered_install_time_match") == "true");
                CHILD_CHECK(property("recovered_install_time") == "<unset>");
                return 0;
              }),
              exited(0))
        << stored;
    EXPECT_EQ(read_file(install_time_file()), "\"2024-01-01T00:00:00.000000001Z\"") << stored;
  }
}

TEST_F(Load, ConfigIdWrapsInSigned64Bits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1970-01-01T00:00:00Z", "0"},
      {"1969-12-31T23:59:59.999999999Z", "-1"},
      {"2001-09-09T01:46:40Z", "1000000000000000000"},
      {"2262-04-11T23:47:16.854775807Z", "9223372036854775807"},
      {"2262-04-11T23:47:16.854775808Z", "-9223372036854775808"},
  };
  for (const auto& [text, id] : cases) {
    auto time = json::parse_date_time(text);
    ASSERT_TRUE(time) << text;
    EXPECT_EQ(config_id_of(*time), id) << text;
  }
}

TEST(LoadOnceCell, LoadsOnceForConcurrentTouchesAndStopsOnReentryOrAfterFailure) {
  std::atomic<int> loads{0};
  LoadOnce<std::shared_ptr<int>> once([&] {
    ++loads;
    std::this_thread::sleep_for(20ms);
    return std::make_shared<int>(7);
  });
  std::shared_ptr<int> a;
  std::shared_ptr<int> b;
  std::thread first([&] { a = once.get(); });
  std::thread second([&] { b = once.get(); });
  first.join();
  second.join();
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(a, b);

  EXPECT_EQ(run_in_child([] {
              LoadOnce<std::shared_ptr<int>>* self = nullptr;
              LoadOnce<std::shared_ptr<int>> reentrant([&] { return self->get(); });
              self = &reentrant;
              try {
                reentrant.get();
              } catch (const application::FatalStop& stop) {
                CHILD_CHECK(stop.message() == kReentrantLoadText);
              }
              // The failed load leaves every later touch a stop as well.
              try {
                reentrant.get();
              } catch (const application::FatalStop& stop) {
                CHILD_CHECK(stop.message() == kLoadFailedText);
                return 0;
              }
              return 1;
            }),
            exited(0));
}

}  // namespace
}  // namespace quorent::global_config
