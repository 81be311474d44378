/*
 * Tests Copilot detection: extension folder names, the search of VS Code editions and of JetBrains
 * product folders under fake home, data and config locations, matching of client to editor names,
 * Unicode lowercasing, and the process-wide caches, which run in a child process.
 */
#include "global_config/co_pilot.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support/child_process.h"
#include "test_support/temp_env.h"

namespace quorent::global_config {
namespace {

namespace fs = std::filesystem;

// Each test gets a scratch folder, and folders points all three lookups at paths under it, so the
// real home is never read.
class CopilotTest : public ::testing::Test {
 protected:
  test_support::TempDir scratch;
  // A home whose name holds glob syntax, which must be taken literally.
  const fs::path home = scratch.path() / "home[1]*";
  const fs::path data = home / ".local" / "share";
  const fs::path config = home / ".config";
  CopilotFolders folders{[this] { return std::optional(home); }, [this] { return std::optional(data); },
                         [this] { return std::optional(config); }};

  // An empty folder with the entry's name is enough for the searches to see it.
  void entry(const fs::path& dir, const std::string& name) { fs::create_directories(dir / name); }
};

TEST_F(CopilotTest, ExtensionNamesAreMatchedByContainmentAfterLowerCasing) {
  struct Case {
    const char* name;
    CopilotStatus expected;
  };
  // Lowercasing comes first, so upper-case names match, while a bare name with no hyphen after it
  // does not.
  const Case cases[] = {
      {"GitHub.copilot-1.200.0", CopilotStatus::Installed},
      {"github.copilot-chat-0.10.0", CopilotStatus::Installed},
      {"vendor.GITHUB-COPILOT-x", CopilotStatus::Installed},
      {"github.copilot", CopilotStatus::NotInstalled},  // no hyphen after it
      {"ms-python.python-2024.1", CopilotStatus::NotInstalled},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder named from its index (ext-0, ext-1, ...), so exactly one entry
    // is present per check.
    const fs::path dir = scratch.path() / ("ext-" + std::to_string(&c - cases));
    entry(dir, c.name);
    EXPECT_EQ(find_copilot_extension(dir), c.expected) << c.name;
  }
  // A missing path and a plain file both give Unreadable, not NotInstalled.
  EXPECT_EQ(find_copilot_extension(scratch.path() / "missing"), CopilotStatus::Unreadable);
  EXPECT_EQ(find_copilot_extension(scratch.write("plain-file", "x")), CopilotStatus::Unreadable);
}

TEST_F(CopilotTest, AnyVscodeEditionCounts) {
  // With none of the edition folders present the result is NotInstalled, not Unreadable.
  EXPECT_EQ(search_vscode_copilot(folders), CopilotStatus::NotInstalled);  // nothing exists
  entry(home / ".vscode" / "extensions", "ms-python.python-2024.1");
  fs::create_directories(home / ".vscode-insiders");
  // A file standing where the insiders extensions folder would be does not make the whole search
  // Unreadable, and the unrelated extension does not count.
  std::ofstream(home / ".vscode-insiders" / "extensions") << "not a folder";
  EXPECT_EQ(search_vscode_copilot(folders), CopilotStatus::NotInstalled);
  // One edition holding Copilot is enough for Installed.
  entry(home / ".vscode-oss" / "extensions", "GitHub.copilot-1.200.0");
  EXPECT_EQ(search_vscode_copilot(folders), CopilotStatus::Installed);

  CopilotFolders no_home = folders;
  // Without a home folder no edition can be searched, so the result is Unreadable.
  no_home.profile = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(search_vscode_copilot(no_home), CopilotStatus::Unreadable);
}

TEST_F(CopilotTest, JetbrainsProductFoldersInBothLayouts) {
  // An empty vector, not an empty optional, means the search ran and found nothing.
  EXPECT_EQ(search_jetbrains_copilot(folders), std::vector<EditorEntry>{});  // searched, nothing found
  entry(data / "JetBrains" / "IntelliJIdea2023.3" / "plugins", "github-copilot-intellij");
  entry(config / "JetBrains" / "WebStorm2023.2" / "plugins", "Kotlin");
  // A plugin placed directly in the product folder, with no plugins subfolder, is found too.
  entry(data / "JetBrains" / "PyCharm2024.1", "github-copilot-intellij");  // the Linux layout
  auto found = search_jetbrains_copilot(folders);
  ASSERT_TRUE(found.has_value());
  std::vector<std::string> installed;
  for (const EditorEntry& e : *found) {
    if (e.status == CopilotStatus::Installed) installed.push_back(e.name);
  }
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(installed, (std::vector<std::string>{"IntelliJIdea2023.3", "PyCharm2024.1"}));
  // A product searched without Copilot stays in the list with NotInstalled instead of being left
  // out.
  EXPECT_NE(std::find(found->begin(), found->end(), EditorEntry{"WebStorm2023.2", CopilotStatus::NotInstalled}),
            found->end());

  CopilotFolders nowhere{[] { return std::optional<fs::path>(); }, [] { return std::optional<fs::path>(); },
                         [] { return std::optional<fs::path>(); }};
  // With neither a data nor a config folder the search has no value at all.
  EXPECT_FALSE(search_jetbrains_copilot(nowhere).has_value());
}

TEST_F(CopilotTest, UnreadablePluginFolderIsLeftOut) {
  // The superuser ignores the permission bits, so the folder would stay readable and the check
  // would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser can list any folder";
  const fs::path plugins = config / "JetBrains" / "GoLand2023.1" / "plugins";
  entry(plugins, "github-copilot-intellij");
  fs::permissions(plugins, fs::perms::none);
  auto found = search_jetbrains_copilot(folders);
  // Permissions are restored before any assertion, so the scratch folder can still be removed when
  // one fails.
  fs::permissions(plugins, fs::perms::owner_all);
  ASSERT_TRUE(found.has_value());
  for (const EditorEntry& e : *found) EXPECT_NE(e.name, "GoLand2023.1");
}

TEST(CopilotMatch, ClientAndEditorNamesContainOneAnother) {
  const std::vector<std::string> editors = {"IntelliJIdea2023.3", "vscode"};
  // Matching works either way round and ignores case: "code" lies inside "vscode", and
  // "IntelliJIdea2023.3" inside "IntelliJIdea2023.3-EAP"; the empty client matches any non-empty
  // list.
  for (const char* client : {"vscode", "VSCode", "code", "intellij", "IntelliJIdea2023.3-EAP", ""}) {
    EXPECT_TRUE(copilot_matches(editors, client)) << client;
  }
  for (const char* client : {"pycharm", "sublime", "vscodium-x"}) EXPECT_FALSE(copilot_matches(editors, client)) << client;
  // With no editors found, nothing matches, not even the empty client.
  EXPECT_FALSE(copilot_matches({}, ""));
  EXPECT_TRUE(copilot_matches({"ÉDITEUR"}, "éditeur"));
}

TEST(UnicodeLower, FullMapping) {
  EXPECT_EQ(unicode_lower("GitHub.Copilot"), "github.copilot");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(unicode_lower("İ"), "i\xcc\x87");   // one letter becomes two code points
  // Bytes that are not valid UTF-8 come back unchanged.
  EXPECT_EQ(unicode_lower("\xff\xfe"), "\xff\xfe");
}

TEST(CopilotCaches, FilledOnceFromTheHome) {
  // In a child: the caches are process-wide and the environment is changed.
  auto status = test_support::run_in_child([] {
    test_support::IsolatedHome home;
    const fs::path ext = home.home() / ".vscode" / "extensions" / "GitHub.copilot-1.200.0";
    fs::create_directories(ext);
    if (!detect_copilot("vscode") || detect_copilot("pycharm")) return 1;
    // Only VS Code is listed, because the isolated home holds nothing else.
    if (copilot_editors() != std::vector<std::string>{"vscode"}) return 2;
    fs::remove(ext);
    // The client name's letter case does not matter for the cached answer either.
    if (!detect_copilot("VSCode")) return 3;  // not seen before the next start
    return 0;
  });
  EXPECT_EQ(status, test_support::exited(0));
}

}  // namespace
}  // namespace quorent::global_config
