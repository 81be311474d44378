#pragma once

// A temporary home whose roaming application-data folder holds the object store,
// and a way to run a check in a fresh copy of the test program, where the
// process-wide values (the data-location override, the experiment cache, the session
// properties) are computed anew.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "test_support/fresh_process.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"
#include "test_support/temp_env.h"

namespace quorent::defaults::test {

namespace fs = std::filesystem;

// The home is in the test's temporary directory, which a copy of the test in a new
// process shares and only the test itself removes: the copy ends inside its body,
// without tearing down.
class ObjectHome : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    home_.emplace(dir());
    // Objects live under the roaming folder unless a test asks for the override
    // (in a fresh process, since the override is read once per process).
    home_->env().unset("QUORENT_DATA_LOCATION");
    home_->env().set("XDG_CONFIG_HOME", (home_->root() / "roaming").string());
    // In place before the test logs; each test starts with it empty.
    test_support::LogCapture::install();
  }
  void TearDown() override {
    home_.reset();
    TempDirTest::TearDown();
  }

  static test_support::LogCapture& logs() { return test_support::LogCapture::install(); }
  std::vector<std::string> warnings() const { return logs().messages_of("defaults::object_storage"); }

  fs::path root() const { return home_->root(); }
  fs::path app_dir() const { return root() / "roaming" / "Brimel" / "Quorent"; }
  fs::path defaults_dir() const { return app_dir() / "defaults"; }
  fs::path object_path(std::string_view name) const {
    return defaults_dir() / (std::string(name) + ".prefs.json");
  }
  void write_object(std::string_view name, std::string_view text) const {
    fs::create_directories(defaults_dir());
    std::FILE* f = std::fopen(object_path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string read(const fs::path& path) const { return test_support::read_file(path); }
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
  }
  test_support::ScopedEnv& env() { return home_->env(); }
  fs::path data_location() const { return home_->data_location(); }

 private:
  std::optional<test_support::IsolatedHome> home_;
};

}  // namespace quorent::defaults::test
