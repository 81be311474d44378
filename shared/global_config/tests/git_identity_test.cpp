/*
 * Tests the reader of git configuration text, the SHA-256 helper and the probes that look for a
 * user's git identity. parse_ini turns text into ordered sections of key/value pairs and refuses
 * the whole text on any violation. probe_git_config takes a file loader and returns the digest of
 * the first user email it finds, while a readable file sets has_g_c_file in the session and
 * version properties. The probes run under an IsolatedHome inside run_in_child, each check a
 * CHILD_CHECK, with the child expected to exit 0.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "defaults/properties.h"
#include "global_config/git_identity.h"
#include "test_support/child_process.h"
#include "test_support/temp_env.h"

namespace quorent::global_config {
namespace {

namespace fs = std::filesystem;
using test_support::exited;
using test_support::IsolatedHome;
using test_support::run_in_child;

// The first value of `key` in the first section named `section`.
std::optional<std::string> value_of(const IniDocument& document, const std::optional<std::string>& section,
                                    std::string_view key) {
  // Only the first section with a matching name is searched, and the search ends there even if a
  // later section of that name holds the key, as in the "first instance only" case. A nullopt name
  // matches the pairs written before any header.
  for (const auto& s : document.sections) {
    if (s.name != section) continue;
    for (const auto& [k, v] : s.pairs) {
      if (k == key) return v;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

TEST(IniReader, ReadsGitConfigurationText) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> email;  // of the first [user]
  };
  // Readings the table fixes: blanks around a value and inside quotes are trimmed, text after a
  // closing quote is joined on, and a # after a value is kept. \x takes four hex digits, so \x0041
  // gives A, and a backslash before a line break joins the lines. Keys and section names match
  // only with the same case.
  const std::vector<Case> cases = {
      {"plain", "[user]\n\tname = A\n\temail = a@b.c\n", "a@b.c"},
      {"blanks trimmed", "[ user ]\nemail =   a@b.c   \n", "a@b.c"},
      {"double quotes", "[user]\nemail = \" a@b.c \"\n", "a@b.c"},
      {"single quotes", "[user]\nemail = 'x@y' \n", "x@y"},
      {"text after the closing quote is kept", "[user]\nemail = \"a\"b\n", "ab"},
      {"no trailing comments", "[user]\nemail = a@b.c # work\n", "a@b.c # work"},
      {"colon separator", "[user]\nemail: a@b.c\n", "a@b.c"},
      {"empty value", "[user]\nemail =\n", ""},
      {"escapes", "[user]\nemail = a\\tb\\x0041\\\\\n", "a\tbA\\"},
      {"escaped line break", "[user]\nemail = a\\\nb\n", "ab"},
      {"byte-order mark", "\xEF\xBB\xBF[user]\nemail = a@b.c\n", "a@b.c"},
      {"comments in column 1", "# remark\n; other\n[user]\nemail = a@b.c\n", "a@b.c"},
      {"CRLF", "[user]\r\nemail = a@b.c\r\n", "a@b.c"},
      {"key case matters", "[user]\nEmail = a@b.c\n", std::nullopt},
      {"section case matters", "[User]\nemail = a@b.c\n", std::nullopt},
      {"first instance only", "[user]\nname = n\n[core]\n[user]\nemail = a@b.c\n", std::nullopt},
      {"key spanning lines", "[user]\nname\nemail = a@b.c\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto document = parse_ini(c.text);
    ASSERT_TRUE(document) << c.name;
    EXPECT_EQ(value_of(*document, "user", "email"), c.email) << c.name;
  }
  // A key with no separator continues onto the next line, so "name" and "email" form the single
  // key "name\nemail".
  auto spanning = parse_ini("[user]\nname\nemail = a@b.c\n");
  ASSERT_TRUE(spanning);
  EXPECT_EQ(value_of(*spanning, "user", "name\nemail"), "a@b.c");
  // Pairs before the first header form a section of their own, so this text gives two sections,
  // and the [user] one is empty.
  auto general = parse_ini("email = a@b.c\n[user]\n");
  ASSERT_TRUE(general);
  EXPECT_EQ(general->sections.size(), 2u);
  EXPECT_EQ(value_of(*general, std::nullopt, "email"), "a@b.c");
  EXPECT_EQ(value_of(*general, "user", "email"), std::nullopt);
}

// Each text breaks one rule once; parse_ini refuses the whole text rather than skipping the faulty
// line.
TEST(IniReader, ViolationsMakeTheWholeFileUnreadable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"indented comment", "[user]\n\t# remark\nemail = a@b.c\n"},
      {"comment after a header", "[user] # remark\nemail = a@b.c\n"},
      {"unclosed header", "[user\nemail = a@b.c\n"},
      {"value without key", "= a@b.c\n"},
      {"key without value at the end", "[user]\nemail"},
      {"unclosed quote", "[user]\nemail = \"a@b.c\n"},
      {"backslash at the end", "[user]\nemail = a\\"},
      {"bad hex escape", "[user]\nemail = \\xZZ00\n"},
      {"surrogate escape", "[user]\nemail = \\xD800\n"},
      {"not UTF-8", "[user]\nemail = caf\xE9\n"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_ini(text)) << name;
}

// The digest is taken over the bytes as given, with no case folding, so the two addresses differ.
TEST(GitIdentity, DigestIsSha256OfTheExactBytes) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(sha256_hex("A@B.C"), sha256_hex("a@b.c"));
}

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // Binary mode writes the bytes unchanged, with no newline translation.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(GitIdentity, ProbeRecordsReadableFilesAndFindsTheFirstAddress) {
  IsolatedHome home;
  // The blanks around the value are trimmed, so the digest expected below is that of the bare
  // address.
  put(home.home() / ".gitconfig", "[user]\n\tname = A\n\temail =  dev@example.com \n");
  put(home.home() / ".config" / "git" / "config", "[core]\n");
  EXPECT_EQ(run_in_child([&] {
              CHILD_CHECK(probe_git_config(load_home_gitconfig) == sha256_hex("dev@example.com"));
              CHILD_CHECK(defaults::get_session_properties().at("has_g_c_file") == "true");
              auto version = defaults::get_version_properties();
              CHILD_CHECK(version && version->at("has_g_c_file") == "true");
              auto user = probe_git_user();
              CHILD_CHECK(user && user->source == GitUser::Source::dgc && user->hash == sha256_hex("dev@example.com"));
              return 0;
            }),
            exited(0));

  // A readable file without an address records the file and yields nothing; an
  // unreadable one records nothing.
  fs::remove(home.home() / ".gitconfig");
  // An indented comment is a violation, so this XDG file cannot be read at all.
  put(home.home() / ".config" / "git" / "config", "\t# indented\n");
  EXPECT_EQ(run_in_child([&] {
              CHILD_CHECK(!probe_git_config(load_xdg_git_config));
              CHILD_CHECK(!probe_git_config(load_home_gitconfig));
              CHILD_CHECK(defaults::get_session_properties().count("has_g_c_file") == 0);
              // Rewriting the file inside the child makes it readable but leaves it without an
              // email: the probe yields nothing, yet the property now appears.
              put(home.home() / ".config" / "git" / "config", "[user]\nname = n\n");
              CHILD_CHECK(!probe_git_config(load_xdg_git_config));
              CHILD_CHECK(defaults::get_session_properties().count("has_g_c_file") == 1);
              return 0;
            }),
            exited(0));
}

// A FIFO, a directory and a file of 2u << 20 = 2,097,152 blanks are each refused. The FIFO has no
// writer, so a plain blocking open for reading would wait; the test expects a return instead.
TEST(GitIdentity, OddFilesAreUnreadableWithoutBlocking) {
  IsolatedHome home;
  fs::create_directories(home.home());
  ASSERT_EQ(::mkfifo((home.home() / ".gitconfig").c_str(), 0600), 0);
  EXPECT_FALSE(load_home_gitconfig());
  fs::remove(home.home() / ".gitconfig");
  fs::create_directories(home.home() / ".gitconfig");
  EXPECT_FALSE(load_home_gitconfig());
  fs::remove(home.home() / ".gitconfig");
  put(home.home() / ".gitconfig", std::string(2u << 20, ' '));
  EXPECT_FALSE(load_home_gitconfig());
}

}  // namespace
}  // namespace quorent::global_config
