#include "global_config/config_file.h"

#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "mock_fs/directories.h"
#include "test_support/temp_env.h"
#include "unknown_members_fixture.h"

namespace quorent::global_config {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

class ConfigFileTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / mock_fs::kConfigFileName; }
  void put(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }

  test_support::TempDir dir_;
  std::shared_ptr<const mock_fs::FileSystem> fs_ =
      std::make_shared<mock_fs::OverridableFileSystem>(std::nullopt, dir_.path());
};

// The members as one object, in the order they are written.
ordered_json object_of(const json::UnknownMembers& unknown) {
  ordered_json object = ordered_json::object();
  for (const auto& member : unknown.members()) object[member.key] = member.value;
  return object;
}

// The written text as a member-by-member insert into the record's own value,
// after the known key `after`, makes it: the reference for the streamed form.
std::string inserted_text(GlobalConfig config, const ordered_json& unknown, std::string_view after) {
  config.unknown_members = {};
  const auto known = *json::parse_json_value(*global_config_to_pretty_json(config));
  ordered_json value = ordered_json::object();
  for (const auto& [key, member] : known.items()) {
    value[key] = member;
    if (key == after) {
      for (const auto& [unknown_key, unknown_member] : unknown.items()) value[unknown_key] = unknown_member;
    }
  }
  return json::to_pretty_json(value);
}

// Thousands of unknown members keep their file order through the read and the
// write-back, each after the known key it followed; a repeated key keeps its
// first place and its last value, as the parse of any object does.
TEST_F(ConfigFileTest, UnknownMembersKeepTheirOrderAndARepeatedKeyItsLastValue) {
  std::string text = R"({"version": "4.1.0", "zeta": {"nested": [1, "two", null]})";
  for (int i = 3000; i > 0; --i) text += ",\"u" + std::to_string(i * 7919 % 3001) + "\":" + std::to_string(i);
  text += R"(, "generation": 3, "zeta": "last", "empty": {}})";
  put(text);
  auto document = read_config_document(*fs_);
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(document->config.generation, 3u);
  const auto unknown = document->config.unknown_members.members();
  ASSERT_EQ(unknown.size(), 3002u);
  auto it = unknown.begin();
  EXPECT_EQ(it->key, "zeta");
  EXPECT_EQ(it->value, "last");
  for (int i = 3000; i > 0; --i) {
    ++it;
    ASSERT_EQ(it->key, "u" + std::to_string(i * 7919 % 3001));
    ASSERT_EQ(it->value, i);
  }
  EXPECT_EQ((++it)->key, "empty");

  auto written = config_file_text(document->config);
  ASSERT_TRUE(written) << written.error();
  auto value = json::parse_json_value(*written);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(json::to_pretty_json(*value), *written) << "the writer's own layout";
  GlobalConfig bare = document->config;
  bare.unknown_members = {};
  std::vector<std::string> expected;
  const auto known = json::parse_json_value(*config_file_text(bare));
  for (const auto& [key, member] : known->items()) {
    expected.push_back(key);
    if (key == "version") {
      for (const auto& m : std::span(unknown).first(unknown.size() - 1)) expected.push_back(m.key);
    }
    if (key == "generation") expected.push_back("empty");
  }
  std::vector<std::string> keys;
  for (const auto& [key, member] : value->items()) keys.push_back(key);
  EXPECT_EQ(keys, expected);

  put(*written);
  auto again = read_config_document(*fs_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->config, document->config);
  EXPECT_EQ(config_file_text(again->config), *written);

  put(R"({"generation": 3, "x": 1, "generation": 4})");
  auto repeated = read_config_document(*fs_);
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(repeated->config.generation, 4u);
  ASSERT_EQ(repeated->config.unknown_members.members().size(), 1u);
  EXPECT_EQ(*repeated->config.unknown_members.find("x"), 1);
}

// Unknown members are kept as text, not as a value: written back, they read as
// the value the file's parse gives them would be written, whatever their forms
// (escapes, repeated keys at any depth, empty containers), except that numbers
// keep the text they were written with.
TEST_F(ConfigFileTest, UnknownMembersAreWrittenAsParsedWithNumbersAsRead) {
  struct Case {
    std::string member;
    // The parsed value's number forms, in writing order, each with its text.
    std::vector<std::pair<std::string, std::string>> numbers;
  };
  const Case cases[] = {
      {R"("n": [1.50, 1e2, -0, 1e-400, 18446744073709551616, -9223372036854775808, 0.1])",
       {{"1.5", "1.50"}, {"100.0", "1e2"}, {"-0.0", "-0"}, {"0.0", "1e-400"}, {"1.8446744073709552e19", "18446744073709551616"}}},
      {R"("s": ["\u00e9\/\ud83d\ude00", "tab\tquote\"", "\u0001"])", {}},
      {R"("o": {"a": {"b": 1, "c": [], "b": {"d": 2, "d": 3}}, "e": {}, "a": {"f": null}})", {}},
      {R"("deep": [[[[[[[[[[{"x": [true, false, null]}]]]]]]]]]])", {}},
      {R"("r": 1, "r": {"again": "last"})", {}},
  };
  for (const auto& [member, numbers] : cases) {
    const std::string text = R"({"generation": 2, )" + member + R"(, "version": "4.1.0"})";
    put(text);
    auto document = read_config_document(*fs_);
    ASSERT_TRUE(document) << member << ": " << document.error();
    ordered_json unknown = *json::parse_json_value(text);
    unknown.erase("generation");
    unknown.erase("version");
    EXPECT_EQ(object_of(document->config.unknown_members), unknown) << member;
    auto written = config_file_text(document->config);
    ASSERT_TRUE(written) << member << ": " << written.error();
    std::string expected = inserted_text(document->config, unknown, "generation");
    std::size_t at = expected.find("\"generation\"");
    for (const auto& [parsed, as_written] : numbers) {
      at = expected.find(parsed, at);
      ASSERT_NE(at, std::string::npos) << parsed;
      expected.replace(at, parsed.size(), as_written);
      at += as_written.size();
    }
    EXPECT_EQ(*written, expected) << member;
  }
}

// A compact file within the limit whose pretty form is not: the write-back text
// is refused, so no file the next load would refuse is ever written.
TEST_F(ConfigFileTest, AWriteBackTheLoadWouldRefuseIsNeverProduced) {
  std::string text = R"({"version": "4.1.0", "x": [[])";
  while (text.size() < kMaxConfigFileBytes / 2) text += ",[]";
  text += "]}";
  put(text);
  auto document = read_config_document(*fs_);
  ASSERT_TRUE(document) << document.error();
  auto written = config_file_text(document->config);
  ASSERT_FALSE(written);
  const mock_fs::FsError* error = written.error().fs_error();
  ASSERT_NE(error, nullptr) << written.error();
  EXPECT_EQ(error->os_error(), std::make_error_code(std::errc::file_too_large));

  GlobalConfigState state;
  state.config = std::make_shared<const GlobalConfig>(document->config);
  state.fs = fs_;
  EXPECT_FALSE(write_config(state));
  EXPECT_EQ(test_support::read_file(file()), text) << "the file is kept";

  // A text just within the limit is written and read back.
  GlobalConfig config = document->config;
  config.unknown_members = {};
  auto record = *config_file_text(config);
  config.unknown_members = json::UnknownMembers::of(
      {{kGlobalConfigKeyCount, "pad", std::string(kMaxConfigFileBytes - record.size() - 13, 'p')}});
  auto at_limit = config_file_text(config);
  state.config = std::make_shared<const GlobalConfig>(std::move(config));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->size(), kMaxConfigFileBytes);
  ASSERT_TRUE(write_config(state));
  EXPECT_TRUE(read_config_document(*fs_));
}

// A record read and written back without a change gives its file's text byte
// for byte, on the file's road and on the text reader's alike; a file in
// another layout comes back in the written one with every member in its place.
TEST_F(ConfigFileTest, ARecordReadAndWrittenBackUnchangedIsByteIdentical) {
  const std::string golden = test_support::read_file(QUORENT_GLOBAL_CONFIG_TEST_DATA "/full_record.json");
  const std::string unknown = unknown_members_fixture();
  struct Case {
    std::string name;
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"no unknown members", golden, golden},
      {"unknown members at every level", unknown, unknown},
      {"unknown members after the last known key",
       golden.substr(0, golden.size() - 2) + ",\n  \"later\": {\n    \"x\": []\n  }\n}",
       golden.substr(0, golden.size() - 2) + ",\n  \"later\": {\n    \"x\": []\n  }\n}"},
      {"the same in one line, known keys in another order", reordered_compact(unknown), unknown},
  };
  for (const Case& c : cases) {
    put(c.text);
    auto document = read_config_document(*fs_);
    ASSERT_TRUE(document) << c.name << ": " << document.error();
    GlobalConfigState state;
    state.config = std::make_shared<const GlobalConfig>(document->config);
    state.fs = fs_;
    ASSERT_TRUE(write_config(state)) << c.name;
    EXPECT_EQ(test_support::read_file(file()), c.written) << c.name;

    auto from_text = global_config_from_str(c.text);
    ASSERT_TRUE(from_text) << c.name << ": " << from_text.error();
    EXPECT_EQ(*from_text, document->config) << c.name;
    EXPECT_EQ(global_config_to_pretty_json(*from_text), c.written) << c.name;
  }
}

// A member's key that differs from a known one only in case is a key of its
// own, kept in place; an unknown key given twice keeps its first place and its
// last value on both roads; a known key given twice stays what it was: an
// error in text, its last value from a parsed value.
TEST_F(ConfigFileTest, KeysOfAMemberDifferingInCaseOrRepeated) {
  struct Case {
    std::string onboarding;
    std::string written;     // the onboarding member as written, or the text road's error
    std::string from_value;  // "" when the parsed value reads as the text does
  };
  const Case cases[] = {
      {R"({"skipped_login": true, "Completed": 1, "completed": false, "COMPLETED": null})",
       "{\n    \"model_type\": null,\n    \"skipped_login\": true,\n    \"Completed\": 1,\n    \"completed\": false,\n"
       "    \"COMPLETED\": null\n  }",
       ""},
      {R"({"x": 1, "skipped_login": true, "x": {"y": 2}, "completed": false, "x": [3]})",
       "{\n    \"x\": [\n      3\n    ],\n    \"model_type\": null,\n    \"skipped_login\": true,\n"
       "    \"completed\": false\n  }",
       ""},
      {R"({"completed": true, "x": 1, "skipped_login": true, "completed": false})",
       "duplicate field `completed` at line 1 column 118",
       "{\n    \"model_type\": null,\n    \"skipped_login\": true,\n    \"completed\": false,\n    \"x\": 1\n  }"},
      {R"({"skipped_login": true, "completed": false, "\u0063ompleted": true})",
       "duplicate field `completed` at line 1 column 116",
       "{\n    \"model_type\": null,\n    \"skipped_login\": true,\n    \"completed\": true\n  }"},
  };
  const auto onboarding_written = [](const GlobalConfig& config) {
    const std::string text = *global_config_to_pretty_json(config);
    const auto start = text.find("\"onboarding\": ") + 14;
    return text.substr(start, text.find("\n  \"has_git_repos\"") - 1 - start);
  };
  for (const Case& c : cases) {
    const std::string text = R"({"creation_time": "2024-05-01T10:00:00Z", "onboarding": )" + c.onboarding + "}";
    auto from_text = global_config_from_str(text);
    EXPECT_EQ(from_text ? onboarding_written(*from_text) : from_text.error().text(), c.written) << c.onboarding;
    put(text);
    auto document = read_config_document(*fs_);
    ASSERT_TRUE(document) << c.onboarding << ": " << document.error();
    EXPECT_EQ(onboarding_written(document->config), c.from_value.empty() ? c.written : c.from_value)
        << c.onboarding;
    if (from_text) {
      EXPECT_EQ(*from_text, document->config) << c.onboarding;
    }
  }
}

}  // namespace
}  // namespace quorent::global_config
