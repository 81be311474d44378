// Nesting is limited wherever it stands: in a value a record skips as in one it
// reads, in the credential records and in the configuration file alike.
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "auth/credentials.h"
#include "global_config/config_file.h"
#include "json/record.h"
#include "mock_fs/directories.h"
#include "mock_fs/file_system.h"
#include "test_support/temp_env.h"

namespace quorent::auth {
namespace {

namespace fs = std::filesystem;

// Example: nest(3) gives "[[[]]]", three levels of arrays.
std::string nest(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Writes the text as the configuration file of a temporary folder and reads it through that
// folder. It returns "ok", the serialization message, or the debug text of any other error, so a
// depth failure compares with the same message as the records.
std::string outcome_of_config_file(const std::string& text) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / mock_fs::kConfigFileName, std::ios::binary) << text;
  const mock_fs::OverridableFileSystem files(std::nullopt, dir.path());
  auto document = global_config::read_config_document(files);
  if (document) return "ok";
  const auto* serialization = std::get_if<global_config::GlobalConfigError::Serialization>(&document.error().value());
  return serialization ? serialization->error.message : document.error().debug();
}

template <class R>
std::string outcome_of_record(const std::string& text) {
  auto record = json::from_text<R>(text);
  return record ? "ok" : record.error().message;
}

// The limit counts every level, enclosing ones included. With `enclosing` outer levels, 127 -
// enclosing arrays make 127 levels in all and must not hit the limit, and one more array must.
// Example: a user inside an account lookup sits in an object, the users array and the user object
// (3 levels), so 124 arrays stay within the limit and 125 exceed it. 10,000 levels must also end
// with the depth error.
TEST(RecordDepth, OneHundredTwentySevenLevelsReadAndTheNextFailsInEveryPosition) {
  struct Case {
    std::string name;
    // The text with `arrays` arrays nested at the position, and the levels
    // that enclose them.
    std::function<std::string(int arrays)> text;
    int enclosing;
    std::function<std::string(const std::string&)> read;
  };
  const std::string user_head = R"({"localId":"u","email":"e","x":)";
  const std::vector<Case> cases = {
      {"user, skipped key", [&](int n) { return user_head + nest(n) + "}"; }, 1, outcome_of_record<User>},
      {"user in an account lookup, skipped key",
       [&](int n) { return R"({"users":[)" + user_head + nest(n) + "}]}"; }, 3,
       outcome_of_record<AccountsLookupResponse>},
      {"account lookup, skipped key", [&](int n) { return R"({"users":[],"x":)" + nest(n) + "}"; }, 1,
       outcome_of_record<AccountsLookupResponse>},
      {"configuration file, skipped key", [&](int n) { return R"({"x":)" + nest(n) + "}"; }, 1,
       outcome_of_config_file},
      {"configuration file, known key", [&](int n) { return R"({"cloud_whitelist":)" + nest(n) + "}"; }, 1,
       outcome_of_config_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string last_read = c.text(127 - c.enclosing);
    // Only the depth error is ruled out here: a known key such as cloud_whitelist holding nested
    // arrays may fail for its type instead.
    EXPECT_NE(c.read(last_read), "recursion limit exceeded");
    EXPECT_EQ(c.read(c.text(128 - c.enclosing)), "recursion limit exceeded");
    EXPECT_EQ(c.read(c.text(10'000)), "recursion limit exceeded");
  }
  // Within the limit the values read as ever.
  EXPECT_EQ(outcome_of_record<User>(user_head + nest(126) + "}"), "ok");
  EXPECT_EQ(outcome_of_config_file(R"({"x":)" + nest(126) + "}"), "ok");
}

}  // namespace
}  // namespace quorent::auth
