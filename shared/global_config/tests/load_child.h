#pragma once

// What the tests of the load's steps share: each case runs in a forked child
// with a temporary home, since the configuration and data directories, the
// session properties, the analytics registry and the feature table are
// process-wide.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "defaults/properties.h"
#include "global_config/git_identity.h"
#include "test_support/child_process.h"
#include "test_support/temp_env.h"

namespace quorent::global_config::load_child {

inline void put(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A session property, or "<unset>".
inline std::string property(std::string_view key) {
  auto properties = defaults::get_session_properties();
  auto it = properties.find(std::string(key));
  return it == properties.end() ? "<unset>" : it->second;
}

// Whether a git file outside the temporary home (under /etc or /usr/local/etc)
// names a user: `gusr` is then filled in whatever the home holds.
inline bool machine_git_identity() {
  for (const char* path : {"/etc/gitconfig", "/usr/local/etc/gitconfig"}) {
    auto document = parse_ini(test_support::read_file(path));
    for (const auto& section : document ? document->sections : std::vector<IniDocument::Section>{}) {
      for (const auto& pair : section.pairs) {
        if (section.name == "user" && pair.first == "email") return true;
      }
    }
  }
  return false;
}

inline std::filesystem::path config_file(const test_support::IsolatedHome& home) {
  return home.config_location() / "Quorent" / "quorent_config.json";
}

}  // namespace quorent::global_config::load_child
