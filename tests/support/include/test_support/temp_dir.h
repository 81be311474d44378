#pragma once

// A fresh directory per test, removed afterwards. A "threadsafe" death test re-runs
// the test body in a new process; that child finds the parent's directory through
// the environment, so both sides look at the same files.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace quorent::test_support {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(kVariable)) {
      dir_ = inherited;
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "quorent-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    owner_ = true;
    ::setenv(kVariable, pattern.c_str(), 1);
  }
  void TearDown() override {
    if (!owner_) return;
    ::unsetenv(kVariable);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static constexpr const char* kVariable = "QUORENT_TEST_TEMP_DIR";
  std::filesystem::path dir_;
  bool owner_ = false;
};

}  // namespace quorent::test_support
