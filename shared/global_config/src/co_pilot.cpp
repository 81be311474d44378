/*
 * Detects which editors have a GitHub Copilot extension installed and whether a client name
 * matches one of them. JetBrains IDEs are found by globbing product folders under the local and
 * roaming app data roots, and VS Code editions by looking under the profile folder. In each folder
 * found, every entry name is lower-cased with ICU and searched for the extension's name fragments.
 * Results are cached for the process in mutex-guarded slots, stacked in layers: copilot_editors
 * draws on editor_copilot_statuses, which draws on the JetBrains and VS Code caches.
 */
#include "global_config/co_pilot.h"

#include <glob.h>
#include <unicode/ucasemap.h>

#include <array>

#include "application/sync.h"
#include "json/utf8.h"
#include "platform/dir_entries.h"
#include "platform/folders.h"

namespace quorent::global_config {

namespace fs = std::filesystem;

namespace {

// The folder part of a pattern is taken literally: a home folder whose name holds
// '*', '?' or '[' must not widen (or empty) the search.
std::string glob_escape(std::string_view text) {
  // Example: a root "/home/x[1]" becomes "/home/x\[1\]", so the brackets match themselves instead
  // of forming a character class.
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Every path the pattern matches; nothing when the matcher refuses the pattern.
std::optional<std::vector<fs::path>> glob_paths(const std::string& pattern) {
  // Text that is not valid UTF-8 is reported as refused, like a matcher error, so the caller skips
  // that root entirely.
  if (!json::is_valid_utf8(pattern)) return std::nullopt;
  glob_t found{};
  // An unreadable directory on the way only narrows the result.
  int status = ::glob(pattern.c_str(), GLOB_ONLYDIR, [](const char*, int) { return 0; }, &found);
  std::vector<fs::path> paths;
  if (status == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  // GLOB_NOMATCH is an empty but valid result: the caller still counts the root as searched.
  if (status != 0 && status != GLOB_NOMATCH) return std::nullopt;
  return paths;
}

// Two threads that miss at once both compute, and each stores its value, so the later store
// overwrites the earlier one.
template <typename T>
T cached(application::Mutex<std::optional<T>>& slot, const std::function<T()>& compute) {
  {
    auto guard = slot.lock();
    if (guard->has_value()) return **guard;
  }
  // Computed without the lock: no two cache locks are ever held together.
  T value = compute();
  auto guard = slot.lock();
  *guard = value;
  return value;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

CopilotFolders CopilotFolders::system() {
  return CopilotFolders{
      platform::user_profile_dir,
      [] { return platform::known_folder_path(platform::KnownFolder::LocalAppData); },
      platform::roaming_app_data_dir,
  };
}

std::string unicode_lower(std::string_view text) {
  // ICU is never handed invalid UTF-8; such text and empty text come back unchanged.
  if (!json::is_valid_utf8(text) || text.empty()) return std::string(text);
  // The root locale: no language's special rules. One map per thread, as the send
  // loop lower-cases on every event.
  struct MapHolder {
    UCaseMap* map = nullptr;
    MapHolder() {
      UErrorCode status = U_ZERO_ERROR;
      map = ucasemap_open("", 0, &status);
      // A failed open leaves the map null, and every later call on this thread then returns its
      // input unchanged.
      if (U_FAILURE(status)) map = nullptr;
    }
    ~MapHolder() { ucasemap_close(map); }
  };
  thread_local MapHolder holder;
  UCaseMap* map = holder.map;
  if (map == nullptr) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  // Lowering can lengthen UTF-8, hence the 16 spare bytes. On overflow ICU reports the exact
  // length needed, the buffer is resized to it, and the second attempt fits.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t length = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                          static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  // Any other ICU failure, or a second overflow, yields the input unchanged.
  return std::string(text);
}

CopilotStatus find_copilot_extension(const fs::path& directory) {
  auto opened = platform::OpenDirectory::open(directory);
  // Unreadable is kept apart from NotInstalled so that callers drop the folder instead of
  // reporting an editor without the extension.
  if (!opened) return CopilotStatus::Unreadable;
  auto entries = opened->entries();
  if (!entries) return CopilotStatus::Unreadable;
  for (const platform::DirEntry& entry : *entries) {
    if (!json::is_valid_utf8(entry.name)) continue;
    std::string lower = unicode_lower(entry.name);
    // A fragment anywhere in the name counts: an entry "GitHub.copilot-1.100.0" lowers to
    // "github.copilot-1.100.0" and matches the second fragment.
    if (contains(lower, "github-copilot") || contains(lower, "github.copilot-")) return CopilotStatus::Installed;
  }
  return CopilotStatus::NotInstalled;
}

std::optional<std::vector<EditorEntry>> search_jetbrains_copilot(const CopilotFolders& folders) {
  // Where the IDEs keep their plugins: "<product>/plugins" (the layout of the
  // other platforms, kept for portable installs) and, on Linux, the product
  // folder under the data home itself.
  struct Search {
    std::optional<fs::path> root;
    const char* tail;
    bool name_from_parent;
  };
  // A missing folder function, or a folder that cannot be resolved, skips every search on that
  // root.
  const std::optional<fs::path> local = folders.local_app_data ? folders.local_app_data() : std::nullopt;
  const std::optional<fs::path> roaming = folders.roaming_app_data ? folders.roaming_app_data() : std::nullopt;
  const std::array<Search, 3> searches = {
      Search{local, "/JetBrains/*/plugins", true},
      Search{local, "/JetBrains/*", false},
      Search{roaming, "/JetBrains/*/plugins", true},
  };
  std::optional<std::vector<EditorEntry>> found;
  for (const Search& search : searches) {
    if (!search.root) continue;
    auto paths = glob_paths(glob_escape(search.root->native()) + search.tail);
    if (!paths) continue;
    // The result stays nullopt only if no root gave a usable pattern. A root whose pattern matched
    // nothing still yields an empty list.
    if (!found) found.emplace();
    for (const fs::path& path : *paths) {
      CopilotStatus status = find_copilot_extension(path);
      if (status == CopilotStatus::Unreadable) continue;
      // For ".../JetBrains/IdeaIC/plugins" the name is the parent, "IdeaIC"; for the pattern
      // without "plugins" it is the matched product folder itself.
      std::string name = (search.name_from_parent ? path.parent_path() : path).filename().native();
      if (!json::is_valid_utf8(name)) continue;
      found->push_back(EditorEntry{std::move(name), status});
    }
  }
  return found;
}

CopilotStatus search_vscode_copilot(const CopilotFolders& folders) {
  for (const char* edition : {".vscode", ".vscode-insiders", ".vscode-oss"}) {
    // An unresolved profile makes the whole status Unreadable. A missing extensions folder for one
    // edition only moves on to the next, and NotInstalled comes only after all three.
    std::optional<fs::path> profile = folders.profile ? folders.profile() : std::nullopt;
    if (!profile) return CopilotStatus::Unreadable;
    if (find_copilot_extension(*profile / edition / "extensions") == CopilotStatus::Installed) {
      return CopilotStatus::Installed;
    }
  }
  return CopilotStatus::NotInstalled;
}

std::optional<std::vector<EditorEntry>> jetbrains_copilot_statuses() {
  // The slot is allocated once and never freed. The outer optional marks the value as cached; the
  // inner one is nullopt when no root could be searched.
  static auto* slot = new application::Mutex<std::optional<std::optional<std::vector<EditorEntry>>>>();
  return cached<std::optional<std::vector<EditorEntry>>>(
      *slot, [] { return search_jetbrains_copilot(CopilotFolders::system()); });
}

CopilotStatus vscode_copilot_status() {
  static auto* slot = new application::Mutex<std::optional<CopilotStatus>>();
  return cached<CopilotStatus>(*slot, [] { return search_vscode_copilot(CopilotFolders::system()); });
}

std::vector<EditorEntry> editor_copilot_statuses() {
  static auto* slot = new application::Mutex<std::optional<std::vector<EditorEntry>>>();
  return cached<std::vector<EditorEntry>>(*slot, [] {
    // A failed JetBrains search counts as no entries, and an unreadable VS Code status adds no
    // entry.
    std::vector<EditorEntry> entries = jetbrains_copilot_statuses().value_or(std::vector<EditorEntry>{});
    CopilotStatus vscode = vscode_copilot_status();
    if (vscode != CopilotStatus::Unreadable) entries.push_back(EditorEntry{"vscode", vscode});
    return entries;
  });
}

std::vector<std::string> copilot_editors() {
  static auto* slot = new application::Mutex<std::optional<std::vector<std::string>>>();
  return cached<std::vector<std::string>>(*slot, [] {
    std::vector<std::string> names;
    for (EditorEntry& entry : editor_copilot_statuses()) {
      if (entry.status == CopilotStatus::Installed) names.push_back(std::move(entry.name));
    }
    return names;
  });
}

// Both sides are lowered and either may contain the other. The editor "vscode" matches the client
// "VSCode Insiders" because "vscode insiders" contains "vscode". An empty client matches any
// non-empty list.
bool copilot_matches(const std::vector<std::string>& editors, std::string_view client) {
  const std::string lower_client = unicode_lower(client);
  for (const std::string& editor : editors) {
    const std::string lower_editor = unicode_lower(editor);
    if (contains(lower_editor, lower_client) || contains(lower_client, lower_editor)) return true;
  }
  return false;
}

bool detect_copilot(std::string_view client) { return copilot_matches(copilot_editors(), client); }

}  // namespace quorent::global_config
