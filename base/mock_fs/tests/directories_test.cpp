/*
 * Checks directory discovery, creation and seeding against an isolated home whose environment each
 * test adjusts. The checks cover location variables with their tilde and UTF-8 rules, the roaming
 * fallback, private permissions, paths holding something other than a folder, the installation
 * root, copying of installed files, disk faults and process-wide caching. Checks that touch state
 * lasting for the whole process run in a child process through run_in_child. The child reports by
 * exit code, and each distinct nonzero code names the step that failed.
 */
#include "mock_fs/directories.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>

#include "mock_fs/file_system.h"
#include "test_support/child_process.h"
#include "test_support/log_capture.h"
#include "test_support/process_state.h"
#include "test_support/small_fs.h"
#include "test_support/temp_env.h"

namespace quorent::mock_fs {
namespace {

namespace fs = std::filesystem;
using test_support::exited;
using test_support::IsolatedHome;
using test_support::read_file;
using test_support::run_in_child;

// Creates missing parents and writes in binary, replacing any earlier content, so the file holds
// exactly the given bytes.
void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Masking drops the set-id and sticky bits, so comparisons see only the read, write and execute
// permissions.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// Runs a test body with the process's current directory moved somewhere harmless.
class CurrentDirectory {
 public:
  // The destructor restores the previous directory, so a relative location such as "~cfg" lands
  // under the test root and the change does not outlive the test.
  explicit CurrentDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~CurrentDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

class Directories : public ::testing::Test {
 protected:
  // Points the roaming folder at roaming() by default, so a rejected location variable falls back
  // there.
  Directories() { home_.env().set("XDG_CONFIG_HOME", roaming()); }
  fs::path roaming() const { return home_.root() / "roaming"; }
  IsolatedHome home_;
};

// Each value is used for both variables. An empty value or one that is not valid UTF-8 is ignored
// and falls back to roaming; "~cfg" is not expanded and stays relative.
TEST_F(Directories, LocationVariablesFollowTheTildeAndValidityRules) {
  struct Case {
    std::string value;
    fs::path expected_base;
  };
  const fs::path home = home_.home();
  const std::vector<Case> cases = {
      {"~", home},
      {"~/cfg", home / "cfg"},
      {"~\\cfg", fs::path(home.native() + "\\cfg")},
      {"~cfg", "~cfg"},  // relative to the current directory, unchanged
      {(home_.root() / "elsewhere").native(), home_.root() / "elsewhere"},
      {"", roaming()},
      {"\xff\xfe", roaming()},
      {"bad\xed\xa0\x80", roaming()},  // an encoded surrogate
  };
  // Makes the relative "~cfg" case resolve under the test root.
  CurrentDirectory cwd(home_.root());
  for (const Case& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    home_.env().set(kConfigLocationVar, c.value);
    home_.env().set(kDataLocationVar, c.value);

    auto data = init_data_dir();
    ASSERT_TRUE(data) << data.error().diagnostic();
    EXPECT_EQ(*data, c.expected_base / "Quorent");
    // init_data_dir only computes a path, unlike init_config_dir, which creates and seeds the
    // folder.
    EXPECT_FALSE(fs::exists(*data)) << "the data directory is never created";

    auto config = init_config_dir();
    ASSERT_TRUE(config) << config.error().diagnostic();
    EXPECT_EQ(*config, c.expected_base / "Quorent");
    EXPECT_TRUE(fs::is_directory(*config));
    // Removes the folder so the next case starts with none and is seeded afresh.
    fs::remove_all(*config);
  }
}

TEST_F(Directories, RoamingFolderIsAnAbsoluteXdgConfigHomeElseDotConfigInTheProfile) {
  home_.env().unset(kConfigLocationVar);
  home_.env().unset(kDataLocationVar);
  EXPECT_EQ(init_data_dir(), roaming() / "Quorent");

  // A relative XDG_CONFIG_HOME is not used, so the roaming folder becomes ".config" in the
  // profile.
  home_.env().set("XDG_CONFIG_HOME", "relative/xdg");
  EXPECT_EQ(init_data_dir(), home_.home() / ".config" / "Quorent");
  home_.env().unset("XDG_CONFIG_HOME");
  EXPECT_EQ(init_config_dir(), home_.home() / ".config" / "Quorent");
  EXPECT_TRUE(fs::is_directory(home_.home() / ".config" / "Quorent"));

  // Only the roaming source is replaced; every other member keeps its default.
  DirectorySources no_roaming{.roaming_app_data = [] { return std::optional<fs::path>(); }};
  auto data = init_data_dir(no_roaming);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind(), FsErrorKind::NoDataDir);
}

// With a umask of 0, a plain mkdir would give group and others access; the folder must still end
// up as owner-only 0700.
TEST_F(Directories, NewConfigDirectoryIsPrivateWhateverTheUmask) {
  auto config = [] {
    test_support::ScopedUmask open_to_all(0);
    return init_config_dir();
  }();
  ASSERT_TRUE(config);
  EXPECT_EQ(mode_of(*config), fs::perms::owner_all);
}

// Anything but a folder (or a link to one) at the directory's path fails with the
// error that names it; a link that loops or leads nowhere is an error too, never
// an exception, and nothing is made where a link points.
TEST_F(Directories, ConfigDirectoryFailsWhenItsPathIsNoFolder) {
  const fs::path dir = home_.config_location() / "Quorent";
  const fs::path elsewhere = home_.root() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::errc error;
  };
  // A file or FIFO makes is_directory false without a status error, so the creation error
  // file_exists is returned. A dangling link fails status with no_such_file, so creation is
  // retried five times and that error returned. A loop returns its status error at once.
  const std::vector<Case> cases = {
      {"a file", [&] { put(dir, "not a directory"); }, std::errc::file_exists},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(dir.c_str(), 0600), 0); }, std::errc::file_exists},
      {"a dangling link", [&] { fs::create_symlink(elsewhere, dir); }, std::errc::no_such_file_or_directory},
      {"a link loop", [&] { fs::create_symlink("Quorent", dir); }, std::errc::too_many_symbolic_link_levels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.config_location());
    fs::create_directories(home_.config_location());
    c.plant();
    auto config = init_config_dir();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), FsErrorKind::Io);
    EXPECT_TRUE(config.error().os_error() == c.error) << config.error().diagnostic();
    // Nothing may be created at the place the link points.
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
  }

  fs::remove_all(home_.config_location());
  fs::create_directories(elsewhere);
  fs::create_directories(home_.config_location());
  // A link to an existing folder counts as the folder, and seeding writes through it.
  fs::create_directory_symlink(elsewhere, dir);
  auto config = init_config_dir();
  ASSERT_TRUE(config) << config.error().diagnostic();
  EXPECT_TRUE(fs::exists(elsewhere / kExampleFileName)) << "a link to a folder is the folder";
}

// The root is the grandparent of the executable's folder. "/a/b/X" has folder "/a/b" and parent
// "/a", giving root "/"; "/a/X" has parent "/", which has no filename, so the result is NoParent.
TEST(InstallationRoot, IsTwoLevelsAboveTheExecutablesDirectory) {
  struct Case {
    fs::path exe;
    std::optional<fs::path> root;
  };
  const std::vector<Case> cases = {
      {"/opt/quorent/bin/x64/WD-Quorent", fs::path("/opt/quorent")},
      {"/x/y/z/WD-Quorent", fs::path("/x")},
      {"/a/b/WD-Quorent", fs::path("/")},
      {"/a/WD-Quorent", std::nullopt},
      {"/WD-Quorent", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    DirectorySources sources{.executable_path = [&] { return tl::expected<fs::path, std::error_code>(c.exe); }};
    auto root = installation_root(sources);
    if (c.root) {
      EXPECT_EQ(root, *c.root);
    } else {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().kind(), FsErrorKind::NoParent);
    }
  }
  // A failure to find the executable surfaces as Io, not NoParent.
  DirectorySources unknown{.executable_path = [] {
    return tl::expected<fs::path, std::error_code>(tl::unexpect, std::make_error_code(std::errc::permission_denied));
  }};
  EXPECT_EQ(installation_root(unknown).error().kind(), FsErrorKind::Io);
}

class Seeding : public Directories {
 protected:
  fs::path install() const { return home_.root() / "install"; }
  // The executable sits at install/app/bin, so the installation root is install(). With roaming
  // unavailable, roaming_app_data yields nothing.
  DirectorySources installed_sources(bool roaming_available) const {
    DirectorySources sources;
    fs::path exe = install() / "app" / "bin" / "WD-Quorent";
    sources.executable_path = [exe] { return tl::expected<fs::path, std::error_code>(exe); };
    if (!roaming_available) sources.roaming_app_data = [] { return std::optional<fs::path>(); };
    return sources;
  }
  static std::string golden_example() {
    return read_file(fs::path(QUORENT_MOCK_FS_TEST_DATA) / "QuorentExample.toml");
  }
};

TEST_F(Seeding, NewDirectoryGetsTheInstalledFilesAndTheExample) {
  put(install() / "quorent_config.json", "{\"installed\": true}\n");
  put(install() / "Quorent.toml", "[installed]\n");
  auto config = init_config_dir(installed_sources(true));
  ASSERT_TRUE(config);
  EXPECT_EQ(read_file(*config / "quorent_config.json"), "{\"installed\": true}\n");
  EXPECT_EQ(read_file(*config / "Quorent.toml"), "[installed]\n");
  const std::string example = read_file(*config / "QuorentExample.toml");
  EXPECT_EQ(example, golden_example());
  // Pins the example's exact length, so a change to the embedded text must also update this
  // number.
  EXPECT_EQ(example.size(), 1819u);
}

// A name already present is skipped before reading the source, so the user's own files and example
// stay as they are and only the missing file is placed.
TEST_F(Seeding, ExistingFilesAreKeptAndOnlyMissingOnesArePlaced) {
  fs::path dir = home_.config_location() / "Quorent";
  put(dir / "quorent_config.json", "{\"mine\": 1}");
  put(dir / "QuorentExample.toml", "# edited by the user\n");
  put(install() / "quorent_config.json", "{\"installed\": true}\n");
  put(install() / "Quorent.toml", "[installed]\n");

  ASSERT_EQ(init_config_dir(installed_sources(true)), dir);
  EXPECT_EQ(read_file(dir / "quorent_config.json"), "{\"mine\": 1}");
  EXPECT_EQ(read_file(dir / "Quorent.toml"), "[installed]\n");
  EXPECT_EQ(read_file(dir / "QuorentExample.toml"), "# edited by the user\n");
}

TEST_F(Seeding, MissingInstalledFilesAreSkippedSilently) {
  auto config = init_config_dir(installed_sources(true));
  ASSERT_TRUE(config);
  EXPECT_FALSE(fs::exists(*config / "quorent_config.json"));
  EXPECT_FALSE(fs::exists(*config / "Quorent.toml"));
  EXPECT_EQ(read_file(*config / "QuorentExample.toml"), golden_example());
}

// On a disk that refuses writes, seeding leaves what was there byte for byte and
// adds no empty or partial file; each file it could not place is logged once with
// the cause. The directory itself is still the configuration directory.
TEST_F(Seeding, ADiskThatRefusesWritesGetsNoEmptyOrPartialFile) {
  // Depends on private mounts; where the machine lacks them, the test is skipped rather than
  // failed.
  if (!test_support::small_fs_available()) GTEST_SKIP() << "no private mounts on this machine";
  put(install() / "quorent_config.json", "{\"installed\": true}\n");
  put(install() / "Quorent.toml", "[installed]\n");
  const fs::path disk = home_.config_location();
  const fs::path dir = disk / "Quorent";
  for (const auto& fault : test_support::kDiskFaults) {
    SCOPED_TRACE(fault.name);
    EXPECT_EQ(run_in_child([&] {
                auto& log = test_support::LogCapture::install();
                if (!test_support::mount_small_fs(disk)) return 2;
                put(dir / "Quorent.toml", "# the user's own\n");
                const auto before = test_support::snapshot(dir / "Quorent.toml");
                if (!test_support::apply_disk_fault(disk, fault.fault)) return 3;
                auto config = init_config_dir(installed_sources(true));
                if (config != dir) return 4;
                if (test_support::snapshot(dir / "Quorent.toml") != before) return 5;
                if (fs::exists(dir / "quorent_config.json") || fs::exists(dir / kExampleFileName)) return 6;
                if (!test_support::leftovers(disk).empty()) return 7;
                const auto warnings = log.messages_of("mock_fs");
                // Exactly two warnings are expected, for the installed config and the example. The
                // user's Quorent.toml already exists, so no write is attempted for it.
                if (warnings.size() != 2) return 8;
                const std::string cause = std::error_code(fault.error, std::generic_category()).message();
                for (const auto& warning : warnings) {
                  // Each warning must start with "could not place" and contain the message of the
                  // fault's errno.
                  if (warning.find("could not place") != 0 || warning.find(cause) == std::string::npos) return 9;
                }
                return 0;
              }),
              exited(0));
  }
}

// With no location variable and no roaming folder, the installation root becomes the base.
TEST_F(Seeding, WithoutRoamingFolderTheInstallationRootIsTheBase) {
  home_.env().unset(kConfigLocationVar);
  put(install() / "Quorent.toml", "[installed]\n");
  auto config = init_config_dir(installed_sources(false));
  ASSERT_TRUE(config) << config.error().diagnostic();
  EXPECT_EQ(*config, install() / "Quorent");
  EXPECT_EQ(read_file(*config / "Quorent.toml"), "[installed]\n");
  EXPECT_EQ(read_file(*config / "QuorentExample.toml"), golden_example());

  // "/a/exe" has no installation root, so config lookup ends in NoConfigDir rather than NoParent.
  DirectorySources nowhere{.roaming_app_data = [] { return std::optional<fs::path>(); },
                           .executable_path = [] { return tl::expected<fs::path, std::error_code>("/a/exe"); }};
  auto none = init_config_dir(nowhere);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), FsErrorKind::NoConfigDir);
}

// The process-wide values are computed once, so each check runs in a fresh child.
TEST_F(Directories, ProcessWideDirectoriesAreComputedOnce) {
  const fs::path config = home_.config_location() / "Quorent";
  const fs::path data = home_.data_location() / "Quorent";
  auto status = run_in_child([&] {
    if (config_dir() != config || !fs::is_directory(config)) return 1;
    fs::remove_all(config);
    ::setenv(kConfigLocationVar, "/nowhere", 1);
    // The first outcome is cached: a removed folder is not recreated or reseeded, and the changed
    // variable is ignored.
    if (config_dir() != config || fs::exists(config)) return 2;  // neither re-created nor re-seeded
    if (data_dir() != data || fs::exists(data)) return 3;
    ::setenv(kDataLocationVar, "", 1);
    if (data_dir() != data || RealFileSystem().data_dir() != data) return 4;
    return 0;
  });
  EXPECT_EQ(status, exited(0));

  // The fixture sets the data variable, so the flag is true. An empty value does not count, so
  // setting "" makes the flag false in a fresh child.
  EXPECT_EQ(run_in_child([] { return data_location_overridden() ? 1 : 0; }), exited(1));
  home_.env().set(kDataLocationVar, "");
  EXPECT_EQ(run_in_child([] { return data_location_overridden() ? 1 : 0; }), exited(0));
}

TEST(ExpandTilde, OnlyALoneTildeOrATildeBeforeASeparatorIsExpanded) {
  IsolatedHome home;
  const std::string profile = home.home().native();
  EXPECT_EQ(expand_tilde("~"), profile);
  EXPECT_EQ(expand_tilde("~/x"), profile + "/x");
  EXPECT_EQ(expand_tilde("~\\x"), profile + "\\x");
  EXPECT_EQ(expand_tilde("~x"), "~x");
  EXPECT_EQ(expand_tilde("a/~"), "a/~");
  EXPECT_EQ(expand_tilde(""), "");
  // Whatever profile directory the platform reports from this HOME, its path is not valid UTF-8,
  // so expansion leaves the text untouched.
  home.env().set("HOME", "/home/\xff");
  EXPECT_EQ(expand_tilde("~/x"), "~/x") << "a profile that is not UTF-8 leaves the text alone";
}

}  // namespace
}  // namespace quorent::mock_fs
