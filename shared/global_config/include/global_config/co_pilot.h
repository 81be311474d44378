#pragma once

// Whether the editor the product serves has the GitHub Copilot extension: the
// Visual Studio Code extension folders (three editions) and the JetBrains product
// folders are listed once per process and kept. Only directories are listed;
// nothing is opened, written or logged, and nothing fails towards the caller.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorent::global_config {

enum class CopilotStatus { Installed, NotInstalled, Unreadable };

struct EditorEntry {
  std::string name;
  CopilotStatus status = CopilotStatus::NotInstalled;
  friend bool operator==(const EditorEntry&, const EditorEntry&) = default;
};

// The folders searched. Tests point them into a temporary home.
struct CopilotFolders {
  std::function<std::optional<std::filesystem::path>()> profile;           // the home folder
  std::function<std::optional<std::filesystem::path>()> local_app_data;    // $XDG_DATA_HOME or ~/.local/share
  std::function<std::optional<std::filesystem::path>()> roaming_app_data;  // $XDG_CONFIG_HOME or ~/.config
  static CopilotFolders system();
};

// Installed when an entry's lower-cased name contains "github-copilot" or
// "github.copilot-"; Unreadable when the directory cannot be listed.
CopilotStatus find_copilot_extension(const std::filesystem::path& directory);

// The uncached searches behind the caches below.
std::optional<std::vector<EditorEntry>> search_jetbrains_copilot(const CopilotFolders& folders);
CopilotStatus search_vscode_copilot(const CopilotFolders& folders);

// Process-wide caches, each filled on first use and never refreshed.
std::optional<std::vector<EditorEntry>> jetbrains_copilot_statuses();
CopilotStatus vscode_copilot_status();
// The JetBrains entries, then ("vscode", status) unless that is Unreadable.
std::vector<EditorEntry> editor_copilot_statuses();
// Names of the entries with Copilot installed, in order.
std::vector<std::string> copilot_editors();

// True when an editor with Copilot and the client name contain one another,
// compared after full Unicode lower-casing.
bool detect_copilot(std::string_view client);
bool copilot_matches(const std::vector<std::string>& editors, std::string_view client);

// Full Unicode lower-casing of UTF-8 text (final sigma included); bytes that are
// not UTF-8 come back unchanged.
std::string unicode_lower(std::string_view text);

}  // namespace quorent::global_config
