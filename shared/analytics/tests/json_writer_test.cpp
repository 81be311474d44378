/*
 * Pins the text the JSON writer produces. Floats take their shortest round-trip form, and output
 * is compact, in insertion order, with only the escapes JSON requires. Anything that is not valid
 * UTF-8 or has no JSON form is refused. to_compact_object writes a given first member ahead of a
 * map's members.
 */
#include "analytics/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <string>

namespace quorent::analytics {
namespace {

using analytics_event::JsonMap;

TEST(JsonWriter, FloatsTakeTheirShortestRoundTripForm) {
  // The cases mark where notation switches: 1e-5 is still written as a decimal while 9.999e-6
  // takes an exponent, and 9999999999999998.0 stays decimal while 1e16 does not. Integral values
  // keep a ".0".
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.25, "0.25"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e-5, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {9.999e-6, "9.999e-6"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456.789, "123456.789"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_float(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
    // Only finite values are parsed back, because NaN and both infinities are written as null.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << out;
    }
  }
}

TEST(JsonWriter, ValuesAreCompactInInsertionOrderWithMinimalEscapes) {
  JsonMap object = JsonMap::object();
  object["z"] = 1;
  object["a"] = JsonMap::array({nullptr, true, false, -7, std::numeric_limits<std::uint64_t>::max(), 2.0});
  object["s"] = std::string("q\"b\\/ \b\t\n\f\r\x01\x1f\x7f é😀");
  object["nested"] = JsonMap::object();
  object["nested"]["y"] = JsonMap::array();
  EXPECT_EQ(*to_compact_json(object),
            "{\"z\":1,\"a\":[null,true,false,-7,18446744073709551615,2.0],"
            "\"s\":\"q\\\"b\\\\/ \\b\\t\\n\\f\\r\\u0001\\u001f\x7f é😀\",\"nested\":{\"y\":[]}}");
}

TEST(JsonWriter, TextThatIsNotUtf8IsRefused) {
  // Each string is invalid UTF-8 in a different way, and each one is refused whether it appears as
  // a value or as a key.
  for (const std::string bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    JsonMap value = JsonMap::object();
    value["k"] = bad;
    EXPECT_FALSE(to_compact_json(value).has_value()) << "value";
    JsonMap keyed = JsonMap::object();
    keyed[bad] = 1;
    EXPECT_FALSE(to_compact_json(keyed).has_value()) << "key";
  }
  EXPECT_FALSE(to_compact_json(JsonMap::binary({1, 2})).has_value());
}

// The request body's object: its first member, then the map's members in order
// (one named like the first written again), each as the value alone would be
// written; anything unwritable anywhere refuses the whole.
TEST(JsonWriter, AnObjectWithAFirstMemberWritesTheMembersInOrder) {
  JsonMap members = JsonMap::object();
  members["z"] = 1.5;
  members["kind"] = "again";
  members["nested"]["list"] = JsonMap::array({1, "two", nullptr});
  EXPECT_EQ(*to_compact_object("kind", "wd_kill", members),
            R"({"kind":"wd_kill","z":1.5,"kind":"again","nested":{"list":[1,"two",null]}})");
  // A null JsonMap counts as having no members, so only the first member is written.
  EXPECT_EQ(*to_compact_object("kind", "k", JsonMap()), R"({"kind":"k"})");

  JsonMap bad_nested = JsonMap::object();
  bad_nested["ok"] = 1;
  bad_nested["deep"]["x"] = JsonMap::array({std::string("\xff")});
  JsonMap bad_key = JsonMap::object();
  bad_key["a\xc3"] = 1;
  // The first value is checked like any other text. Members that are not an object, such as an
  // array or a binary value, refuse the whole call.
  const struct {
    std::string_view first_value;
    JsonMap members;
  } refused[] = {{"bad\xff", JsonMap::object()}, {"fine", bad_nested}, {"fine", bad_key},
                 {"fine", JsonMap::array({1})}, {"fine", JsonMap::binary({1})}};
  for (const auto& c : refused) {
    EXPECT_FALSE(to_compact_object("kind", c.first_value, c.members).has_value()) << c.members.dump(-1, ' ', true);
  }
}

}  // namespace
}  // namespace quorent::analytics
