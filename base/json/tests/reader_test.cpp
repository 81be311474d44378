#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compact_text.h"
#include "json/reader.h"
#include "json/writer.h"
#include "test_support/json_texts.h"

namespace quorent::json {
namespace {

using nlohmann::ordered_json;
using test_support::nested_objects;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string error_text(std::string_view text) {
  auto result = parse_json_value(text);
  return result ? "no error" : result.error().text();
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

// Every syntax fault with its message and position (line and byte column).
const std::vector<SyntaxCase>& syntax_cases() {
  static const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[trve]", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\x01", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\x\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\r\n\r\n 1x", "trailing characters at line 3 column 3"},
  };
  return cases;
}

TEST(ParseJsonValue, SyntaxFaultsCarryTheirMessageAndPosition) {
  for (const auto& c : syntax_cases()) EXPECT_EQ(error_text(c.text), c.error) << testing::PrintToString(c.text);
}

template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "no error" : result.error().text();
}

// Checking a text, and reading only part of it, fail exactly where and as the
// whole parse fails, whether the fault lies in a part that is built or in one
// that is dropped; depth counts the same in both.
TEST(CheckAndPartialRead, FailAsTheWholeParseDoes) {
  const auto keep_k = [](std::string_view key) { return key == "k"; };
  const auto keep_none = [](std::string_view) { return false; };
  std::vector<std::string> texts = {"{\"a\": 1}", "[1, [2, {\"b\": \"c\"}]]", "\"x\"", nested_arrays(127),
                                    nested_arrays(128), "[0," + nested_arrays(127) + "]",
                                    "{\"k\":" + nested_arrays(127) + "}", "{\"z\":" + nested_arrays(127) + "}"};
  // Integers long enough to leave the double's range, or nearly.
  for (const std::size_t digits : {300, 301, 308, 309, 400}) {
    texts.push_back("[" + std::string(digits, '9') + "]");
    texts.push_back("{\"z\":-" + std::string(digits, '9') + "}");
  }
  for (const auto& c : syntax_cases()) {
    for (const std::string& wrapped : {c.text, "[" + c.text + "]", "[0,\n" + c.text + "]", "{\"k\":" + c.text + "}",
                                       "{\"a\":0,\"z\": " + c.text + "}"}) {
      texts.push_back(wrapped);
    }
  }
  for (const std::string& text : texts) {
    const std::string expected = error_text(text);
    EXPECT_EQ(outcome(check_json_text(text)), expected) << testing::PrintToString(text);
    EXPECT_EQ(outcome(parse_json_part(text, keep_k, 1)), expected) << testing::PrintToString(text);
    EXPECT_EQ(outcome(parse_json_part(text, keep_none, 0)), expected) << testing::PrintToString(text);
  }
}

// Of an object only the kept members (a repeated key merged as the whole parse
// merges it), of an array only the first elements and the count of all, any
// other value whole.
TEST(CheckAndPartialRead, BuildsOnlyThePartAskedFor) {
  struct Case {
    std::string text;
    std::size_t kept_elements;
    std::string value;
    std::size_t elements;
  };
  const auto keep_a_b = [](std::string_view key) { return key == "a" || key == "b"; };
  const Case cases[] = {
      {R"({"x": [1, 2], "a": 1, "b": {"c": 2}, "y": "z", "a": 3})", 0, R"({"a":3,"b":{"c":2}})", 0},
      {R"({"x": 1})", 0, "{}", 0},
      {R"([1, [2, 3], "four", {"a": 5}])", 2, "[1,[2,3]]", 4},
      {"[1, 2]", 5, "[1,2]", 2},
      {"[]", 5, "[]", 0},
      {"[1, 2, 3]", 0, "[]", 3},
      {R"("text")", 0, R"("text")", 0},
      {"-5", 0, "-5", 0},
  };
  for (const Case& c : cases) {
    auto part = parse_json_part(c.text, keep_a_b, c.kept_elements);
    ASSERT_TRUE(part) << c.text << ": " << part.error();
    EXPECT_EQ(to_compact_json(part->value), c.value) << c.text;
    EXPECT_EQ(part->elements, c.elements) << c.text;
  }
}

struct NumberCase {
  std::string text;
  ordered_json::value_t type;
  std::string written;
};

// Integers that fit 64 bits stay integers; -0, fractions, exponents and
// integers beyond 64 bits are floating point; underflow reads as zero.
TEST(ParseJsonValue, ClassifiesNumbers) {
  using value_t = ordered_json::value_t;
  const NumberCase cases[] = {
      {"0", value_t::number_unsigned, "0"},
      {"18446744073709551615", value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", value_t::number_float, "1.8446744073709552e19"},
      {"-1", value_t::number_integer, "-1"},
      {"-9223372036854775808", value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", value_t::number_float, "-9.223372036854776e18"},
      {"-0", value_t::number_float, "-0.0"},
      {"5.0", value_t::number_float, "5.0"},
      {"5e0", value_t::number_float, "5.0"},
      {"1.5E+3", value_t::number_float, "1500.0"},
      {"0.1", value_t::number_float, "0.1"},
      {"1e-400", value_t::number_float, "0.0"},
      {"-1e-400", value_t::number_float, "-0.0"},
      {"0e999999999999999999999", value_t::number_float, "0.0"},
      {"123456789012345678901234567890", value_t::number_float, "1.2345678901234568e29"},
      {"1.7976931348623157e308", value_t::number_float, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    auto value = parse_json_value(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error();
    EXPECT_EQ(value->type(), c.type) << c.text;
    EXPECT_EQ(to_compact_json(*value), c.written) << c.text;
  }
  EXPECT_TRUE(std::signbit(parse_json_value("-0")->get<double>()));
}

TEST(ParseJsonValue, AllowsNestingUpTo127Levels) {
  EXPECT_TRUE(parse_json_value(nested_arrays(127)));
  EXPECT_EQ(error_text(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_text("{\"a\":" + nested_arrays(127) + "}"), "recursion limit exceeded at line 1 column 132");
}

TEST(ParseJsonValue, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  auto value = parse_json_value(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(value);
  EXPECT_EQ(to_compact_json(*value), R"({"a":3,"b":2})");
}

TEST(ParseJsonValue, DecodesEscapesAndKeepsUtf8) {
  auto value = parse_json_value(R"(["\u0072lhf", "\ud83d\ude00", "\"\\\/\b\f\n\r\t", "é中"])");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)[0], "rlhf");
  EXPECT_EQ((*value)[1], "\xF0\x9F\x98\x80");
  EXPECT_EQ((*value)[2], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*value)[3], "é中");
}

// Skipping checks the syntax of values nobody reads, without recursion and
// with the skipping road's own messages and positions.
TEST(SkipValue, ChecksSyntaxIteratively) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[1, {\"a\": [true, null, \"x\"]}, -2.5e3]", "no error"},
      {"[\"a\",]", "expected value at line 1 column 6"},
      {"{\"a\": 1,}", "key must be a string at line 1 column 9"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"1e400", "no error"},
      {"1e-400", "no error"},
      {"-", "invalid number at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"1e", "invalid number at line 1 column 2"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\\uDC00\"", "no error"},
      {"\"\\uZZZZ\"", "invalid escape at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
  };
  for (const auto& c : cases) {
    TextReader reader(c.text);
    auto result = reader.skip_value();
    EXPECT_EQ(result ? std::string("no error") : result.error().text(), c.error) << c.text;
  }
  // Skipped containers take depth levels like parsed ones unless told otherwise;
  // either way the skip never recurses.
  EXPECT_TRUE(TextReader(nested_arrays(127)).skip_value());
  auto too_deep = TextReader(nested_arrays(128)).skip_value();
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text(), "recursion limit exceeded at line 1 column 128");
  const std::string deep = nested_arrays(100'000);
  TextReader reader(deep, TextReader::SkipDepth::Free);
  EXPECT_TRUE(reader.skip_value());
  EXPECT_EQ(reader.offset(), deep.size());
}

// Texts whose objects give keys twice, at every level and inside one another: a
// key keeps its first place and takes its last value, what a dropped value held
// goes with it, and keys compare once their escapes are read.
std::vector<std::string> repeated_key_texts() {
  std::vector<std::string> texts = {
      R"({"a":1,"b":{"c":2,"c":{"d":3,"d":4}},"a":{"x":[1,{"y":1,"y":2}]}})",
      R"({"a":{"k":1,"k":2},"b":0,"a":{"m":[1,{"n":1,"n":"\n","o":{}}],"m":{"p":-1.5e3,"p":{"q":null,"q":true}}}})",
      R"({"a":1,"\u0061":2,"b":"\u00e9","b":"\ud83d\ude00","\"":"\\","\"":[]})",
      " { \"a\" : 1 ,\n \"b\" :\t2 , \"a\" : { \"c\" : [ ] , \"c\" : { } } , \"d\":\"\\/\" } ",
      R"([{"a":1,"a":2},[{"b":[],"b":[{"c":0,"c":1}]}],{"a":{"a":{"a":1,"a":2},"a":3},"b":4}])",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"a":10,"j":{"k":11,"k":12},"b":13})",
      R"({"":0,"":{"":1,"":{"":2}}})",
      R"({"n":[0,-0,-1,18446744073709551615,18446744073709551616,-9223372036854775809,2.50,1e-400,1E+5]})",
      R"("just a string")",
      "[]",
      "{}",
  };
  // As deep as the reader goes, a key given twice at every level, and what a level
  // keeps after a long string and a run of escapes.
  std::string deep = R"(["\u0041\u0041\n", 1])";
  for (std::size_t i = 0; i < 125; ++i) deep = "{\"r\":0,\"x\":" + deep + ",\"r\":" + std::to_string(i) + "}";
  texts.push_back(deep);
  texts.push_back(nested_objects(125, R"({"k":[],"k":"\"\u0041"})"));
  texts.push_back(nested_objects(120, "[" + nested_objects(5, R"({"a":1,"a":2})") + "]"));
  return texts;
}

// The writer fed member by member writes what it writes of the parsed value, in
// every layout, however deep and however often keys repeat; and a kept unknown
// member's text is what the compact writer writes of the parsed value, its numbers
// as written.
TEST(WriteParsedText, WritesWhatTheParsedValueWrites) {
  for (const std::string& text : repeated_key_texts()) {
    auto value = parse_json_value(text);
    ASSERT_TRUE(value) << text;
    for (const auto style : {JsonWriter::Style::Compact, JsonWriter::Style::Pretty, JsonWriter::Style::Lines}) {
      JsonWriter streamed(style);
      ASSERT_TRUE(write_parsed_text(text, streamed)) << text;
      JsonWriter whole(style);
      whole.value(*value);
      EXPECT_EQ(streamed.text(), whole.text()) << text;
    }
    // Inside a text whose value goes on after it, as a record meets an unknown
    // member: the reader stands past it afterwards.
    const std::string member = "{\"u\": " + text + " , \"v\": 1}";
    TextReader reader(member);
    reader.eat();
    ASSERT_TRUE(MapAccess(reader).next_key());
    ASSERT_TRUE(reader.parse_colon());
    std::string compact = "kept:";
    ASSERT_TRUE(detail::append_compact(reader, compact)) << text;
    EXPECT_EQ(reader.peek_past_whitespace(), ',') << text;
    if (text.rfind("{\"n\":", 0) != 0) {
      EXPECT_EQ(compact, "kept:" + to_compact_json(*value)) << text;
    } else {
      EXPECT_EQ(
          compact,
          "kept:{\"n\":[0,-0,-1,18446744073709551615,18446744073709551616,-9223372036854775809,2.50,1e-400,1E+5]}");
    }
    EXPECT_EQ(parse_json_value(compact.substr(5)), value) << text;
  }
}

// Every fault fails as the whole parse fails, where it lies among repeated keys
// or in a value a repeat drops, and nothing is written then.
TEST(WriteParsedText, FailsAsTheWholeParseDoesAndWritesNothing) {
  std::vector<std::string> texts = {nested_arrays(128), nested_objects(128, "0"), nested_objects(127, "[]"),
                                    nested_objects(126, R"({"a":[],"a":[[]]})")};
  for (const auto& c : syntax_cases()) {
    // White space alone is no fault inside a value.
    if (c.text.find_first_not_of(" \n") == std::string::npos) continue;
    for (const std::string& wrapped : {c.text, "{\"a\":0,\"a\":" + c.text + "}", "{\"a\":" + c.text + ",\"a\":0}",
                                       "[{\"a\":{\"b\":1,\"b\":2},\"a\":[\n" + c.text + "]}]",
                                       nested_objects(100, "{\"k\":0,\"k\":" + c.text + "}")}) {
      texts.push_back(wrapped);
    }
  }
  for (const std::string& text : texts) {
    const std::string expected = error_text(text);
    ASSERT_NE(expected, "no error") << text;
    JsonWriter writer(JsonWriter::Style::Lines);
    EXPECT_EQ(outcome(write_parsed_text(text, writer)), expected) << testing::PrintToString(text);
    EXPECT_EQ(writer.text(), "") << testing::PrintToString(text);
    // As parse_value fails in a reader already a level down, as an unknown member's
    // value is read.
    const std::string member = "[" + text + "]";
    TextReader reader(member);
    ASSERT_TRUE(reader.enter());
    reader.eat();
    TextReader parser = reader.fork();
    std::string compact;
    EXPECT_EQ(outcome(detail::append_compact(reader, compact)), outcome(parser.parse_value()))
        << testing::PrintToString(text);
  }
}

TEST(JsonReadError, TextAndDebugForms) {
  const JsonReadError positioned{"expected `,` or `}`", 12, 3};
  EXPECT_EQ(positioned.text(), "expected `,` or `}` at line 12 column 3");
  EXPECT_EQ(positioned.debug(), "Error(\"expected `,` or `}`\", line: 12, column: 3)");
  const JsonReadError bare{"invalid type: string \"a\\b\", expected u32", 0, 0};
  EXPECT_EQ(bare.text(), "invalid type: string \"a\\b\", expected u32");
  EXPECT_EQ(bare.debug(), "Error(\"invalid type: string \\\"a\\\\b\\\", expected u32\", line: 0, column: 0)");
}

}  // namespace
}  // namespace quorent::json
