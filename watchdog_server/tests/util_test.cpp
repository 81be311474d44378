#include "watchdog_server/util.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "test_support/log_capture.h"
#include "test_support/temp_env.h"
#include "test_util.h"

namespace quorent::watchdog_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::TempDir;

// "7" in full width (U+FF17), a superscript two (U+00B2), a vulgar half (U+00BD),
// an Arabic-Indic four (U+0664).
const std::string kFullWidthSeven = "\xef\xbc\x97";
const std::string kSuperscriptTwo = "\xc2\xb2";
const std::string kVulgarHalf = "\xc2\xbd";
const std::string kArabicFour = "\xd9\xa4";

struct NameCase {
  std::string name;
  std::optional<std::pair<std::uint32_t, std::string>> scanned;  // pid, name
  bool product;  // removed by the clean-up when not alive
};

const std::vector<NameCase>& name_cases() {
  static const std::vector<NameCase> cases = {
      {"42-Quorent.exe", {{42, "Quorent.exe"}}, true},
      {"+42-x", {{42, "x"}}, false},
      {"4294967295-x", {{4294967295u, "x"}}, false},
      {"4294967296-x", std::nullopt, false},
      {"-42-x", std::nullopt, false},
      {" 42-x", std::nullopt, false},
      {"42", std::nullopt, false},
      {"+-Quorent", std::nullopt, false},
      {"-Quorent", std::nullopt, true},
      {"0-x", {{0, "x"}}, false},
      {"42-", {{42, ""}}, false},
      {"42-Quorent-deep.exe", {{42, "Quorent"}}, true},
      {"42-quorent.exe", {{42, "quorent.exe"}}, false},
      {"42-xQuorent", {{42, "xQuorent"}}, false},
      {"watchdog.lock", std::nullopt, false},
      {kFullWidthSeven + "-Quorent.exe", std::nullopt, true},
      {kSuperscriptTwo + kVulgarHalf + kArabicFour + "-Quorent", std::nullopt, true},
      {"42-Quorent\x01.exe", std::nullopt, false},
      {"42-Quo\nrent", std::nullopt, false},
      {"42-Quorent\xc2\x85", std::nullopt, false},  // C1 control
      {"42-Quorent\xff", std::nullopt, false},      // not UTF-8
  };
  return cases;
}

TEST(MonitoringNames, ScanAndCleanUpReadNamesDifferently) {
  for (const auto& c : name_cases()) {
    auto id = parse_monitoring_file_name(c.name);
    if (c.scanned) {
      ASSERT_TRUE(id.has_value()) << c.name;
      EXPECT_EQ(id->pid, c.scanned->first) << c.name;
      EXPECT_EQ(id->name, c.scanned->second) << c.name;
    } else {
      EXPECT_FALSE(id.has_value()) << c.name;
    }
    EXPECT_EQ(is_product_monitoring_file_name(c.name), c.product) << c.name;
  }
}

TEST(MonitoringNames, KeyPathAndDebugForm) {
  ProcessIdentifier id{"Quorent.exe", 42, {}};
  EXPECT_EQ(id.key(), "42-Quorent.exe");
  EXPECT_EQ(monitoring_path(id, "/m"), fs::path("/m/42-Quorent.exe"));
  id.file = "/m/42-Quorent.exe-deep";
  EXPECT_EQ(monitoring_path(id, "/m"), fs::path("/m/42-Quorent.exe-deep"));
  EXPECT_EQ(debug_form(std::vector<ProcessIdentifier>{{"a\"b\\c", 1, {}}, {"x", 2, {}}}),
            R"([ProcessIdentifier { name: "a\"b\\c", pid: 1 }, ProcessIdentifier { name: "x", pid: 2 }])");
  // The file is where a process was seen, not who it is.
  EXPECT_EQ(id, (ProcessIdentifier{"Quorent.exe", 42, "/elsewhere"}));
}

// A monitoring directory holding every name of the table, a directory and links with
// product names, and a product file outside it that a link points at.
class MonitoringDir : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& c : name_cases()) dir.touch(c.name);
    fs::create_directory(dir.path() / "1-Quorent.dir");
    fs::create_directory(outside.path() / "x");
    target = outside.touch("9-Quorent.target");
    fs::create_symlink(target, dir.path() / "2-Quorent.link");
    fs::create_symlink(outside.path() / "x", dir.path() / "3-Quorent.dirlink");
    fs::create_symlink(dir.path() / "missing", dir.path() / "4-Quorent.dangling");
  }

  std::set<std::string> remaining() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
    return names;
  }

  TempDir dir;
  TempDir outside;
  fs::path target;
};

TEST_F(MonitoringDir, ScanYieldsRegularFilesOnceByKey) {
  dir.touch("42-Quorent-other.exe");  // same key as 42-Quorent-deep.exe
  auto ids = scan_base_dir(dir.path());

  std::set<std::string> keys;
  for (const auto& id : ids) {
    EXPECT_TRUE(keys.insert(id.key()).second) << "key twice: " << id.key();
    EXPECT_EQ(id.file.parent_path(), dir.path());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(id.file))) << id.file;
    EXPECT_TRUE(parse_monitoring_file_name(id.file.filename().string()).has_value());
  }
  std::set<std::string> expected;
  for (const auto& c : name_cases()) {
    if (c.scanned) expected.insert(std::to_string(c.scanned->first) + "-" + c.scanned->second);
  }
  EXPECT_EQ(keys, expected);
  auto deep = std::find_if(ids.begin(), ids.end(), [](const auto& id) { return id.key() == "42-Quorent"; });
  ASSERT_NE(deep, ids.end());
  EXPECT_TRUE(deep->file.filename() == "42-Quorent-deep.exe" || deep->file.filename() == "42-Quorent-other.exe");
}

TEST_F(MonitoringDir, CleanUpRemovesOnlyDeadProductFiles) {
  LogCapture::install().clear();
  // The process announced by the two-hyphen file is alive: its real file stays.
  remove_old_monitoring_files(dir.path(), {dir.path() / "42-Quorent-deep.exe"});

  std::set<std::string> expected = {"1-Quorent.dir", "2-Quorent.link", "3-Quorent.dirlink",
                                    "4-Quorent.dangling", "42-Quorent-deep.exe"};
  std::size_t removed = 0;
  for (const auto& c : name_cases()) {
    if (!c.product) {
      expected.insert(c.name);
    } else if (c.name != "42-Quorent-deep.exe") {
      ++removed;
    }
  }
  EXPECT_EQ(remaining(), expected);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_directory(outside.path() / "x"));
  EXPECT_TRUE(LogCapture::install().contains(log::Level::Debug, "watchdog_server::util",
                                      "Watchdog removed " + std::to_string(removed) + " old monitoring files"));
}

TEST_F(MonitoringDir, AlivePathsCompareByComponent) {
  remove_old_monitoring_files(dir.path(), {fs::path(dir.path().string() + "//42-Quorent.exe")});
  EXPECT_TRUE(remaining().contains("42-Quorent.exe"));
  EXPECT_FALSE(remaining().contains(kFullWidthSeven + "-Quorent.exe"));
}

TEST(PathComponentsKey, EqualExactlyWhenThePathsAreEqual) {
  const std::pair<const char*, const char*> pairs[] = {
      {"/m/42-Quorent.exe", "/m/42-Quorent.exe"}, {"/m//42-Quorent.exe", "/m/42-Quorent.exe"},
      {"//m///42-Quorent.exe", "/m/42-Quorent.exe"}, {"/m/42-Quorent.exe/", "/m/42-Quorent.exe"},
      {"/m/./42-Quorent.exe", "/m/42-Quorent.exe"}, {"m/42-Quorent.exe", "/m/42-Quorent.exe"},
      {"/m/42-Quorent.exe", "/m/42-Quorent.ex"},    {"/m/a/../42-Quorent.exe", "/m/42-Quorent.exe"},
      {"", "/"},                                    {"/m/", "/m//"},
  };
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(path_components_key(a) == path_components_key(b), fs::path(a) == fs::path(b)) << a << " vs " << b;
  }
}

// The clean-up of a pass deletes only what its scan listed, as the scan found it.
TEST(MonitoringDirCleanUp, LeavesFilesAnnouncedOrTouchedAfterTheScanBegan) {
  TempDir dir;
  auto an_hour_ago = std::chrono::system_clock::now() - 1h;
  const char* stale[] = {"101-Quorent.exe", "102-Quorent.exe", "103-Quorent.exe", "104-Quorent.exe"};
  for (const char* name : stale) testing::set_modified_at(dir.touch(name), an_hour_ago);
  // Dated after the scan begins (a clock set back, or a write racing the listing).
  testing::set_modified_at(dir.touch("105-Quorent.exe"), std::chrono::system_clock::now() + 1h);

  auto scan = scan_monitoring_dir(dir.path());
  ASSERT_EQ(scan.product_files.size(), 5u);
  // After the scan: a new announcement, a touch, a file replaced under the same name.
  dir.touch("106-Quorent.exe");
  testing::set_modified_relative(dir.path() / "102-Quorent.exe", 0s);
  testing::set_modified_at(dir.touch("103-Quorent.new"), an_hour_ago);
  fs::rename(dir.path() / "103-Quorent.new", dir.path() / "103-Quorent.exe");
  fs::remove(dir.path() / "104-Quorent.exe");

  LogCapture::install().clear();
  remove_old_monitoring_files(scan, {});
  EXPECT_EQ(fs::exists(dir.path() / "101-Quorent.exe"), false) << "stale and untouched";
  EXPECT_EQ(fs::exists(dir.path() / "102-Quorent.exe"), true) << "touched after the scan";
  EXPECT_EQ(fs::exists(dir.path() / "103-Quorent.exe"), true) << "replaced after the scan";
  EXPECT_EQ(fs::exists(dir.path() / "105-Quorent.exe"), true) << "dated after the scan began";
  EXPECT_EQ(fs::exists(dir.path() / "106-Quorent.exe"), true) << "announced after the scan";
  // A file gone in between is no failure.
  EXPECT_TRUE(LogCapture::install().contains(log::Level::Debug, "watchdog_server::util",
                                             "Watchdog removed 1 old monitoring files"));
  for (const auto& line : LogCapture::install().lines()) EXPECT_NE(line.level, log::Level::Warn) << line.message;
}

// An entry that cannot be inspected is left out of the scan, named as an announcement
// when its name reads as one, and left in place by the clean-up, which warns about it.
// When entries fail and no file of interest can be looked at, the scan gives nothing
// but the error: the one announcement there may be the one that fails, or the folder
// may refuse every entry.
TEST(MonitoringDirScan, AnEntryThatCannotBeInspectedAffectsOnlyItself) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::set<std::string> failing;
    int error;
    std::set<std::string> listed;  // keys
    std::set<std::string> unseen;  // keys
    bool refused;
  };
  const Case cases[] = {
      {"one announcement of two", {"7-Quorent.exe", "8-Quorent.exe", "watchdog.lock"}, {"8-Quorent.exe"},
       EIO, {"7-Quorent.exe"}, {"8-Quorent.exe"}, false},
      {"an announcement beside a leftover of the product", {"-Quorent", "8-Quorent-deep.exe"},
       {"8-Quorent-deep.exe"}, ESTALE, {}, {"8-Quorent"}, false},
      {"a leftover that announces nothing", {"7-Quorent.exe", "-Quorent"}, {"-Quorent"}, EIO,
       {"7-Quorent.exe"}, {}, false},
      {"gone since the listing", {"7-Quorent.exe", "8-Quorent.exe"}, {"8-Quorent.exe"},
       ENOENT, {"7-Quorent.exe"}, {}, false},
      {"the only announcement, beside the lock", {"8-Quorent.exe", "watchdog.lock"}, {"8-Quorent.exe"},
       EIO, {}, {}, true},
      {"every announcement", {"7-Quorent.exe", "8-x"}, {"7-Quorent.exe", "8-x"}, EACCES, {},
       {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& name : c.files) testing::set_modified_relative(dir.touch(name), -1h);
    auto scan = scan_monitoring_dir(
        dir.path(), testing::failing_for([&](std::string_view name) { return c.failing.contains(std::string(name)); },
                                         c.error));
    std::set<std::string> listed;
    for (const auto& id : scan.ids) listed.insert(id.key());
    std::set<std::string> unseen;
    for (const auto& id : scan.unseen) {
      unseen.insert(id.key());
      EXPECT_TRUE(c.failing.contains(id.file.filename().string())) << id.file;
      EXPECT_FALSE(id.modified.has_value());
    }
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(unseen, c.unseen);
    if (c.refused) {
      EXPECT_EQ(scan.error, std::error_code(c.error, std::generic_category()));
      EXPECT_TRUE(scan.product_files.empty());
      continue;
    }
    EXPECT_FALSE(scan.error) << scan.error.message();

    LogCapture::install().clear();
    remove_old_monitoring_files(scan, {});
    // A file the listing could not look at is left, whatever its name.
    for (const auto& name : c.failing) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
    const auto warning = "Watchdog could not remove old monitoring file: " +
                         std::error_code(c.error, std::generic_category()).message();
    EXPECT_EQ(LogCapture::install().contains(log::Level::Warn, "watchdog_server::util", warning), c.error != ENOENT);
  }
}

TEST(MonitoringDirMissing, ScanListsNothingAndCleanUpWarns) {
  TempDir dir;
  auto missing = dir.path() / "gone";
  // Removed since the pass made it: nothing to supervise in this pass, no stop.
  auto removed = scan_monitoring_dir(missing);
  EXPECT_TRUE(removed.ids.empty());
  EXPECT_FALSE(removed.error);
  // A file where the directory belongs cannot be listed: empty too, with the reason.
  auto blocked = scan_monitoring_dir(dir.touch("file"));
  EXPECT_TRUE(blocked.ids.empty());
  EXPECT_TRUE(blocked.product_files.empty());
  EXPECT_EQ(blocked.error, std::errc::not_a_directory);

  LogCapture::install().clear();
  remove_old_monitoring_files(missing, {});
  EXPECT_TRUE(LogCapture::install().contains(log::Level::Warn, "watchdog_server::util",
                                      "Watchdog could not remove old monitoring file: No such file or directory"));
  EXPECT_TRUE(LogCapture::install().contains(log::Level::Debug, "watchdog_server::util",
                                      "Watchdog removed 0 old monitoring files"));
}

// Makes removing one file fail: a read-only directory for a normal user, the
// immutable attribute for root (who may remove from read-only directories).
class UnremovableFile {
 public:
  UnremovableFile(const fs::path& dir, const fs::path& file) : dir_(dir), file_(file) {
    if (::geteuid() != 0) {
      fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
      active_ = true;
    } else {
      active_ = set_immutable(true);
    }
  }
  ~UnremovableFile() {
    if (!active_) return;
    if (::geteuid() != 0) {
      fs::permissions(dir_, fs::perms::owner_all);
    } else {
      set_immutable(false);
    }
  }
  bool active() const { return active_; }

 private:
  bool set_immutable(bool on) {
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  fs::path dir_;
  fs::path file_;
  bool active_ = false;
};

TEST(MonitoringDirUnwritable, FailedRemovalIsWarnedAndLeft) {
  TempDir dir;
  auto stuck = dir.touch("7-Quorent.exe");
  UnremovableFile guard(dir.path(), stuck);
  if (!guard.active()) GTEST_SKIP() << "this file system cannot make a file unremovable";
  LogCapture::install().clear();
  remove_old_monitoring_files(dir.path(), {});
  EXPECT_TRUE(fs::exists(stuck));
  bool warned = false;
  for (const auto& line : LogCapture::install().lines()) {
    warned = warned || (line.level == log::Level::Warn && line.target == "watchdog_server::util" &&
                        line.message.starts_with("Watchdog could not remove old monitoring file " +
                                                 stuck.string() + ": "));
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace quorent::watchdog_server
