/*
 * Tests writing the configuration record as indented JSON and reading it back. A record with every
 * key filled is compared byte for byte against a stored file, and a nearly empty one shows how
 * absent and empty values are written. Full, empty and extreme records must come back equal
 * through the text reader and through the parsed-value reader, and must write out the same text
 * again. The last tests cover unknown members kept per exclusion mask, the short and debug texts
 * of each error kind, and lookup of a key's field position.
 */
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "global_config/config_file.h"
#include "global_config/global_config.h"
#include "json/reader.h"
#include "test_support/temp_env.h"

namespace quorent::global_config {
namespace {

using test_support::read_file;

// The path is joined by string-literal concatenation, so the build must define this macro as a
// quoted literal.
const char* const kGolden = QUORENT_GLOBAL_CONFIG_TEST_DATA "/full_record.json";

// Dereferences the optional mask container, so callers pass only records whose exclude_file_masks
// is set.
const FileExclusionMasks& masks_of(const GlobalConfig& config) { return config.exclude_file_masks->masks; }

// Every key present, texts that need escaping, and the extremes of each kind.
GlobalConfig full_record() {
  GlobalConfig c;
  c.version = "4.240.0";
  c.hide_promotional_message = false;
  c.beta_enabled = BetaEnabled::Yes;
  c.ignore_all_lsp = true;
  c.creation_time = *DateTime::from_civil(2024, 3, 5, 7, 8, 9, 123'456'700);
  c.guuid = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  c.semantic_status = {{"java", SemanticStatus::Enabled}, {"rust", SemanticStatus::Suppressed}};
  c.enable_telemetry = true;
  c.user_understands_that_enabling_quorent_cloud_sends_code_to_quorent_servers = false;
  c.deep_completions_work_mode = DeepCompletionsWorkMode::Hybrid;
  c.hosted_deep_completions_enabled = HostedDeepCompletions::ForWhitelistOnly;
  c.quorent_cloud_host = "cloud.example.test";
  // An empty string is set, not left absent, so the writer must tell an empty text from null.
  c.quorent_cloud_certificate_domain = "";
  c.quorent_cloud_port = 65535;
  // The duplicate stays: the round-trip test compares this list as written, so a reader or writer
  // that deduplicated it would fail.
  c.cloud_whitelist = json::StringList{"a/b", "a/b"};
  // The largest 32-bit unsigned value, 4294967295.
  c.num_of_suggestions = 4294967295u;
  c.line_suggestions = true;
  c.rlhf = false;
  c.omit_prefix_suggestions = true;
  // A quote, a backslash, a tab and the control bytes 0x01 and 0x7f, each of which the writer has
  // to escape or pass through so that it reads back unchanged.
  c.api_key = "key \"quoted\" \\ back\tslash\x01\x7f";
  c.api_base_url = "https://api.example.test/";
  // The largest 64-bit unsigned value, which a reader that parses numbers as doubles would round.
  c.binary_update_interval_seconds = 18446744073709551615u;
  c.local_enabled = LocalEnabled::Unset;
  c.disable_local_when_using_battery = false;
  c.hide_deep_information_message = true;
  c.enable_power_saving_mode = false;
  c.rate_limit_interval_seconds = 0;
  c.rate_limit_amount = 1;
  c.generation = 3;
  c.local_model_size = LocalModelSize::XSmall;
  // Non-ASCII letters beside the JSON short escapes \b, \f, \n and \r.
  c.model_hash_override = "é 中 \b\f\n\r";
  c.local_indexing = true;
  c.heartbeat_interval_seconds = 0;
  c.override_beams = 18446744073709551615u;
  c.override_context_length = 2048;
  c.onboarding = OnboardingConfig{ModelType::Local, true, false};
  c.has_git_repos = true;
  c.gusr = GitUser{GitUser::Source::egc, "ab12"};
  // Each mask has four texts in order: raw input, raw extension, lower-case extension and glob, as
  // the mask test below names them.
  c.exclude_file_masks = ExclusionContainer{{{"*.Log", ".Log", ".log", "**/*.Log"}, {"x", "", "", "x"}}};
  c.inline_suggestions_mode = false;
  c.use_specialized_model_if_available = true;
  c.snippets_enabled_v2 = true;
  c.inline_suggestions_mode_clients = InlineSuggestionsModeClients{{"vscode", "jetbrains"}};
  c.quorent_hub_port = 1123;
  c.manually_selected_model = "model";
  c.hybrid_rendering_mode = false;
  c.force_local_hub = true;
  return c;
}

// On failure this records a non-fatal failure and returns an empty string, so the caller's
// comparison fails instead of dereferencing an empty result.
std::string pretty(const GlobalConfig& config) {
  auto text = global_config_to_pretty_json(config);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

TEST(GlobalConfigToPrettyJson, FullRecordMatchesTheGoldenFile) {
  const std::string text = pretty(full_record());
  // With the variable set, the stored file is rewritten before the comparison, which then passes
  // against itself; unset, the test only reads it.
  if (std::getenv("QUORENT_UPDATE_GOLDEN") != nullptr) std::ofstream(kGolden, std::ios::binary) << text;
  EXPECT_EQ(text, read_file(kGolden));
}

TEST(GlobalConfigToPrettyJson, AbsentKeysAreNullAndEmptyContainersStayEmpty) {
  GlobalConfig c;
  c.creation_time = *DateTime::from_civil(2024, 1, 2, 12, 0, 0);
  c.semantic_status.emplace();
  c.cloud_whitelist.emplace();
  c.exclude_file_masks.emplace();
  const std::string text = pretty(c);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": null,\n  \"hide_promotional_message\": null,\n"));
  EXPECT_NE(text.find("\n  \"creation_time\": \"2024-01-02T12:00:00Z\",\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"semantic_status\": {},\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"cloud_whitelist\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"exclude_file_masks\": {\n    \"masks\": []\n  },\n"), std::string::npos);
  // The last key carries no trailing comma and is followed directly by the closing brace.
  EXPECT_TRUE(text.ends_with("\n  \"hybrid_rendering_mode\": null,\n  \"force_local_hub\": false\n}"));
  // The record has 47 keys (indices 0 to 46). That gives one newline after the opening brace plus
  // one after each key, 48 in all, and the masks object takes three lines instead of one, adding
  // 2.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 48 + 2);
}

// read(write(r)) == r on both reading roads, for full, empty and extreme records.
TEST(GlobalConfigToPrettyJson, ReadsBackAsTheSameRecord) {
  std::vector<GlobalConfig> records{full_record(), GlobalConfig{}};
  GlobalConfig extreme = full_record();
  // The extremes cover the smallest year, zero ports and counts, and empty containers, strings and
  // onboarding, to check that empties are not read back as absent.
  extreme.creation_time = *DateTime::from_civil(DateTime::kMinYear, 1, 1, 0, 0, 0);
  extreme.quorent_hub_port = 0;
  extreme.num_of_suggestions = 0;
  extreme.cloud_whitelist = json::StringList{};
  extreme.semantic_status = json::StringMap<SemanticStatus>{};
  extreme.exclude_file_masks = ExclusionContainer{};
  extreme.inline_suggestions_mode_clients = InlineSuggestionsModeClients{};
  extreme.onboarding = OnboardingConfig{};
  extreme.gusr = GitUser{GitUser::Source::ulegc, ""};
  extreme.api_key = "";
  records.push_back(extreme);
  extreme.creation_time = *DateTime::from_civil(DateTime::kMaxYear, 12, 31, 23, 59, 59, 1'999'999'999);
  extreme.force_local_hub = false;
  records.push_back(extreme);
  for (const auto& record : records) {
    const std::string text = pretty(record);
    auto from_text = global_config_from_str(text);
    ASSERT_TRUE(from_text) << from_text.error() << "\n" << text;
    EXPECT_EQ(*from_text, record) << text;
    auto value = json::parse_json_value(text);
    ASSERT_TRUE(value) << value.error();
    auto from_value = global_config_from_value(*value);
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, record) << text;
    // Writing the record that was read back must reproduce the same text, so the writer is stable
    // on its own output.
    EXPECT_EQ(pretty(*from_text), text);
  }
}

// The masks are held as one list of texts, and the few unknown members beside it:
// each mask gets back its own, where they stood, on every road.
TEST(GlobalConfigToPrettyJson, MasksKeepTheirOwnUnknownMembers) {
  // Masks may be given as four-element arrays or as objects with named members, and the objects
  // may carry unknown members either after or before the known ones.
  const std::string text = R"({"exclude_file_masks": {"masks": [["a", "", "", "a"],
      {"raw_input": "b", "raw_extension": "", "lower_case_extension": "", "glob_string": "b", "after": 1},
      ["c", ".c", ".c", "*.c"],
      {"before": [2], "raw_input": "d", "raw_extension": "", "lower_case_extension": "", "glob_string": "d"}]}})";
  auto value = json::parse_json_value(text);
  ASSERT_TRUE(value) << value.error();
  auto file = config_from_text(text);
  ASSERT_TRUE(file) << file.error();
  // There are three reading roads: straight from text, from a parsed value, and through the file
  // record converted to the configuration.
  for (const auto& read : {global_config_from_str(text), global_config_from_value(*value),
                           tl::expected<GlobalConfig, json::JsonReadError>(*file)}) {
    ASSERT_TRUE(read) << read.error();
    const FileExclusionMasks& masks = read->exclude_file_masks->masks;
    ASSERT_EQ(masks.size(), 4u);
    std::string inputs;
    for (const FileExclusionMask& mask : masks) inputs += mask.raw_input + mask.glob_string + ";";
    EXPECT_EQ(inputs, "aa;bb;c*.c;dd;");
    // The comparison includes unknown_members, so this also checks that a mask read from an array
    // carries none.
    EXPECT_EQ(masks[2], (FileExclusionMask{"c", ".c", ".c", "*.c", {}}));
    EXPECT_TRUE(masks[0].unknown_members.empty());
    EXPECT_EQ(masks[1].unknown_members.find("after"), nlohmann::ordered_json(1));
    EXPECT_TRUE(masks[2].unknown_members.empty());
    EXPECT_EQ(masks[3].unknown_members.find("before"), nlohmann::ordered_json::parse("[2]"));
    // Every mask is written back as an object, even one read from an array, and each unknown
    // member stays at its original position, so "before" comes first.
    EXPECT_NE(pretty(*read).find(R"(
      {
        "raw_input": "b",
        "raw_extension": "",
        "lower_case_extension": "",
        "glob_string": "b",
        "after": 1
      },
      {
        "raw_input": "c",
        "raw_extension": ".c",
        "lower_case_extension": ".c",
        "glob_string": "*.c"
      },
      {
        "before": [
          2
        ],
        "raw_input": "d",)"),
              std::string::npos)
        << pretty(*read);
  }
  // Equal when every mask is, its unknown members included.
  FileExclusionMasks built{{"a", "", "", "a", {}}, masks_of(*file)[1], {"c", ".c", ".c", "*.c", {}}, masks_of(*file)[3]};
  EXPECT_EQ(built, masks_of(*file));
  built = {{"a", "", "", "a", {}}, masks_of(*file)[1], {"c", ".c", ".c", "*.c", {}}, {"d", "", "", "d", {}}};
  // Swapping the last mask for one without its unknown member makes the lists unequal, because
  // mask equality covers unknown members.
  EXPECT_NE(built, masks_of(*file));
}

TEST(GlobalConfigError, TextsAndDebugForms) {
  const GlobalConfigError serialization{GlobalConfigError::Serialization{{"trailing comma", 49, 1}}};
  EXPECT_EQ(serialization.text(), "Serialization error");
  // The debug form quotes the message and prints the line and column as given.
  EXPECT_EQ(serialization.debug(), "Serialization(Error(\"trailing comma\", line: 49, column: 1))");
  const GlobalConfigError unpositioned{
      GlobalConfigError::Serialization{{"invalid type: string \"3\", expected usize", 0, 0}}};
  EXPECT_EQ(unpositioned.text(), "Serialization error");
  // Quotes inside the message are backslash-escaped in the debug form, and a zero line and column
  // are printed as they are.
  EXPECT_EQ(unpositioned.debug(),
            "Serialization(Error(\"invalid type: string \\\"3\\\", expected usize\", line: 0, column: 0))");
  const GlobalConfigError fs{GlobalConfigError::Fs{mock_fs::FsError::io(std::make_error_code(std::errc::no_such_file_or_directory))}};
  EXPECT_EQ(fs.text(), "File system error");
  // The debug form of a file error shows the system message followed by its errno value.
  EXPECT_EQ(fs.debug(), "Fs(Io(No such file or directory (os error 2)))");
  ASSERT_NE(fs.fs_error(), nullptr);
  EXPECT_EQ(fs.fs_error()->kind(), mock_fs::FsErrorKind::Io);
  // Only the file-system variant exposes an underlying file error; the others return null.
  EXPECT_EQ(GlobalConfigError{GlobalConfigError::NoConfigDir{}}.fs_error(), nullptr);
  EXPECT_EQ(GlobalConfigError{GlobalConfigError::NoConfigDir{}}.text(), "No configuration directory found");
  EXPECT_EQ(GlobalConfigError{GlobalConfigError::NoConfigDir{}}.debug(), "NoConfigDir");
  EXPECT_EQ(GlobalConfigError{GlobalConfigError::CouldNotWriteConfig{}}.text(),
            "could not write default configuration, try to restart the process");
  EXPECT_EQ(GlobalConfigError{GlobalConfigError::CouldNotWriteConfig{}}.debug(), "CouldNotWriteConfig");
}

// The index is the key's position in written order: version is first, creation_time fifth, and
// force_local_hub last at 46.
TEST(GlobalConfigFieldIndex, MatchesExactKeysOnly) {
  EXPECT_EQ(global_config_field_index("version"), 0u);
  EXPECT_EQ(global_config_field_index("creation_time"), 4u);
  EXPECT_EQ(global_config_field_index("force_local_hub"), 46u);
  // Matching is exact and case-sensitive, with no trimming and no dash-for-underscore
  // substitution, and the empty key matches nothing.
  for (const char* other : {"Rlhf", "rlhf ", "rlhf_", "Version", "api-key", ""})
    EXPECT_EQ(global_config_field_index(other), std::nullopt) << other;
}

}  // namespace
}  // namespace quorent::global_config
