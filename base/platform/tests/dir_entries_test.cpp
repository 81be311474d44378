/*
 * Tests OpenDirectory's listing and removal and the path-based entry_modified_time and remove_file
 * on a fresh temporary directory. Symbolic links are taken as entries of their own, never
 * followed. Removal results are falsy on success and truthy on error, as the expectations show.
 */
#include "platform/dir_entries.h"
#include "platform/file_ops.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support/temp_env.h"

namespace quorent::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty temporary directory at `root`.
class Scratch : public ::testing::Test {
 protected:
  test_support::TempDir scratch;
  const fs::path root = scratch.path();
};

// Two links, one to a file and one to a directory, must both list as Symlink, not as their
// targets' kinds.
TEST_F(Scratch, ListsKindsWithoutFollowingLinks) {
  std::ofstream(root / "file").put('x');
  fs::create_directory(root / "dir");
  fs::create_symlink(root / "file", root / "link");
  fs::create_symlink(root / "dir", root / "dirlink");

  // The directory must be opened before `entries` or `remove_file` can be used.
  auto directory = OpenDirectory::open(root);
  ASSERT_TRUE(directory.has_value());
  auto entries = directory->entries();
  ASSERT_TRUE(entries.has_value());
  std::vector<std::pair<std::string, EntryKind>> seen;
  for (const auto& entry : *entries) seen.emplace_back(entry.name, entry.kind);
  // Sorted before comparing, because the listing's order is not fixed.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, EntryKind>>{{"dir", EntryKind::Directory},
                                                                  {"dirlink", EntryKind::Symlink},
                                                                  {"file", EntryKind::Regular},
                                                                  {"link", EntryKind::Symlink}}));

  // Listing twice gives everything again.
  EXPECT_EQ(directory->entries()->size(), 4u);
  // A falsy result means removed; the link goes and its target stays.
  EXPECT_FALSE(directory->remove_file("link"));
  EXPECT_TRUE(fs::exists(root / "file"));
  // A directory is refused, and so is a name that does not exist.
  EXPECT_TRUE(directory->remove_file("dir"));
  EXPECT_TRUE(directory->remove_file("missing"));
}

TEST_F(Scratch, OpenRefusesMissingAndNonDirectories) {
  std::ofstream(root / "file").put('x');
  // Neither a missing path nor a regular file opens as a directory.
  EXPECT_FALSE(OpenDirectory::open(root / "missing").has_value());
  EXPECT_FALSE(OpenDirectory::open(root / "file").has_value());
}

TEST_F(Scratch, ModifiedTimeOfALinkIsTheLinksOwn) {
  std::ofstream(root / "file").put('x');
  fs::create_symlink(root / "missing", root / "dangling");
  EXPECT_TRUE(entry_modified_time(root / "file").has_value());
  // The dangling link still has a time of its own, so its target is not read.
  EXPECT_TRUE(entry_modified_time(root / "dangling").has_value());
  EXPECT_EQ(entry_modified_time(root / "missing").error(), std::errc::no_such_file_or_directory);
  // Removes the dangling link itself; a missing path gives an error.
  EXPECT_FALSE(remove_file(root / "dangling"));
  EXPECT_TRUE(remove_file(root / "missing"));
}

}  // namespace
}  // namespace quorent::platform
