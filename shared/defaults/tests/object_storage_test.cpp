/*
 * Tests the on-disk object store. safe_name must turn any object name into one path component that
 * cannot be hidden or climb out of its directory. Paths must resolve under the XDG folders or the
 * data-location override, and directories and files must be private. Loading reports each kind of
 * bad file as one warning, or silently as nothing for a missing or odd file. Stores replace the
 * object whole: a failure at any step, whether an injected fault, a file-size limit, a faulty
 * disk, a symlink or an unwritable directory, leaves the old bytes and no temporary file.
 */
#include "defaults/object_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <string>
#include <vector>

#include "defaults/properties.h"
#include "platform/folders.h"
#include "defaults_fixture.h"
#include "test_support/child_process.h"
#include "test_support/small_fs.h"

namespace quorent::defaults {
namespace {

using test::ObjectHome;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SafeName, Table) {
  struct Case {
    std::string name;
    std::string safe;
  };
  // Letters, digits, space, '-', '_' and inner dots are kept. A leading dot, '/', '\\', ':' and
  // non-ASCII characters become ",N,", where N is the decimal code point; in the accented case
  // this gives ",233,". Each invalid UTF-8 sequence becomes ",65533,", and the surrogate case
  // gives three of them. In "..", only the first dot is escaped.
  const std::vector<Case> cases = {
      {"active_experiment", "active_experiment"},
      {"version_4.240.0_properties", "version_4.240.0_properties"},
      {"a b-c_D9", "a b-c_D9"},
      {".x", ",46,x"},
      {"..", ",46,."},
      {"a/b", "a,47,b"},
      {"a\\b", "a,92,b"},
      {"c:d", "c,58,d"},
      {"caf\xc3\xa9", "caf,233,"},
      {"\xe6\x97\xa5", ",26085,"},
      {"\xf0\x9f\x98\x80", ",128512,"},
      // Invalid bytes never reach the disk as they are.
      {"a\xff" "b", "a,65533,b"},
      {"\xc3", ",65533,"},
      {"\xed\xa0\x80", ",65533,,65533,,65533,"},
      {"", ""},
  };
  // quoted_debug shows the name's raw bytes when a case fails.
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.name), c.safe) << json::quoted_debug(c.name);
}

class ObjectStoreTest : public ObjectHome {};

TEST_F(ObjectStoreTest, PathsUnderTheRoamingFolder) {
  EXPECT_EQ(object_file_path(default_object_storage(), "active_experiment").value(),
            defaults_dir() / "active_experiment.prefs.json");
  // This storage has no suffix, so the object sits directly under the storage's own directory with
  // its bare name.
  EXPECT_EQ(object_file_path(install_time_object_storage(), "install_time").value(),
            app_dir() / "com.quorent.data" / "install_time");
  // An empty name extends the storage directory's own name.
  EXPECT_EQ(object_file_path(default_object_storage(), "").value(), app_dir() / "defaults.prefs.json");
  // A separator in a name never makes a subdirectory.
  EXPECT_EQ(object_file_path(default_object_storage(), "a/b").value(), defaults_dir() / "a,47,b.prefs.json");
  // With the leading dot escaped, "../x" stays a single file name inside the defaults directory.
  EXPECT_EQ(object_file_path(default_object_storage(), "../x").value(),
            defaults_dir() / ",46,.,47,x.prefs.json");
  // The application directory is created, private; the objects' one is not yet.
  EXPECT_EQ(mode_of(app_dir()), 0700u);
  EXPECT_EQ(mode_of(app_dir().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(defaults_dir()));
  // Looking up a path logs nothing.
  EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(ObjectStoreTest, KnownFoldersOfEachKind) {
  // LocalAppData follows an absolute XDG_DATA_HOME.
  env().set("XDG_DATA_HOME", (root() / "local").string());
  ObjectStorage storage = default_object_storage();
  storage.app_data_kind = AppDataKind::LocalAppData;
  EXPECT_EQ(app_directory(storage).value(), root() / "local" / "Brimel" / "Quorent");
  // A relative XDG_DATA_HOME is ignored.
  env().set("XDG_DATA_HOME", "relative");
  storage.app_data_kind = AppDataKind::LocalAppDataShared;
  // A relative value falls back to .local/share under the temporary home.
  EXPECT_EQ(app_directory(storage).value(), root() / "home" / ".local" / "share" / "Brimel" / "Quorent");
  EXPECT_EQ(platform::known_folder_path(platform::KnownFolder::ProgramData).value(), fs::path("/var/lib"));
}

TEST_F(ObjectStoreTest, NoAppDirectory) {
  ObjectStorage storage = default_object_storage();
  // Without a maker directory, no application directory can be formed.
  storage.maker_dir = "";
  EXPECT_EQ(app_directory(storage), std::nullopt);
  EXPECT_EQ(object_file_path(storage, "x").error().text(), "Failed to get app directory");
  // A load that fails this way logs one warning, while the store below fails silently.
  EXPECT_EQ(load_object<PropertyMap>(storage, "x"), std::nullopt);
  EXPECT_THAT(warnings(), ElementsAre("had an error deserializing object Failed to get app directory"));
  logs().clear();
  auto stored = store_object(storage, "x", PropertyMap{});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, ObjectStoreErrorKind::NoAppDirectory);
  EXPECT_THAT(warnings(), IsEmpty());

  // A file where the application directory should be.
  fs::create_directories(root() / "roaming");
  // A regular file where the maker directory should be also makes the lookup fail, because the
  // directory cannot be made.
  std::FILE* f = std::fopen((root() / "roaming" / "Brimel").c_str(), "w");
  std::fclose(f);
  EXPECT_EQ(app_directory(default_object_storage()), std::nullopt);
}

TEST_F(ObjectStoreTest, DataLocationOverride) {
  test_support::in_fresh_process([&] {
    env().set("QUORENT_DATA_LOCATION", data_location().string());
    // With the override, the application directory is the product folder directly under the given
    // location, with no maker folder.
    EXPECT_EQ(app_directory(default_object_storage()).value(), data_location() / "Quorent");
    // The data directory is not created by the lookup, only by a store.
    EXPECT_FALSE(fs::exists(data_location()));
    EXPECT_EQ(object_file_path(default_object_storage(), "global_properties").value(),
              data_location() / "Quorent" / "defaults" / "global_properties.prefs.json");
    ASSERT_TRUE(store_object(default_object_storage(), "global_properties", PropertyMap{{"k", "v"}}));
    // Objects are written as compact JSON, with no spaces.
    EXPECT_EQ(read(data_location() / "Quorent" / "defaults" / "global_properties.prefs.json"), R"({"k":"v"})");
    EXPECT_EQ(mode_of(data_location() / "Quorent"), 0700u);
    // The roaming folder is never touched while the override is set.
    EXPECT_FALSE(fs::exists(app_dir()));
  });
}

TEST_F(ObjectStoreTest, LoadTable) {
  struct Case {
    std::optional<std::string> content;  // nothing: no file
    std::optional<VersionProperties> value;
    std::vector<std::string> warnings;
  };
  const VersionProperties kv{"4.240.0", {{"k", "v"}}};
  // A missing file is silent, but an empty file warns. Whitespace around the value is fine. A
  // second value, a wrong type, a repeated field, a missing field or a wrong shape each give one
  // warning with its position.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {}},
      {"", std::nullopt, {"Error parsing json file: EOF while parsing a value at line 1 column 0"}},
      {R"({"version":"4.240.0","properties":{"k":"v"}})", kv, {}},
      {"{\"version\":\"4.240.0\",\"properties\":{\"k\":\"v\"}} \n\t\r\n", kv, {}},
      {R"( ["4.240.0",{"k":"v"}])", kv, {}},
      {R"({"version":"4.240.0","properties":{"k":"v"}} {})", std::nullopt,
       {"Error parsing json file: trailing characters at line 1 column 46"}},
      {R"({"version":"4.240.0","properties":{"k":1}})", std::nullopt,
       {"Error parsing json file: invalid type: integer `1`, expected a string at line 1 column 40"}},
      {R"({"version":"a","version":"b","properties":{}})", std::nullopt,
       {"Error parsing json file: duplicate field `version` at line 1 column 24"}},
      {R"({"version":"4.240.0"})", std::nullopt,
       {"Error parsing json file: missing field `properties` at line 1 column 21"}},
      {R"("4.240.0")", std::nullopt,
       {"Error parsing json file: invalid type: string \"4.240.0\", expected struct VersionProperties at line 1 "
        "column 9"}},
      {R"(["4.240.0"])", std::nullopt,
       {"Error parsing json file: invalid length 1, expected struct VersionProperties with 2 elements at line 1 "
        "column 11"}},
      // Unknown members are skipped, the last of repeated property names kept.
      {R"({"extra":[{"x":null}],"properties":{"k":"w","k":"v"},"version":"4.240.0"})", kv, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<no file>"));
    std::error_code ignored;
    // The object is removed before every case so the no-file case starts clean; the error_code
    // overload keeps a missing file from throwing.
    fs::remove(object_path("obj"), ignored);
    if (c.content) write_object("obj", *c.content);
    // Clearing the log makes the comparison cover only this load's warnings.
    logs().clear();
    EXPECT_EQ(load_object<VersionProperties>(default_object_storage(), "obj"), c.value);
    EXPECT_EQ(warnings(), c.warnings);
  }
}

TEST_F(ObjectStoreTest, OddFilesAtTheObjectPath) {
  fs::create_directories(defaults_dir());
  // A FIFO with no writer would block a plain open for ever.
  ASSERT_EQ(::mkfifo(object_path("fifo").c_str(), 0600), 0);
  // A FIFO and a directory both load as nothing, with no warning.
  EXPECT_EQ(load_object<PropertyMap>(default_object_storage(), "fifo"), std::nullopt);
  fs::create_directories(object_path("dir"));
  EXPECT_EQ(load_object<PropertyMap>(default_object_storage(), "dir"), std::nullopt);
  EXPECT_THAT(warnings(), IsEmpty());

  // Larger than any object of ours: refused before it is parsed.
  write_object("huge", "{\"k\":\"" + std::string(kMaxObjectBytes, 'x') + "\"}");
  EXPECT_EQ(load_object<PropertyMap>(default_object_storage(), "huge"), std::nullopt);
  EXPECT_THAT(warnings(), ElementsAre("Error parsing json file: object larger than 4194304 bytes"));
}

TEST_F(ObjectStoreTest, StoreThenLoad) {
  const VersionProperties record{"4.240.0", {{"has_g_c_file", "true"}, {"quote\"", "line\nfeed"}}};
  ASSERT_TRUE(store_object(default_object_storage(), "round", record));
  // A quote and a newline are escaped in the stored text.
  EXPECT_EQ(read(object_path("round")),
            R"({"version":"4.240.0","properties":{"has_g_c_file":"true","quote\"":"line\nfeed"}})");
  EXPECT_EQ(load_object<VersionProperties>(default_object_storage(), "round"), record);
  // The object file is private to its owner: 0600, in a 0700 directory.
  EXPECT_EQ(mode_of(object_path("round")), 0600u);
  EXPECT_EQ(mode_of(defaults_dir()), 0700u);
  // A second store replaces the object whole and leaves nothing beside it.
  ASSERT_TRUE(store_object(default_object_storage(), "round", VersionProperties{"x", {}}));
  EXPECT_EQ(read(object_path("round")), R"({"version":"x","properties":{}})");
  std::vector<std::string> names;
  // Listing the directory shows that no temporary or old file is left beside the object.
  for (const auto& entry : fs::directory_iterator(defaults_dir())) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ElementsAre("round.prefs.json"));
}

// Called with the temporary file's path after that file is written. The error it returns makes the
// store fail at that step.
std::error_code fail_after_temp(const fs::path& temp) {
  // The temporary file is whole and private at this point.
  EXPECT_EQ(test_support::read_file(temp), R"({"k":"new"})");
  return std::make_error_code(std::errc::no_space_on_device);
}

TEST_F(ObjectStoreTest, FailedStoreLeavesTheOldObjectWhole) {
  ASSERT_TRUE(store_object(default_object_storage(), "obj", PropertyMap{{"k", "old"}}));
  // The hook is cleared right after the store, so later stores in this test run normally.
  detail::set_store_faults({fail_after_temp});
  auto stored = store_object(default_object_storage(), "obj", PropertyMap{{"k", "new"}});
  detail::set_store_faults({});
  ASSERT_FALSE(stored);
  // The hook's error comes back as an Io error carrying that same code.
  EXPECT_EQ(stored.error().kind, ObjectStoreErrorKind::Io);
  EXPECT_EQ(stored.error().io, std::errc::no_space_on_device);
  EXPECT_EQ(read(object_path("obj")), R"({"k":"old"})");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(defaults_dir())) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ElementsAre("obj.prefs.json"));
}

TEST_F(ObjectStoreTest, WriteThatRunsOutOfRoom) {
  ASSERT_TRUE(store_object(default_object_storage(), "obj", PropertyMap{{"k", "old"}}));
  // A file-size limit makes the write itself fail part-way, as a full disk does.
  const auto status = test_support::run_in_child([&] {
    // With SIGXFSZ ignored, going past the limit makes the write fail with EFBIG instead of
    // killing the child.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    // Each exit code marks one step: 2 means the limit could not be set, and 3 means the store did
    // not fail with file_too_large.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    auto stored = store_object(default_object_storage(), "obj", PropertyMap{{"k", std::string(100, 'n')}});
    if (stored || stored.error().io != std::errc::file_too_large) return 3;
    return 0;
  });
  EXPECT_EQ(status, test_support::exited(0));
  EXPECT_EQ(read(object_path("obj")), R"({"k":"old"})");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(defaults_dir())) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ElementsAre("obj.prefs.json"));
}

// The whole roaming folder on a disk that refuses writes: each store says why with
// the system's own error, the object that was there stays the same file with the same
// bytes, and neither a new object nor a temporary file is left behind.
TEST_F(ObjectStoreTest, ADiskThatRefusesWritesKeepsEveryObjectWhole) {
  // Private mounts may be unavailable; the test is then skipped rather than failed.
  if (!test_support::small_fs_available()) GTEST_SKIP() << "no private mounts on this machine";
  const fs::path disk = root() / "roaming";
  for (const auto& fault : test_support::kDiskFaults) {
    SCOPED_TRACE(fault.name);
    // Each fault runs in its own child, so its mount is private to it. Each nonzero return names
    // the step that failed.
    EXPECT_EQ(test_support::run_in_child([&] {
                if (!test_support::mount_small_fs(disk)) return 2;
                if (!store_object(default_object_storage(), "obj", PropertyMap{{"k", "old"}})) return 3;
                const auto before = test_support::snapshot(object_path("obj"));
                if (!test_support::apply_disk_fault(disk, fault.fault)) return 4;
                // Both replacing an existing object and creating a new one must fail.
                for (std::string_view name : {"obj", "fresh"}) {
                  auto stored = store_object(default_object_storage(), name, PropertyMap{{"k", "new"}});
                  if (stored || stored.error().kind != ObjectStoreErrorKind::Io) return 5;
                  // The store must report exactly the system error that this fault causes.
                  if (stored.error().io.value() != fault.error) return 6;
                }
                if (test_support::snapshot(object_path("obj")) != before) return 7;
                if (fs::exists(object_path("fresh"))) return 8;
                // Nothing may be left on the disk besides the original object.
                if (!test_support::leftovers(disk).empty()) return 9;
                return 0;
              }),
              test_support::exited(0));
  }
}

TEST_F(ObjectStoreTest, SymlinkIsReplacedNotFollowed) {
  fs::create_directories(defaults_dir());
  const auto target = root() / "elsewhere.json";
  {
    std::FILE* f = std::fopen(target.c_str(), "w");
    std::fputs("keep", f);
    std::fclose(f);
  }
  fs::create_symlink(target, object_path("obj"));
  // The store writes a new file in place of the link, so the file the link pointed to keeps
  // "keep".
  ASSERT_TRUE(store_object(default_object_storage(), "obj", PropertyMap{}));
  EXPECT_EQ(read(target), "keep");
  EXPECT_FALSE(fs::is_symlink(object_path("obj")));
  EXPECT_EQ(read(object_path("obj")), "{}");
  // A link to a device is replaced the same way; the device is never opened.
  fs::create_symlink("/dev/full", object_path("device"));
  ASSERT_TRUE(store_object(default_object_storage(), "device", PropertyMap{}));
  EXPECT_FALSE(fs::is_symlink(object_path("device")));
}

TEST_F(ObjectStoreTest, StoreIntoAnUnwritableDirectory) {
  // Root skips permission checks, so the refusal below would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  fs::create_directories(defaults_dir());
  ASSERT_TRUE(store_object(default_object_storage(), "obj", PropertyMap{{"k", "old"}}));
  // Read and execute only: the directory can be listed, but no file can be created in it.
  fs::permissions(defaults_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  auto stored = store_object(default_object_storage(), "obj", PropertyMap{{"k", "new"}});
  // Permissions are restored before the assertions, because a failed ASSERT returns early and
  // TearDown must still be able to remove the directory.
  fs::permissions(defaults_dir(), fs::perms::owner_all);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().io, std::errc::permission_denied);
  EXPECT_EQ(read(object_path("obj")), R"({"k":"old"})");
}

}  // namespace
}  // namespace quorent::defaults
