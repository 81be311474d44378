#include "global_config/config_file.h"

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "mock_fs/directories.h"
#include "test_support/temp_env.h"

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

// The written text as a member-by-member insert into the record's own value
// makes it: the reference for the streamed form.
std::string inserted_text(const GlobalConfig& config, const ordered_json& unknown) {
  auto value = *json::parse_json_value(*global_config_to_pretty_json(config));
  for (const auto& [key, member] : unknown.items()) value[key] = member;
  return json::to_pretty_json(value);
}

// Thousands of unknown members keep their file order through the read and the
// write-back; a repeated key keeps its first place and its last value, as the
// parse of any object does; a known key repeated stays an error.
TEST_F(ConfigFileTest, UnknownMembersKeepTheirOrderAndARepeatedKeyItsLastValue) {
  std::string text = R"({"version": "4.1.0", "zeta": {"nested": [1, "two", null]})";
  for (int i = 3000; i > 0; --i) text += ",\"u" + std::to_string(i * 7919 % 3001) + "\":" + std::to_string(i);
  text += R"(, "generation": 3, "zeta": "last", "empty": {}})";
  put(text);
  auto document = read_config_document(*fs_);
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(document->config.generation, 3u);
  const ordered_json unknown = document->unknown_members.value();
  ASSERT_EQ(unknown.size(), 3002u);
  auto it = unknown.begin();
  EXPECT_EQ(it.key(), "zeta");
  EXPECT_EQ(it.value(), "last");
  for (int i = 3000; i > 0; --i) {
    ++it;
    ASSERT_EQ(it.key(), "u" + std::to_string(i * 7919 % 3001));
    ASSERT_EQ(it.value(), i);
  }
  EXPECT_EQ((++it).key(), "empty");

  auto written = config_file_text(document->config, document->unknown_members);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, inserted_text(document->config, unknown));
  put(*written);
  auto again = read_config_document(*fs_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->unknown_members, document->unknown_members);

  put(R"({"generation": 3, "x": 1, "generation": 4})");
  auto repeated = read_config_document(*fs_);
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(repeated->config.generation, 4u);
  EXPECT_EQ(repeated->unknown_members.value(), ordered_json::parse(R"({"x": 1})"));
}

// Unknown members are kept as text, not as a value: written back, they read as
// the value the file's parse gives them would be written, whatever their forms
// (numbers as read, escapes, repeated keys at any depth, empty containers).
TEST_F(ConfigFileTest, UnknownMembersAreWrittenAsTheirParsedValueWouldBe) {
  const std::string members[] = {
      R"("n": [1.50, 1e2, -0, 1e-400, 18446744073709551616, -9223372036854775808, 0.1])",
      R"("s": ["\u00e9\/\ud83d\ude00", "tab\tquote\"", "\u0001"])",
      R"("o": {"a": {"b": 1, "c": [], "b": {"d": 2, "d": 3}}, "e": {}, "a": {"f": null}})",
      R"("deep": [[[[[[[[[[{"x": [true, false, null]}]]]]]]]]]])",
      R"("r": 1, "r": {"again": "last"})",
  };
  for (const std::string& member : members) {
    const std::string text = R"({"generation": 2, )" + member + R"(, "version": "4.1.0"})";
    put(text);
    auto document = read_config_document(*fs_);
    ASSERT_TRUE(document) << member << ": " << document.error();
    ordered_json unknown = *json::parse_json_value(text);
    unknown.erase("generation");
    unknown.erase("version");
    EXPECT_EQ(document->unknown_members.value(), unknown) << member;
    auto written = config_file_text(document->config, document->unknown_members);
    ASSERT_TRUE(written) << member << ": " << written.error();
    EXPECT_EQ(*written, inserted_text(document->config, unknown)) << member;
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
  auto written = config_file_text(document->config, document->unknown_members);
  ASSERT_FALSE(written);
  const mock_fs::FsError* error = written.error().fs_error();
  ASSERT_NE(error, nullptr) << written.error();
  EXPECT_EQ(error->os_error(), std::make_error_code(std::errc::file_too_large));

  GlobalConfigState state;
  state.config = document->config;
  state.unknown_members = document->unknown_members;
  state.fs = fs_;
  EXPECT_FALSE(write_config(state));
  EXPECT_EQ(test_support::read_file(file()), text) << "the file is kept";

  // A text just within the limit is written and read back.
  state.unknown_members = UnknownMembers();
  auto record = *config_file_text(state.config, state.unknown_members);
  state.unknown_members =
      UnknownMembers::of(ordered_json{{"pad", std::string(kMaxConfigFileBytes - record.size() - 13, 'p')}});
  auto at_limit = config_file_text(state.config, state.unknown_members);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->size(), kMaxConfigFileBytes);
  ASSERT_TRUE(write_config(state));
  EXPECT_TRUE(read_config_document(*fs_));
}

}  // namespace
}  // namespace quorent::global_config
