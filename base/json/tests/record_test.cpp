#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/record.h"

// Records shaped like the stored objects and credential records that use the
// helpers: required and optional texts, a signed integer, a date-time, lists,
// maps, strict and lenient enumerations, and a free JSON value.
namespace test_records {

struct User {
  std::string localId;
  std::string email;
  std::optional<std::string> displayName;
  std::optional<std::string> photoUrl;
  std::optional<bool> emailVerified;
  friend bool operator==(const User&, const User&) = default;
};

enum class Mode { CloudOnly, LocalOnly, Hybrid };
enum class Flag { Yes, No };

struct Holder {
  std::vector<User> users;
  std::optional<Mode> mode;
  std::map<std::string, Flag> flags;
  std::uint32_t code = 0;
  std::int64_t expires_in = 0;
  quorent::json::DateTime time;
  nlohmann::ordered_json extra;
};

// Records that keep the keys they do not know, nested and in a list.
struct Prefs {
  bool dark = false;
  std::optional<std::string> font;
  quorent::json::UnknownMembers unknown_members;
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

struct Profile {
  std::string id;
  std::optional<Prefs> prefs;
  std::vector<Prefs> history;
  quorent::json::UnknownMembers unknown_members;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// The same lists and maps held as objects and held compactly.
struct Plain {
  std::vector<std::string> names;
  std::optional<std::map<std::string, Flag>> flags;
};
struct Compact {
  quorent::json::StringList names;
  std::optional<quorent::json::StringMap<Flag>> flags;
};

}  // namespace test_records

namespace quorent::json {

template <>
struct RecordSchema<test_records::User> {
  using R = test_records::User;
  static constexpr std::string_view name = "User";
  static constexpr auto fields = std::make_tuple(
      field("localId", &R::localId), field("email", &R::email),
      field("displayName", &R::displayName, Presence::Optional), field("photoUrl", &R::photoUrl, Presence::Optional),
      field("emailVerified", &R::emailVerified, Presence::Optional));
};

template <>
struct EnumSchema<test_records::Mode> {
  static constexpr std::array<std::string_view, 3> names{"CloudOnly", "LocalOnly", "Hybrid"};
  static constexpr std::optional<std::size_t> fallback = std::nullopt;
};

template <>
struct EnumSchema<test_records::Flag> {
  static constexpr std::array<std::string_view, 2> names{"Yes", "No"};
  static constexpr std::optional<std::size_t> fallback = 1;
};

template <>
struct RecordSchema<test_records::Holder> {
  using R = test_records::Holder;
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::make_tuple(
      field("users", &R::users, Presence::Defaulted), field("mode", &R::mode, Presence::Defaulted),
      field("flags", &R::flags, Presence::Defaulted), field("code", &R::code, Presence::Defaulted),
      field("expires_in", &R::expires_in, Presence::Defaulted), field("time", &R::time, Presence::Defaulted),
      field("extra", &R::extra, Presence::Defaulted));
};

template <>
struct RecordSchema<test_records::Prefs> {
  using R = test_records::Prefs;
  static constexpr std::string_view name = "Prefs";
  static constexpr auto unknown_members = &R::unknown_members;
  static constexpr auto fields = std::make_tuple(field("dark", &R::dark), field("font", &R::font, Presence::Optional));
};

template <>
struct RecordSchema<test_records::Profile> {
  using R = test_records::Profile;
  static constexpr std::string_view name = "Profile";
  static constexpr auto unknown_members = &R::unknown_members;
  static constexpr auto fields = std::make_tuple(field("id", &R::id), field("prefs", &R::prefs, Presence::Defaulted),
                                                 field("history", &R::history, Presence::Defaulted));
};

template <>
struct RecordSchema<test_records::Plain> {
  using R = test_records::Plain;
  static constexpr std::string_view name = "Lists";
  static constexpr auto fields = std::make_tuple(field("names", &R::names), field("flags", &R::flags));
};

template <>
struct RecordSchema<test_records::Compact> {
  using R = test_records::Compact;
  static constexpr std::string_view name = "Lists";
  static constexpr auto fields = std::make_tuple(field("names", &R::names), field("flags", &R::flags));
};

namespace {

using test_records::Holder;
using test_records::User;

template <class T>
std::string text_road(std::string_view text) {
  auto result = from_text<T>(text);
  return result ? "ok" : result.error().text();
}

template <class T>
std::string value_road(std::string_view text) {
  auto value = parse_json_value(text);
  if (!value) return "not JSON";
  auto result = from_value<T>(*value);
  return result ? "ok" : result.error().text();
}

struct Case {
  std::string text;
  std::string from_text;
  std::string from_value;  // "not JSON" when the text does not parse
};

TEST(RecordFromJson, UserForms) {
  const Case cases[] = {
      {R"({"localId":"a","email":"b"})", "ok", "ok"},
      {R"({"email":"b","localId":"a","x":[1,{"y":null}],"displayName":null})", "ok", "ok"},
      {R"({"email":"b"})", "missing field `localId` at line 1 column 13", "missing field `localId`"},
      {R"({})", "missing field `localId` at line 1 column 2", "missing field `localId`"},
      {R"({"localId":"a"})", "missing field `email` at line 1 column 15", "missing field `email`"},
      {R"({"localId":"a","email":"b","localId":null})", "duplicate field `localId` at line 1 column 36",
       "invalid type: null, expected a string"},
      {R"({"localId":5,"email":"b"})", "invalid type: integer `5`, expected a string at line 1 column 12",
       "invalid type: integer `5`, expected a string"},
      {R"({"localId":"a","email":"b","emailVerified":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 48",
       "invalid type: string \"yes\", expected a boolean"},
      {R"(["a","b",null,"p",true])", "ok", "ok"},
      {R"(["a"])", "invalid length 1, expected struct User with 5 elements at line 1 column 5",
       "invalid length 1, expected struct User with 5 elements"},
      {R"(["a","b",null,null,true,1])", "trailing characters at line 1 column 25",
       "invalid length 6, expected fewer elements in array"},
      {R"(["a","b",null,null,true,])", "trailing comma at line 1 column 25", "not JSON"},
      {R"(5)", "invalid type: integer `5`, expected struct User at line 1 column 1",
       "invalid type: integer `5`, expected struct User"},
      {R"("a")", "invalid type: string \"a\", expected struct User at line 1 column 3",
       "invalid type: string \"a\", expected struct User"},
      {R"({"localId":"a","email":"b"} x)", "trailing characters at line 1 column 29", "not JSON"},
      {R"({"localId":"a","email":"b","x":[1,]})", "expected value at line 1 column 35", "not JSON"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_road<User>(c.text), c.from_text) << c.text;
    EXPECT_EQ(value_road<User>(c.text), c.from_value) << c.text;
  }
}

TEST(RecordFromJson, MembersEnumerationsAndNumbers) {
  const Case cases[] = {
      {R"({"mode":"Hybrid","flags":{"a":"Yes","b":"maybe","c":{"Yes":null}},"code":4294967295})", "ok", "ok"},
      {R"({"mode":{"LocalOnly":null}})", "ok", "ok"},
      {R"({"mode":null})", "ok", "ok"},
      {R"({"mode":"Local"})",
       "unknown variant `Local`, expected one of `CloudOnly`, `LocalOnly`, `Hybrid` at line 1 column 15",
       "unknown variant `Local`, expected one of `CloudOnly`, `LocalOnly`, `Hybrid`"},
      {R"({"mode":1})", "expected value at line 1 column 9", "invalid type: integer `1`, expected string or map"},
      {R"({"mode":{}})", "expected value at line 1 column 10", "invalid value: map, expected map with a single key"},
      {R"({"mode":{"Hybrid":null,"x":null}})", "expected value at line 1 column 22",
       "invalid value: map, expected map with a single key"},
      {R"({"mode":{"Hybrid":1}})", "invalid type: integer `1`, expected unit at line 1 column 19",
       "invalid type: integer `1`, expected unit"},
      {R"({"mode":{1:null}})", "invalid type: integer `1`, expected variant identifier at line 1 column 10",
       "not JSON"},
      {R"({"mode":{"Hybrid" null}})", "expected `:` at line 1 column 19", "not JSON"},
      {R"({"flags":{"a":null}})", "expected value at line 1 column 15",
       "invalid type: null, expected string or map"},
      {R"({"flags":[]})", "invalid type: sequence, expected a map at line 1 column 9",
       "invalid type: sequence, expected a map"},
      {R"({"code":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 18",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"code":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 10",
       "invalid value: integer `-1`, expected u32"},
      {R"({"code":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 11",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"expires_in":-9223372036854775808})", "ok", "ok"},
      {R"({"expires_in":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"expires_in":"5"})", "invalid type: string \"5\", expected i64 at line 1 column 17",
       "invalid type: string \"5\", expected i64"},
      {R"({"time":"2024-03-05T07:08:09Z"})", "ok", "ok"},
      {R"({"time":1700000000})",
       "invalid type: integer `1700000000`, expected a formatted date and time string or a unix timestamp at line 1 "
       "column 18",
       "invalid type: integer `1700000000`, expected a formatted date and time string or a unix timestamp"},
      {R"({"time":"2024-03-05"})", "input is not enough for unique date and time at line 1 column 20",
       "input is not enough for unique date and time"},
      {R"({"users":[{"localId":"a","email":"b"},["c","d",null,null,null]]})", "ok", "ok"},
      {R"({"users":[{"localId":"a"}]})", "missing field `email` at line 1 column 25", "missing field `email`"},
      {R"({"users":[null]})", "invalid type: null, expected struct User at line 1 column 14",
       "invalid type: null, expected struct User"},
      {R"({"users":["a",]})", "invalid type: string \"a\", expected struct User at line 1 column 13",
       "not JSON"},
      {R"({"users":[["a","b",null,null,null],]})", "trailing comma at line 1 column 36", "not JSON"},
      {R"({"extra":{"any":[1,2,{"deep":true}]}})", "ok", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_road<Holder>(c.text), c.from_text) << c.text;
    EXPECT_EQ(value_road<Holder>(c.text), c.from_value) << c.text;
  }
}

TEST(RecordFromJson, ReadsTheValues) {
  auto holder = from_text<Holder>(
      R"({"mode":{"LocalOnly":null},"flags":{"a":"Yes","b":"maybe","a":"No"},"users":[["x","y",null,"p",false]],)"
      R"("time":"2024-03-05T07:08:09.5+02:00","extra":[1,{"k":null}]})");
  ASSERT_TRUE(holder) << holder.error();
  EXPECT_EQ(holder->mode, test_records::Mode::LocalOnly);
  EXPECT_EQ(holder->flags, (std::map<std::string, test_records::Flag>{{"a", test_records::Flag::No},
                                                                      {"b", test_records::Flag::No}}));
  EXPECT_EQ(holder->users, (std::vector<User>{{"x", "y", std::nullopt, "p", false}}));
  EXPECT_EQ(format_date_time(holder->time), "2024-03-05T05:08:09.500Z");
  EXPECT_EQ(holder->extra, nlohmann::ordered_json::parse(R"([1,{"k":null}])"));
}

// Free JSON values inside a record, and values it skips, take depth levels like
// any parsed value; a reader told so skips any depth.
TEST(RecordFromJson, DepthLimitCountsTheRecord) {
  const auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(text_road<Holder>("{\"extra\":" + nest(126) + "}"), "ok");
  EXPECT_EQ(text_road<Holder>("{\"extra\":" + nest(127) + "}"), "recursion limit exceeded at line 1 column 136");
  EXPECT_EQ(text_road<Holder>("{\"unknown\":" + nest(126) + "}"), "ok");
  EXPECT_EQ(text_road<Holder>("{\"unknown\":" + nest(127) + "}"), "recursion limit exceeded at line 1 column 138");
  EXPECT_TRUE(from_text<Holder>("{\"unknown\":" + nest(100'000) + "}", TextReader::SkipDepth::Free));
}

TEST(RecordToJson, WritesEveryFieldInOrder) {
  const User user{"a", "b\"/\x1f", std::nullopt, "", true};
  EXPECT_EQ(to_compact_text(user),
            R"({"localId":"a","email":"b\"/\u001f","displayName":null,"photoUrl":"","emailVerified":true})");
  Holder holder;
  holder.users = {user};
  holder.mode = test_records::Mode::Hybrid;
  holder.flags = {{"k", test_records::Flag::Yes}};
  holder.expires_in = -5;
  holder.time = *DateTime::from_civil(2024, 3, 5, 7, 8, 9, 123'456'700);
  EXPECT_EQ(to_pretty_text(holder), R"({
  "users": [
    {
      "localId": "a",
      "email": "b\"/\u001f",
      "displayName": null,
      "photoUrl": "",
      "emailVerified": true
    }
  ],
  "mode": "Hybrid",
  "flags": {
    "k": "Yes"
  },
  "code": 0,
  "expires_in": -5,
  "time": "2024-03-05T07:08:09.123456700Z",
  "extra": null
})");
  auto back = from_text<User>(to_compact_text(user));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, user);
}

using test_records::Prefs;
using test_records::Profile;

// All roads read the same record (the parsed value's with the unknown numbers
// as doubles), which is written with every unknown member after the known key
// it followed; the text written reads back as that record.
TEST(RecordUnknownMembers, KeptWhereTheyStoodAtEveryLevelOnBothRoads) {
  struct Written {
    std::string text;
    std::string compact;
  };
  const Written cases[] = {
      {R"({"a":1,"id":"x","b":[1,{"c":null}],"prefs":{"dark":true,"z":{},"font":null,"y":[]},"c":"s"})",
       R"({"a":1,"id":"x","b":[1,{"c":null}],"prefs":{"dark":true,"z":{},"font":null,"y":[]},"c":"s","history":[]})"},
      // Known keys out of order: each unknown one stays after its known one.
      {R"({"history":[{"q":0,"font":"m","dark":false,"r":1},{"dark":true}],"h":2,"id":"x","i":3})",
       R"({"id":"x","i":3,"prefs":null,"history":[{"q":0,"dark":false,"r":1,"font":"m"},{"dark":true,"font":null}],"h":2})"},
      // A key given twice keeps its first place and its last value.
      {R"({"u":1,"id":"x","u":{"v":2},"prefs":{"dark":true,"w":1,"w":2}})",
       R"({"u":{"v":2},"id":"x","prefs":{"dark":true,"w":2,"font":null},"history":[]})"},
      // Keys are compared exactly, after their escapes are read.
      {R"({"ID":"y","id":"x","\u0070refs":null,"Prefs":1,"pr\u00e9fs":"\u00e9\n"})",
       "{\"ID\":\"y\",\"id\":\"x\",\"prefs\":null,\"Prefs\":1,\"pr\u00e9fs\":\"\u00e9\\n\",\"history\":[]}"},
      // Numbers as written; the parsed value holds them as doubles.
      {R"({"n":[-1,18446744073709551615,2.5,-0.0,1e-400,"\u0001"],"id":"x"})",
       R"({"n":[-1,18446744073709551615,2.5,-0.0,1e-400,"\u0001"],"id":"x","prefs":null,"history":[]})"},
      {R"(["x",[true,null],[]])", R"({"id":"x","prefs":{"dark":true,"font":null},"history":[]})"},
  };
  for (const auto& c : cases) {
    auto from_text_road = from_text<Profile>(c.text);
    ASSERT_TRUE(from_text_road) << c.text << ": " << from_text_road.error();
    auto value = parse_json_value(c.text);
    ASSERT_TRUE(value) << c.text;
    auto from_value_road = from_value<Profile>(*value);
    ASSERT_TRUE(from_value_road) << c.text << ": " << from_value_road.error();
    EXPECT_EQ(parse_json_value(to_compact_text(*from_value_road)), parse_json_value(c.compact)) << c.text;
    // The file's road: the parse builds only the members the record knows.
    auto from_parsed_text_road = from_parsed_text<Profile>(c.text);
    ASSERT_TRUE(from_parsed_text_road) << c.text << ": " << from_parsed_text_road.error();
    EXPECT_EQ(*from_parsed_text_road, *from_text_road) << c.text;

    EXPECT_EQ(to_compact_text(*from_text_road), c.compact) << c.text;
    auto again = from_text<Profile>(c.compact);
    ASSERT_TRUE(again) << c.compact;
    EXPECT_EQ(*again, *from_text_road) << c.compact;
  }

  auto profile = from_text<Profile>(R"({"id":"x","later":{"k":[1]},"prefs":{"dark":false,"font":"m","k":true}})");
  ASSERT_TRUE(profile);
  EXPECT_EQ(to_pretty_text(*profile), R"({
  "id": "x",
  "later": {
    "k": [
      1
    ]
  },
  "prefs": {
    "dark": false,
    "font": "m",
    "k": true
  },
  "history": []
})");
  // Copies share what they only keep for writing.
  const Profile copy = *profile;
  EXPECT_TRUE(shares_text(copy.unknown_members, profile->unknown_members));
}

// A kept member is checked as a skipped one is, with the same errors and depth
// rule; what the value reader would refuse (too deep, a number past the double
// range) is dropped, as every skipped value was.
TEST(RecordUnknownMembers, CheckedAsSkippedValuesAndDroppedWhenTheyCannotBeKept) {
  const auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto kept = from_text<Profile>("{\"id\":\"x\",\"u\":" + nest(126) + "}");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->unknown_members.find("u").has_value());
  EXPECT_EQ(text_road<Profile>("{\"id\":\"x\",\"u\":" + nest(127) + "}"),
            "recursion limit exceeded at line 1 column 141");
  EXPECT_EQ(text_road<Profile>(R"({"id":"x","u":[1,]})"), "expected value at line 1 column 18");
  EXPECT_EQ(text_road<Profile>(R"({"id":"x","prefs":{"dark":true,"u":{"a":1,}}})"),
            "key must be a string at line 1 column 43");

  const std::string deep = "{\"id\":\"x\",\"u\":" + nest(100'000) + ",\"v\":1}";
  auto free = from_text<Profile>(deep, TextReader::SkipDepth::Free);
  ASSERT_TRUE(free) << free.error();
  EXPECT_FALSE(free->unknown_members.find("u").has_value());
  EXPECT_EQ(to_compact_text(*free), R"({"id":"x","v":1,"prefs":null,"history":[]})");

  auto out_of_range = from_text<Profile>(R"({"u":1,"id":"x","u":1e400,"w":[1e400],"v":-1e-400})");
  ASSERT_TRUE(out_of_range) << out_of_range.error();
  EXPECT_EQ(to_compact_text(*out_of_range), R"({"id":"x","v":-1e-400,"prefs":null,"history":[]})");
}

// The file's road builds only the members the record knows, and must still read
// what the whole parse reads: a known key given twice holds its first place, so
// an unknown member after its repeat stands after the known key that preceded
// it in the merged object; every fault fails as the whole parse fails.
TEST(RecordUnknownMembers, TheFileRoadReadsWhatTheWholeParseReads) {
  const auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string texts[] = {
      R"({"id":"x","prefs":null,"id":"y","v":2})",
      R"({"u":0,"prefs":{"dark":true,"w":1,"dark":false,"z":2},"u":1,"id":"x","prefs":{"dark":true,"y":3}})",
      R"({"history":[{"dark":true,"q":1}],"id":"x","history":[],"h":2})",
      R"(["x",null,[{"dark":false,"q":[1]}]])",
      R"(["x",null,[],1])",
      R"({"id":"x","u":[1,]})",
      R"({"id":"x","u":1e400})",
      R"({"id":"x","u":{"a":1,"a":}})",
      "{\"id\":\"x\",\"u\":" + nest(126) + "}",
      "{\"id\":\"x\",\"u\":" + nest(127) + "}",
      R"({"id":1,"u":2})",
      R"({"u":2})",
      // Lists are read element by element: every fault of an element, of a record
      // in one (a key given twice read at its last value) and of the list itself
      // fails as the whole value's read fails.
      R"({"id":"x","history":[{"dark":true},{"dark":true,"font":1}]})",
      R"({"id":"x","history":[{"dark":1,"u":[1],"dark":false,"u":2}]})",
      R"({"id":"x","history":[{"dark":false,"dark":1}]})",
      R"({"id":"x","history":[{"dark":true},{"font":"m"}]})",
      R"({"id":"x","history":[[true,"f"],[false,null,3]]})",
      R"({"id":"x","history":[[true]]})",
      R"({"id":"x","history":{"dark":true}})",
      R"({"id":"x","history":"s"})",
      R"({"id":"x","history":null})",
      R"({"id":"x","history":[null]})",
      R"({"id":"x","history":[{"dark":true}],"history":[{"dark":1}]})",
      R"({"id":"x","history":[{"dark":1}],"w":0,"history":[{"dark":true,"q":{"r":[]}}]})",
      R"({"history":[{"dark":1}],"id":1})",
      R"({"id":"x","prefs":[true,"m",{}]})",
      R"({"id":"x","prefs":[]})",
      R"(["x",null,[[true,null],{"dark":false,"z":{"a":[1]}}],{"extra":1}])",
      R"(["x",{"dark":true,"font":"m","font":null}])",
      R"( {"id" : "x" , "history" : [ { "dark" : true } , [ false , "f" ] ] } )",
      R"("x")",
      R"([])",
  };
  for (const std::string& text : texts) {
    auto value = parse_json_value(text);
    const Result<Profile> whole = value ? from_value<Profile>(*value) : Result<Profile>(tl::unexpected(value.error()));
    auto part = from_parsed_text<Profile>(text);
    ASSERT_EQ(part.has_value(), whole.has_value()) << text;
    if (!whole) {
      EXPECT_EQ(part.error(), whole.error()) << text;
      continue;
    }
    EXPECT_EQ(*part, *whole) << text;
    EXPECT_EQ(to_compact_text(*part), to_compact_text(*whole)) << text;
  }
  EXPECT_EQ(to_compact_text(*from_parsed_text<Profile>(texts[0])),
            R"({"id":"y","prefs":null,"v":2,"history":[]})");
}

// An unknown member's numbers keep the text they were written with, at every
// depth and in every record that keeps unknown members, on the text reader's
// road and on the file's; the parsed value's road can only give their doubles.
// A known key given twice has its values read in turn, and its last one, whose
// shape may differ from the earlier ones, gives the record's unknown members.
TEST(RecordUnknownMembers, NumbersAreKeptAsWrittenOnTheTextRoads) {
  const std::string numbers[] = {
      "123456789012345678901234567890", "18446744073709551616", "-9223372036854775809", "-0", "1e-400",
      "1e5", "3.1415926535897932384626", "1E+05", "2.50", "-0.0e-0", "7",
  };
  // Each @ becomes the number; each text reads and is written as `written`.
  struct Case {
    std::string text;
    std::string written;
    bool known_key_twice = false;  // which the text reader refuses
  };
  const Case cases[] = {
      {R"({"u":@,"id":"x","v":[[@,{"w":[@]}]]})", R"({"u":@,"id":"x","v":[[@,{"w":[@]}]],"prefs":null,"history":[]})"},
      {R"({"id":"x","prefs":{"dark":true,"u":{"v":[@]},"font":null,"w":@}})",
       R"({"id":"x","prefs":{"dark":true,"u":{"v":[@]},"font":null,"w":@},"history":[]})"},
      {R"({"id":"x","history":[{"dark":true},{"u":@,"dark":false,"v":{"w":@}}]})",
       R"({"id":"x","prefs":null,"history":[{"dark":true,"font":null},{"u":@,"dark":false,"v":{"w":@},"font":null}]})"},
      {R"(["x",{"dark":true,"u":@},[{"dark":false,"v":@}]])",
       R"({"id":"x","prefs":{"dark":true,"u":@,"font":null},"history":[{"dark":false,"v":@,"font":null}]})"},
      // Repeated keys: an unknown one holds its last value, a known one's last
      // value gives the member's unknown members whatever came before it.
      {R"({"id":"x","u":1,"u":[@],"prefs":{"dark":true,"v":@,"v":{"w":@}},"prefs":{"dark":true,"y":@}})",
       R"({"id":"x","u":[@],"prefs":{"dark":true,"y":@,"font":null},"history":[]})", true},
      {R"({"id":"x","history":[{"dark":true,"u":@},5,{"dark":true}],"history":"no","history":[{"dark":false,"v":@}]})",
       R"({"id":"x","prefs":null,"history":[{"dark":false,"v":@,"font":null}]})", true},
      {R"({"id":"x","prefs":[true,null],"prefs":{"dark":true,"u":@},"history":[{"dark":true,"u":@}],"history":[]})",
       R"({"id":"x","prefs":{"dark":true,"u":@,"font":null},"history":[]})", true},
      {R"({"id":"x","prefs":{"dark":true,"u":@},"prefs":null})", R"({"id":"x","prefs":null,"history":[]})", true},
  };
  const auto with = [](std::string text, const std::string& number) {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + number.size())) {
      text.replace(at, 1, number);
    }
    return text;
  };
  for (const std::string& number : numbers) {
    for (const Case& c : cases) {
      const std::string text = with(c.text, number);
      const std::string written = with(c.written, number);
      auto from_text_road = from_text<Profile>(text);
      auto from_parsed_text_road = from_parsed_text<Profile>(text);
      auto value = parse_json_value(text);
      ASSERT_TRUE(value) << text << ": " << value.error();
      auto from_value_road = from_value<Profile>(*value);
      ASSERT_TRUE(from_parsed_text_road) << text << ": " << from_parsed_text_road.error();
      ASSERT_TRUE(from_value_road) << text << ": " << from_value_road.error();
      EXPECT_EQ(to_compact_text(*from_parsed_text_road), written) << text;
      EXPECT_EQ(parse_json_value(to_compact_text(*from_value_road)), parse_json_value(written)) << text;
      if (c.known_key_twice) {
        EXPECT_FALSE(from_text_road) << text;
      } else {
        ASSERT_TRUE(from_text_road) << text << ": " << from_text_road.error();
        EXPECT_EQ(*from_text_road, *from_parsed_text_road) << text;
      }
      // Written and read again, the text stays.
      auto again = from_parsed_text<Profile>(written);
      ASSERT_TRUE(again) << written;
      EXPECT_EQ(to_pretty_text(*again), to_pretty_text(*from_parsed_text_road)) << written;
    }
  }
}

// A list of texts and a map held compactly read, on every road, what a vector and
// a std::map read (the same errors; keys in byte order, a repeated key's last value),
// and are written the same.
TEST(RecordCompactLists, ReadAndWrittenAsVectorsAndMapsAre) {
  using test_records::Compact;
  using test_records::Plain;
  const std::string texts[] = {
      R"({"names":[],"flags":{}})",
      R"({"names":["","",""],"flags":null})",
      R"({"names":["b","a","","b","\u00e9\n","\"q\"","\ud83d\ude00"],"flags":{"a":"Yes"}})",
      // Keys out of order, above ASCII, repeated: a later value replaces an earlier one.
      R"({"names":[],"flags":{"z":"Yes","\u00e9":"Yes","a":"No","Z":"Yes","":"No","a":"Yes","z":"No","ab":"x"}})",
      R"({"names":[],"flags":{"b":"No","a":{"Yes":null},"b":"Yes","b":"No"}})",
      // In order but repeated next to each other: still one entry, the last value.
      R"({"names":[],"flags":{"a":"Yes","a":"No","b":"No","b":"Yes"}})",
      // A value that fails counts only when it is its key's last.
      R"({"names":[],"flags":{"a":1,"a":"Yes"}})",
      R"({"names":[],"flags":{"a":"Yes","b":2,"a":1}})",
      R"({"names":["a",1],"flags":{}})",
      R"({"names":["a",null],"flags":{}})",
      R"({"names":"a","flags":{}})",
      R"({"names":[],"flags":[]})",
      R"({"names":[],"flags":{"a":null}})",
      R"({"names":["a",],"flags":{}})",
      R"({"names":["b"],"names":["a","c"],"flags":{}})",
      R"([["x","y"],{"k":"Yes"}])",
  };
  const auto outcome = [](const auto& result) -> std::string {
    return result ? to_compact_text(*result) : result.error().text();
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(outcome(from_text<Compact>(text)), outcome(from_text<Plain>(text))) << text;
    EXPECT_EQ(outcome(from_parsed_text<Compact>(text)), outcome(from_parsed_text<Plain>(text))) << text;
    auto value = parse_json_value(text);
    if (!value) continue;
    EXPECT_EQ(outcome(from_value<Compact>(*value)), outcome(from_value<Plain>(*value))) << text;
  }

  auto compact = from_parsed_text<Compact>(texts[3]);
  ASSERT_TRUE(compact) << compact.error();
  EXPECT_EQ(to_compact_text(*compact),
            "{\"names\":[],\"flags\":{\"\":\"No\",\"Z\":\"Yes\",\"a\":\"Yes\",\"ab\":\"No\",\"z\":\"No\","
            "\"\u00e9\":\"Yes\"}}");
  auto names = from_parsed_text<Compact>(texts[2]);
  ASSERT_TRUE(names) << names.error();
  const std::vector<std::string_view> expected{"b", "a", "", "b", "\u00e9\n", "\"q\"", "\U0001F600"};
  EXPECT_TRUE(std::equal(names->names.begin(), names->names.end(), expected.begin(), expected.end()));
  // Equal when the entries are, whatever order built them.
  EXPECT_EQ(from_parsed_text<Compact>(texts[4])->flags,
            (StringMap<test_records::Flag>{{"a", test_records::Flag::Yes}, {"b", test_records::Flag::No}}));
  EXPECT_NE(from_parsed_text<Compact>(texts[4])->flags, (StringMap<test_records::Flag>{{"a", test_records::Flag::Yes}}));
}

// A writer told a limit stops laying out a value soon after passing it.
TEST(JsonWriterLimit, StopsSoonAfterTheLimit) {
  nlohmann::ordered_json value = nlohmann::ordered_json::array();
  for (int i = 0; i < 10'000; ++i) value.push_back({{"k", nlohmann::ordered_json::array({i})}});
  JsonWriter writer(JsonWriter::Style::Pretty);
  writer.limit(1000);
  writer.value(value);
  EXPECT_GT(writer.text().size(), 1000u);
  EXPECT_LT(writer.text().size(), 1100u);
  EXPECT_EQ(to_pretty_json(value).size() > 100'000, true);

  // So do the unknown members a record keeps, laid out from their text.
  auto profile = from_text<Profile>(R"({"id":"x","u":)" + to_compact_json(value) + R"(,"prefs":{"dark":true}})");
  ASSERT_TRUE(profile);
  JsonWriter record_writer(JsonWriter::Style::Pretty);
  record_writer.limit(1000);
  write(record_writer, *profile);
  EXPECT_GT(record_writer.text().size(), 1000u);
  EXPECT_LT(record_writer.text().size(), 1200u);

  // And the lists and maps of records, whatever they hold.
  Profile long_lists = *profile;
  long_lists.history.assign(10'000, Prefs{true, "m", {}});
  std::map<std::string, Prefs> long_map;
  for (int i = 0; i < 10'000; ++i) long_map.emplace(std::to_string(i), Prefs{});
  JsonWriter list_writer(JsonWriter::Style::Pretty);
  list_writer.limit(1000);
  write(list_writer, long_lists);
  EXPECT_LT(list_writer.text().size(), 1200u);
  JsonWriter map_writer(JsonWriter::Style::Pretty);
  map_writer.limit(1000);
  write(map_writer, long_map);
  EXPECT_GT(map_writer.text().size(), 1000u);
  EXPECT_LT(map_writer.text().size(), 1200u);
}

}  // namespace
}  // namespace quorent::json
