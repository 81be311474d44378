// The migrations of a record read from its file and the reconciliation of its
// installation time, over real git configuration files in a temporary home.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics_event/registry.h"
#include "global_config/config_file.h"
#include "global_config/config_migrations.h"
#include "global_config/git_identity.h"
#include "json/date_time.h"
#include "load_child.h"
#include "test_support/child_process.h"
#include "test_support/log_capture.h"
#include "test_support/temp_env.h"

namespace quorent::global_config {
namespace {

using load_child::property;
using load_child::put;
using test_support::exited;
using test_support::IsolatedHome;
using test_support::LogCapture;
using test_support::run_in_child;

// Log targets used to filter captured lines: the migration messages are matched under kMigrations,
// the install-time messages under kLoader.
constexpr std::string_view kMigrations = "global_config::config_migrations";
constexpr std::string_view kLoader = "global_config::global_config";

// Parses a record whose creation time is fixed at 2024-05-01T10:00:00Z, with the given members
// appended after it; an empty string yields only the creation time. A parse failure is a non-fatal
// test failure that names the members, and an empty GlobalConfig is returned so the case still
// runs.
GlobalConfig record(const std::string& members) {
  auto config = global_config_from_str(R"({"creation_time": "2024-05-01T10:00:00Z")" +
                                       (members.empty() ? "" : ", " + members) + "}");
  EXPECT_TRUE(config) << members;
  return config.value_or(GlobalConfig{});
}

// Every migrated key present but the ones a case is about.
const std::string kSettled = R"("deep_completions_work_mode": "Hybrid", "enable_telemetry": true, )"
                             R"("snippets_enabled_v2": false)";

// a and b are the expected digests of the two addresses, which is how guuid and gusr must hold
// them. Each case writes zero, one or both git files into a fresh isolated home and migrates
// inside a child process, so no case sees another's files or process state.
TEST(Migrations, GitIdentityIsTakenFromTheFirstFileThatNamesOne) {
  const std::string a = sha256_hex("a@example.com");
  const std::string b = sha256_hex("b@example.com");
  struct Case {
    std::string name;
    std::optional<std::string> home_file;
    std::optional<std::string> xdg_file;
    std::string members;
    std::optional<std::string> guuid;
    std::optional<GitUser> gusr;
    bool changed;
  };
  // The home file wins over the xdg file. A home file with only a name falls through to the xdg
  // file, giving gusr from source dcgdc but leaving guuid unset. Values already present are kept
  // and the migration reports no change.
  const std::vector<Case> cases = {
      {"home file", "[user]\n\temail = a@example.com\n", "[user]\n\temail = b@example.com\n", kSettled, a,
       GitUser{GitUser::Source::dgc, a}, true},
      {"home file without an address, xdg file", "[user]\n\tname = A\n", "[user]\n\temail = b@example.com\n",
       kSettled, std::nullopt, GitUser{GitUser::Source::dcgdc, b}, true},
      {"present values stay", "[user]\n\temail = a@example.com\n", std::nullopt,
       kSettled + R"(, "guuid": "kept", "gusr": {"egc": "kept too"})", "kept",
       GitUser{GitUser::Source::egc, "kept too"}, false},
      // Changed all the same, so that the record is written back with the keys null.
      {"no git file", std::nullopt, std::nullopt, kSettled, std::nullopt, std::nullopt, true},
  };
  // Probed once, in the parent. When the machine has a git identity of its own, a case that
  // expects no gusr may still find one, so the gusr check below accepts any value in that case.
  const bool machine_identity = load_child::machine_git_identity();
  for (const Case& c : cases) {
    IsolatedHome home;
    if (c.home_file) put(home.home() / ".gitconfig", *c.home_file);
    if (c.xdg_file) put(home.home() / ".config" / "git" / "config", *c.xdg_file);
    // The child must exit normally with status 0, and the case name is attached to any failure.
    EXPECT_EQ(run_in_child([&] {
                GlobalConfig config = record(c.members);
                CHILD_CHECK(migrate_config(config) == c.changed);
                CHILD_CHECK(config.guuid == c.guuid);
                CHILD_CHECK(config.gusr == c.gusr || (machine_identity && !c.gusr));
                return 0;
              }),
              exited(0))
        << c.name;
  }
}

// The mode is always given or migrated, and so are telemetry, guuid and gusr, so only the mode and
// snippets steps can change the record. With no mode and no hosted key the record moves to
// LocalOnly, which is a change but leaves snippets unset. With hosted ForWhitelistOnly it moves to
// CloudOnly, which switches snippets on.
TEST(Migrations, SnippetsAreSwitchedOnOnlyOutsideLocalOnlyWithInlineModeOn) {
  struct Case {
    std::string name;
    std::string members;
    std::optional<std::string> client;
    std::optional<bool> snippets;
    bool changed;
  };
  const std::string known = R"("enable_telemetry": true, "guuid": "g", "gusr": {"dgc": "u"})";
  const std::string inline_on = R"(, "inline_suggestions_mode": true)";
  const std::vector<Case> cases = {
      {"Hybrid, inline on", known + R"(, "deep_completions_work_mode": "Hybrid")" + inline_on, std::nullopt, true,
       true},
      {"CloudOnly, inline on", known + R"(, "deep_completions_work_mode": "CloudOnly")" + inline_on, std::nullopt,
       true, true},
      {"LocalOnly, inline on", known + R"(, "deep_completions_work_mode": "LocalOnly")" + inline_on, std::nullopt,
       std::nullopt, false},
      {"Hybrid, inline off", known + R"(, "deep_completions_work_mode": "Hybrid", "inline_suggestions_mode": false)",
       std::nullopt, std::nullopt, false},
      {"migrated to LocalOnly", known + inline_on, std::nullopt, std::nullopt, true},
      {"migrated to CloudOnly", known + R"(, "hosted_deep_completions_enabled": "ForWhitelistOnly")" + inline_on,
       std::nullopt, true, true},
      {"a present value stays",
       known + R"(, "deep_completions_work_mode": "Hybrid", "snippets_enabled_v2": false)" + inline_on,
       std::nullopt, false, false},
      // Inline mode from the client and the feature table.
      {"sublime, generation 50", known + R"(, "deep_completions_work_mode": "Hybrid", "generation": 50)", "sublime",
       true, true},
      {"sublime, generation 49", known + R"(, "deep_completions_work_mode": "Hybrid", "generation": 49)", "sublime",
       std::nullopt, false},
  };
  // The client is set as a global property before the record is loaded, so inline mode comes from
  // that client's feature table: for sublime, generation 50 turns it on and 49 does not.
  for (const Case& c : cases) {
    IsolatedHome home;
    EXPECT_EQ(run_in_child([&] {
                if (c.client) analytics_event::set_global_property("client", *c.client);
                GlobalConfig config = record(c.members);
                CHILD_CHECK(migrate_config(config) == c.changed);
                CHILD_CHECK(config.snippets_enabled_v2 == c.snippets);
                return 0;
              }),
              exited(0))
        << c.name;
  }
}

// Both steps run in one child process, so captured log lines and analytics properties are not
// shared with other tests.
TEST(Migrations, MigrationAndReconciliationSayWhatTheyDo) {
  IsolatedHome home;
  // The file in which reconciliation stores the installation time, under the isolated home's data
  // location.
  const auto install_time = home.data_location() / "Quorent" / "com.quorent.data" / "install_time";
  EXPECT_EQ(run_in_child([&] {
              LogCapture& log = LogCapture::install();
              log.clear();  // not what the parent logged before the fork
              GlobalConfig settled = record(kSettled + R"(, "guuid": "g", "gusr": {"dgc": "u"})");
              // This record already holds every migrated key, so nothing is changed and only the
              // opening debug line is logged.
              CHILD_CHECK(!migrate_config(settled));
              GlobalConfig without_mode = record(R"("enable_telemetry": true, "guuid": "g", "gusr": {"dgc": "u"})");
              // With the mode missing the record is changed, and the change logs an Info line
              // naming the key after a second opening debug line.
              CHILD_CHECK(migrate_config(without_mode));
              std::vector<std::pair<log::Level, std::string>> migrations;
              for (const auto& line : log.lines_of(kMigrations)) migrations.emplace_back(line.level, line.message);
              CHILD_CHECK((migrations == std::vector<std::pair<log::Level, std::string>>{
                                             {log::Level::Debug, "Migrating configuration properties if necessary..."},
                                             {log::Level::Debug, "Migrating configuration properties if necessary..."},
                                             {log::Level::Info, "Migrating \"deep_completions_work_mode\"..."},
                                         }));

              // No stored time: it is stored from the record, which matches.
              reconcile_install_time(settled);
              // The file is written with the record's creation time as a JSON string, the match
              // property is true, and recovered_install_time reads as "<unset>".
              CHILD_CHECK(log.contains(log::Level::Debug, kLoader, "creating install time file"));
              CHILD_CHECK(test_support::read_file(install_time) == "\"2024-05-01T10:00:00Z\"");
              CHILD_CHECK(property("recovered_install_time_match") == "true");
              CHILD_CHECK(property("recovered_install_time") == "<unset>");
              // The same time stored: nothing written, the record's id reported.
              reconcile_install_time(settled);
              CHILD_CHECK(log.contains(log::Level::Trace, kLoader, "no changes detected in installation time file"));
              // 2024-05-01T10:00:00Z is 1,714,557,600 s after the epoch, reported in nanoseconds
              // as 1714557600 followed by nine zeros.
              CHILD_CHECK(property("recovered_install_time") == "1714557600000000000");
              CHILD_CHECK(property("recovered_install_time_match") == "true");
              return 0;
            }),
            exited(0));
}

}  // namespace
}  // namespace quorent::global_config
