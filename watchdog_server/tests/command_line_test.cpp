/*
 * Tests parse_command_line by feeding it argument lists and checking either the parsed fields or
 * the exit it asks for. Exits carry a code and text on standard output or standard error. The
 * tests cover absent options, short and long forms, level names, options that take several values,
 * help and version, rejected lines and the UTF-8 check on client text.
 */
#include "watchdog_server/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorent::watchdog_server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// On rejection records a failure and returns default arguments, so the test goes on to its next
// checks.
CommandLineArguments parsed(const std::vector<std::string>& args) {
  auto result = parse_command_line(args);
  if (auto* exit = std::get_if<CommandLineExit>(&result)) {
    ADD_FAILURE() << "rejected: " << exit->err;
    return {};
  }
  return std::get<CommandLineArguments>(result);
}

// The reverse of parsed: an accepted line is a failure and gives a default exit.
CommandLineExit rejected(const std::vector<std::string>& args) {
  auto result = parse_command_line(args);
  if (auto* exit = std::get_if<CommandLineExit>(&result)) return *exit;
  ADD_FAILURE() << "accepted";
  return {};
}

TEST(CommandLine, NothingGivenLeavesEveryFieldAbsent) {
  CommandLineArguments args = parsed({});
  EXPECT_FALSE(args.log_file_path);
  EXPECT_FALSE(args.report_file);
  EXPECT_FALSE(args.log_level);
  EXPECT_FALSE(args.log_to_stderr);
  EXPECT_FALSE(args.notify_url);
  EXPECT_TRUE(args.client_metadata.empty());
  EXPECT_FALSE(args.client);
  EXPECT_FALSE(args.tls_config);
}

TEST(CommandLine, EveryOptionInLongAndShortForm) {
  CommandLineArguments args =
      parsed({"-l", "/tmp/wd.txt", "--report-file", "/tmp/r", "--log-level", "debug", "--log_to_stderr",
              "--notify-url", "", "-c", "vscode", "--tls_config", "insecure=true"});
  EXPECT_EQ(args.log_file_path, std::filesystem::path("/tmp/wd.txt"));
  EXPECT_EQ(args.report_file, std::filesystem::path("/tmp/r"));
  EXPECT_EQ(args.log_level, log::LevelFilter::Debug);
  EXPECT_TRUE(args.log_to_stderr);
  EXPECT_EQ(args.notify_url, "");
  EXPECT_EQ(args.client, "vscode");
  EXPECT_EQ(args.tls_config, std::vector<std::string>{"insecure=true"});

  // The long forms of the two options given short above.
  args = parsed({"--log-file-path", "a.log", "--client", "x"});
  EXPECT_EQ(args.log_file_path, std::filesystem::path("a.log"));
  EXPECT_EQ(args.client, "x");
}

TEST(CommandLine, LevelNamesIgnoreAsciiCase) {
  struct Case {
    const char* text;
    std::optional<log::LevelFilter> level;
  };
  for (const Case& c : {Case{"TRACE", log::LevelFilter::Trace}, Case{"Warn", log::LevelFilter::Warn},
                        Case{"off", log::LevelFilter::Off}, Case{"eRRor", log::LevelFilter::Error},
                        Case{"verbose", std::nullopt}, Case{"", std::nullopt}, Case{"info ", std::nullopt}}) {
    EXPECT_EQ(parse_level_filter(c.text), c.level) << c.text;
  }
  EXPECT_EQ(parsed({"--log-level", "TRACE"}).log_level, log::LevelFilter::Trace);
  EXPECT_EQ(parsed({"--log-level", "Warn"}).log_level, log::LevelFilter::Warn);
}

TEST(CommandLine, RepeatableOptionsCollectEveryValueInOrder) {
  // -m takes each following value until the next option; repeating it appends.
  EXPECT_THAT(parsed({"-m", "a=1", "b=2", "-m", "c=3"}).client_metadata, ElementsAre("a=1", "b=2", "c=3"));
  // The list ends at the next option, which takes its own values, so "ca_certs=a" goes to
  // tls_config and not to the metadata.
  EXPECT_THAT(parsed({"--client-metadata", "x", "--tls_config", "ca_certs=a", "insecure=true"}).client_metadata,
              ElementsAre("x"));
  EXPECT_THAT(*parsed({"--tls_config", "ca_certs=a", "--tls_config", "insecure=true"}).tls_config,
              ElementsAre("ca_certs=a", "insecure=true"));
  // Present and empty is not the same as absent.
  auto alone = parsed({"--tls_config"});
  ASSERT_TRUE(alone.tls_config);
  EXPECT_TRUE(alone.tls_config->empty());
  // A following option ends the list at once, leaving it present but empty.
  EXPECT_TRUE(parsed({"--tls_config", "--log_to_stderr"}).tls_config->empty());
}

TEST(CommandLine, HelpAndVersionAnswerOnStandardOutput) {
  // Help and version come back as an exit with code 0 and text on standard output.
  CommandLineExit version = rejected({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_THAT(version.out, HasSubstr("quorent_watchdog 2.9.5"));
  EXPECT_EQ(rejected({"-V"}).code, 0);

  CommandLineExit help = rejected({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, HasSubstr("--notify-url"));
  EXPECT_THAT(help.out, HasSubstr("analytics-url"));
  EXPECT_TRUE(help.err.empty());
}

TEST(CommandLine, RejectedLinesExitWithOneAndSayWhy) {
  // A refused line gives code 1, with the reason on standard error and nothing on standard output.
  CommandLineExit bad_level = rejected({"--log-level", "verbose"});
  EXPECT_EQ(bad_level.code, 1);
  EXPECT_THAT(bad_level.err, HasSubstr("attempted to convert a string that doesn't match an existing log level"));
  EXPECT_TRUE(bad_level.out.empty());

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--unknown"}, {"stray"}, {"--client"}, {"-m"}, {"--log-level"}, {"--report-file"}}) {
    EXPECT_EQ(rejected(args).code, 1) << args.front();
  }
}

// Client name and metadata end up in every analytics event; text that is not UTF-8
// is refused at once, naming the option, instead of failing every send later.
TEST(CommandLine, ClientAndMetadataMustBeUtf8) {
  // Each argument is malformed UTF-8 in a different way; the error must name the option it came
  // from.
  const struct {
    std::vector<std::string> args;
    const char* option;
  } cases[] = {
      {{"-c", "bad\xff"}, "--client"},
      {{"--client", "\xc3"}, "--client"},
      {{"-m", "a=1", "b=\xed\xa0\x80"}, "--client-metadata"},
      {{"--client-metadata", "\xc0\xaf=x"}, "--client-metadata"},
  };
  for (const auto& c : cases) {
    CommandLineExit exit = rejected(c.args);
    EXPECT_EQ(exit.code, 1) << c.option;
    EXPECT_THAT(exit.err, HasSubstr(c.option));
    EXPECT_THAT(exit.err, HasSubstr("not valid UTF-8"));
  }
  // Well-formed multibyte text passes through byte for byte.
  CommandLineArguments fine = parsed({"-c", "caf\xc3\xa9", "-m", "k=\xe2\x82\xac"});
  EXPECT_EQ(fine.client, "caf\xc3\xa9");
  EXPECT_THAT(fine.client_metadata, ElementsAre("k=\xe2\x82\xac"));
}

}  // namespace
}  // namespace quorent::watchdog_server
