/*
 * Gives tests a temporary folder, whole-file reads and writes, and environment changes undone at
 * scope end. TempDir makes a unique folder under the system temp directory and removes it, with
 * all its contents, when it ends. ScopedEnv records each variable's previous value before changing
 * it and restores all of them when it ends. IsolatedHome combines the two: it sets HOME and the
 * QUORENT location variables inside a root, its own TempDir or a given folder, and unsets the XDG
 * variables.
 */
#include "test_support/temp_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorent::test_support {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so pattern then holds the created path.
  std::string pattern = (fs::temp_directory_path() / "quorent-test-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    // A test cannot go on without its folder, so the process ends here.
    std::abort();
  }
  // Canonical, so that paths computed by the code under test compare equal.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Owner permissions are restored on the top folder so remove_all can delete a tree whose write
  // bits a test dropped. Errors are ignored.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

fs::path TempDir::write(std::string_view name, std::string_view content) const {
  const fs::path file = path_ / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failure to open or write shows on the stream afterwards and throws.
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // A file that cannot be opened yields an empty string.
  content << in.rdbuf();
  return content.str();
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    set(name, *value);
  } else {
    unset(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // Restoring in reverse order means a variable changed twice ends with its value from before the
  // first change.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // A missing variable is saved as nullopt, so it is unset again rather than set to empty.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

// The object's own TempDir serves as the root and is removed when the object ends.
IsolatedHome::IsolatedHome() : dir_(std::in_place), root_(dir_->path()) { point_inside(); }

// canonical makes these paths compare equal to those computed by the code under test.
IsolatedHome::IsolatedHome(const fs::path& root) : root_(fs::canonical(root)) { point_inside(); }

void IsolatedHome::point_inside() {
  // The home folder is created before HOME is pointed at it.
  fs::create_directories(home());
  env_.set("HOME", home());
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    env_.unset(name);
  }
  env_.set("QUORENT_CONFIG_LOCATION", config_location());
  env_.set("QUORENT_DATA_LOCATION", data_location());
}

}  // namespace quorent::test_support
