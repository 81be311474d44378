// What the load records about a file it cannot use: the repair's verdict as
// session properties and debug lines, a second read that fails, and a creation
// that fails followed by a re-read that fails as well.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "global_config/config_file.h"
#include "global_config/state.h"
#include "load_child.h"
#include "test_support/child_process.h"
#include "test_support/log_capture.h"
#include "test_support/temp_env.h"

namespace quorent::global_config {
namespace {

namespace fs = std::filesystem;
using load_child::property;
using load_child::put;
using test_support::exited;
using test_support::IsolatedHome;
using test_support::LogCapture;
using test_support::run_in_child;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "global_config::global_config";

// The real file system, with a peer that removes the configuration file right
// after the load's first read (the second look-up of the folder is the re-read).
class PeerRemovesTheFile : public mock_fs::RealFileSystem {
 public:
  explicit PeerRemovesTheFile(fs::path file) : file_(std::move(file)) {}
  mock_fs::FsResult<fs::path> config_dir() const override {
    if (++lookups_ == 2) fs::remove(file_);
    return RealFileSystem::config_dir();
  }

 private:
  fs::path file_;
  mutable int lookups_ = 0;
};

LoadEnvironment quiet_environment() {
  LoadEnvironment environment;
  environment.open_browser = [](const std::string&) -> tl::expected<void, std::string> { return {}; };
  environment.retry_pause = 1ms;
  return environment;
}

TEST(LoadDiagnosis, TheRepairsVerdictBecomesPropertiesAndDebugLines) {
  struct Case {
    std::string name;
    std::string text;
    bool peer_removes_file;
    // "raw_faulty_config_read_error", "recovered_config_success", "recovered_config_user_id",
    // "recovered_config_error".
    std::vector<std::string> properties;
    std::vector<std::string> debug_lines;
  };
  const std::string unrepairable =
      "invalid type: integer `5`, expected a formatted date and time string or a unix timestamp at line 2 column 20";
  const std::vector<Case> cases = {
      {"repairable", "{\n  \"creation_time\": \"2024-05-01T10:00:00Z\",\n  \"num_of_suggestions\": 3,\n}\n", false,
       {"<unset>", "true", "1714557600000000000", "<unset>"},
       {"was able to recover config"}},
      {"unrepairable", "{\n  \"creation_time\": 5\n}", false,
       {"<unset>", "false", "<unset>", unrepairable},
       {"could not recover config " + unrepairable}},
      {"gone before the second read", "{\n  \"rlhf\": true,\n}\n", true,
       {"true", "<unset>", "<unset>", "<unset>"},
       {}},
  };
  for (const Case& c : cases) {
    IsolatedHome home;
    put(load_child::config_file(home), c.text);
    EXPECT_EQ(run_in_child([&] {
                LogCapture& log = LogCapture::install();
                log.clear();  // not what the parent logged before the fork
                LoadEnvironment environment = quiet_environment();
                if (c.peer_removes_file) {
                  environment.fs = std::make_shared<PeerRemovesTheFile>(load_child::config_file(home));
                }
                SharedGlobalConfig shared = load_global_config(environment);
                CHILD_CHECK(shared->read()->fault);
                std::vector<std::string> seen;
                for (const char* key : {"raw_faulty_config_read_error", "recovered_config_success",
                                        "recovered_config_user_id", "recovered_config_error"}) {
                  seen.push_back(property(key));
                }
                if (seen != c.properties) {
                  for (const auto& value : seen) std::fprintf(stderr, "property: %s\n", value.c_str());
                }
                CHILD_CHECK(seen == c.properties);
                std::vector<std::string> debug_lines;
                for (const auto& line : log.lines_of(kTarget)) {
                  if (line.level == log::Level::Debug && line.message.find("recover config") != std::string::npos) {
                    debug_lines.push_back(line.message);
                  }
                }
                CHILD_CHECK(debug_lines == c.debug_lines);
                return 0;
              }),
              exited(0))
        << c.name;
  }
}

// The configuration folder is a regular file: nothing can be read or created
// there, and the process runs on a fresh default in fault.
TEST(LoadDiagnosis, AFailedCreationAndAFailedRereadFallBackToAFreshDefault) {
  IsolatedHome home;
  put(home.config_location() / "Quorent", "not a folder");
  EXPECT_EQ(run_in_child([&] {
              LogCapture& log = LogCapture::install();
              log.clear();  // not what the parent logged before the fork
              SharedGlobalConfig shared = load_global_config(quiet_environment());
              auto state = shared->read();
              CHILD_CHECK(state->fault && !state->created);
              CHILD_CHECK(state->load_error && state->load_error->rfind("Fs(", 0) == 0);
              // Not rolled: the default's generation and telemetry switch.
              CHILD_CHECK(state->config->generation == 0u && state->config->enable_telemetry == false);
              std::vector<std::string> errors;
              for (const auto& line : log.lines_of(kTarget)) {
                if (line.level == log::Level::Error) errors.push_back(line.message);
              }
              CHILD_CHECK(errors.size() == 3);
              CHILD_CHECK(errors[0] == "failed to read config, using default: File system error");
              CHILD_CHECK(errors[1].rfind("Could not create config: File system error (", 0) == 0);
              CHILD_CHECK(errors[2] == "failed to retry read config, using default: File system error");
              return 0;
            }),
            exited(0));
  EXPECT_EQ(test_support::read_file(home.config_location() / "Quorent"), "not a folder");
}

}  // namespace
}  // namespace quorent::global_config
