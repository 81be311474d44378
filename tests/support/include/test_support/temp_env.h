#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorent::test_support {

// A fresh directory under the system temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `name` inside the directory and returns its path.
  std::filesystem::path write(std::string_view name, std::string_view content) const;
  // A small non-empty file called `name`.
  std::filesystem::path touch(std::string_view name) const { return write(name, "x"); }

 private:
  std::filesystem::path path_;
};

// The whole content of the file at `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Sets environment variables for its lifetime and restores the previous values.
// Only for single-threaded test code: the environment is process-wide.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value`, or removes it when there is no value.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary home: HOME, the XDG folders and the product's location variables all
// point inside it, so that nothing a test does reaches the user's real folders.
class IsolatedHome {
 public:
  // In a temporary directory of its own, removed with it.
  IsolatedHome();
  // In `root`, an existing directory that its owner removes: a test whose copy in a
  // new process (a death test, a fresh process) ends without tearing down shares the
  // test's directory, so that nothing of the copy's is left behind.
  explicit IsolatedHome(const std::filesystem::path& root);
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path config_location() const { return root() / "config"; }
  std::filesystem::path data_location() const { return root() / "data"; }
  ScopedEnv& env() { return env_; }

 private:
  void point_inside();

  std::optional<TempDir> dir_;
  std::filesystem::path root_;
  ScopedEnv env_;
};

}  // namespace quorent::test_support
