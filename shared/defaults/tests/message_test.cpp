/*
 * Tests how messages and their parts are read from JSON: Message, its configuration, Parameter,
 * Button and the Action variants. Each type is read in both its map form and its positional array
 * form, and rejected inputs must give specific error texts. durationSeconds accepts only unsigned
 * 64-bit integers or null. Each action is also written back out and read again, both from text and
 * from an already parsed value, and must come back equal.
 */
#include "defaults/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorent::defaults {
namespace {

using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

template <class T>
std::string error_of(std::string_view text) {
  auto read = json::from_text<T>(text);
  return read ? std::string("<read>") : read.error().text();
}

struct ErrorCase {
  std::string text;
  std::string error;  // a part of the error text
};

template <class T>
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(error_of<T>(c.text), HasSubstr(c.error));
  }
}

TEST(MessageRecords, MinimalMessage) {
  // Only id, type and configuration are required; every other field defaults to absent or empty.
  auto m = json::from_text<Message>(R"({"id":"m1","type":"Hover","configuration":{}})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->id, "m1");
  EXPECT_EQ(m->type, MessagePlacement::Hover);
  EXPECT_EQ(m->notificationType, std::nullopt);
  EXPECT_EQ(m->activations, std::nullopt);
  EXPECT_TRUE(m->flags.empty());
  EXPECT_EQ(m->durationSeconds, std::nullopt);
  EXPECT_EQ(m->configuration, MessageConfiguration{});
}

TEST(MessageRecords, FullMessageInBothForms) {
  // This covers a placement in map form, and activations that mix string and map forms and keep
  // repeats in order. It also covers a parameter given as an object or as a pair, a null
  // variantName, and an unknown deep member that is skipped.
  auto m = json::from_text<Message>(R"({
    "id": "m", "type": {"StatusBar": null}, "notificationType": "Unset",
    "activations": ["T", {"T+1W": null}, "T"],
    "configuration": {"texts": [{"value": "hello"}, ["x", "v1"]], "title": {"value": 1, "variantName": null},
                      "cta_button": null, "buttons": [{"text": "ok", "actions": []}, ["go", ["OpenHub"]]],
                      "actions": [{"OpenUrl": "https://example.com/"}]},
    "flags": {"f": {"value": 1}, "f": {"value": 2}},
    "durationSeconds": 18446744073709551615, "unknown": [{"deep": [1, 2, {"x": null}]}]})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->type, MessagePlacement::StatusBar);
  EXPECT_EQ(m->notificationType, MessageKind::Unset);
  EXPECT_EQ(m->activations,
            (std::vector<MessageTrigger>{MessageTrigger::T, MessageTrigger::TPlus1W, MessageTrigger::T}));
  const auto& c = m->configuration;
  ASSERT_TRUE(c.texts);
  EXPECT_EQ(*c.texts, (std::vector<Parameter>{{"hello", std::nullopt}, {"x", "v1"}}));
  EXPECT_EQ(c.title, (Parameter{1u, std::nullopt}));
  EXPECT_EQ(c.cta_button, std::nullopt);
  ASSERT_TRUE(c.buttons);
  EXPECT_EQ(*c.buttons, (std::vector<Button>{{"ok", {}}, {"go", {action::OpenHub{}}}}));
  EXPECT_EQ(c.actions, (std::vector<Action>{action::OpenUrl{"https://example.com/"}}));
  // Two values for key "f" leave one entry, holding the last value, 2.
  EXPECT_EQ(m->flags.size(), 1u);
  EXPECT_EQ(m->flags.at("f").value, ordered_json(2u));
  // The largest unsigned 64-bit value is accepted exactly.
  EXPECT_EQ(m->durationSeconds, UINT64_MAX);

  // The positional form needs exactly seven elements, the last being durationSeconds.
  auto positional = json::from_text<Message>(R"(["id", "Hub", null, null, {}, {}, 30])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->durationSeconds, 30u);
  // Six elements are too few, and an eighth is reported as trailing characters.
  EXPECT_THAT(error_of<Message>(R"(["id", "Hub", null, null, {}, {}])"),
              StartsWith("invalid length 6, expected struct Message with 7 elements"));
  EXPECT_THAT(error_of<Message>(R"(["id", "Hub", null, null, {}, {}, 30, 1])"), StartsWith("trailing characters"));
}

TEST(MessageRecords, Errors) {
  // A null in a field fails on its type before a later repeat of that field is seen. A repeated
  // field is reported even when required fields are missing. Placement names must match exactly,
  // with no leading space and in the same case.
  expect_errors<Message>({
      {R"({"id":"m","configuration":{}})", "missing field `type`"},
      {R"({"id":"m","type":"Hub","configuration":null})", "expected struct MessageConfiguration"},
      {R"({"id":"m","type":"Hub","configuration":{},"flags":null})", "invalid type: null"},
      {R"({"id":"m","type":null,"id":"n","configuration":{}})", "expected value"},
      {R"({"id":null,"id":"n","type":"Hub","configuration":{}})", "invalid type: null"},
      {R"({"type":"Hub","type":"Hub","id":"m","configuration":{}})", "duplicate field `type`"},
      {R"({"notificationType":null,"notificationType":"Promo"})", "duplicate field `notificationType`"},
      {R"({"id":"m","type":{"StatusBar":{}},"configuration":{}})", "expected unit"},
      {R"({"id":"m","type":{"StatusBar":null,"Hub":null},"configuration":{}})", "expected value"},
      {R"({"id":"m","type":{},"configuration":{}})", "expected value"},
      {R"({"id":"m","type":"hub","configuration":{}})", "unknown variant `hub`, expected one of"},
      {R"({"id":"m","type":" Hub","configuration":{}})", "unknown variant"},
      {R"({"id":"m","type":3,"configuration":{}})", "expected value"},
      {R"({"id":"m","type":"Hub","configuration":{},"activations":[null]})", "expected value"},
      {R"({"id":"m","type":"Hub","configuration":{},"x":[1,}]})", "expected value"},
      {"7", "expected struct Message"},
  });
  // The list of accepted trigger names is complete and in order.
  const std::string trigger_error = error_of<Message>(R"({"id":"m","type":"Hub","configuration":{},"activations":["t"]})");
  std::string names;
  // Builds the expected list from the schema's names in order, each in backticks and separated by
  // ", ". For example, names A and B give "`A`, `B`".
  for (std::size_t i = 0; i < json::EnumSchema<MessageTrigger>::names.size(); ++i)
    names += (i == 0 ? "`" : ", `") +
             std::string(json::EnumSchema<MessageTrigger>::names[i]) + "`";
  EXPECT_THAT(trigger_error, HasSubstr("unknown variant `t`, expected one of " + names));
}

TEST(MessageRecords, DurationSeconds) {
  const std::string prefix = R"({"id":"m","type":"Hub","configuration":{},"durationSeconds":)";
  // Accepted values are zero, the unsigned 64-bit maximum, and null.
  for (const char* good : {"0", "18446744073709551615", "null"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(json::from_text<Message>(prefix + good + "}"));
  }
  // Rejected values include negatives (even -0), any number with a fraction or exponent (even
  // 2.0), a value one past the maximum, a quoted number, a bool and containers.
  for (const char* bad : {"-1", "-0", "1.5", "2.0", "1e3", "18446744073709551616", "\"5\"", "true", "[]", "{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::from_text<Message>(prefix + bad + "}"));
  }
}

TEST(MessageRecords, ParameterAndButton) {
  // A value is kept as raw JSON, so null is a valid value.
  auto null_value = json::from_text<Parameter>(R"({"value":null})");
  ASSERT_TRUE(null_value);
  EXPECT_TRUE(null_value->value.is_null());
  // Numbers keep their JSON kind: 5 reads as unsigned, -5 as signed, and -0, 5.0 and a value
  // beyond 64 bits as float.
  auto numbers = json::from_text<std::vector<Parameter>>(R"([{"value":5},{"value":-5},{"value":-0},{"value":5.0},
      {"value":18446744073709551616},{"value":{"b":1,"a":[true]}}])");
  ASSERT_TRUE(numbers) << numbers.error().text();
  EXPECT_TRUE((*numbers)[0].value.is_number_unsigned());
  EXPECT_TRUE((*numbers)[1].value.is_number_integer() && !(*numbers)[1].value.is_number_unsigned());
  EXPECT_TRUE((*numbers)[2].value.is_number_float());
  EXPECT_TRUE((*numbers)[3].value.is_number_float());
  EXPECT_TRUE((*numbers)[4].value.is_number_float());
  // ordered_json keeps member order, so "b" is still written before "a".
  EXPECT_EQ((*numbers)[5].value.dump(), R"({"b":1,"a":[true]})");
  expect_errors<Parameter>({
      {R"({"variantName":"v"})", "missing field `value`"},
      {R"([1])", "invalid length 1, expected struct Parameter with 2 elements"},
      {R"("x")", "expected struct Parameter"},
  });
  // A button needs both text and actions, and actions cannot be null.
  expect_errors<Button>({
      {R"({"actions":[]})", "missing field `text`"},
      {R"({"text":"t"})", "missing field `actions`"},
      {R"({"text":"t","actions":null})", "expected a sequence"},
      {R"(["t"])", "invalid length 1, expected struct Button with 2 elements"},
      {R"(1)", "expected struct Button"},
  });
  expect_errors<MessageConfiguration>({
      {R"([null,null,null,null])", "invalid length 4, expected struct MessageConfiguration with 5 elements"},
      {R"(true)", "expected struct MessageConfiguration"},
      {R"({"texts":[null]})", "expected struct Parameter"},
  });
  EXPECT_TRUE(json::from_text<MessageConfiguration>("[null,null,null,null,null]"));
}

TEST(MessageActions, Forms) {
  struct Case {
    std::string text;
    Action action;
  };
  // A unit variant is accepted as a bare name or as {"Name":null}. Query parameter pairs keep
  // repeated keys in order. OpenHubWith accepts a map or an array of query_params then path. In
  // Callback, a null associated_data becomes nullopt and extra members are ignored.
  const std::vector<Case> good = {
      {R"("OpenHub")", action::OpenHub{}},
      {R"({"OpenHub":null})", action::OpenHub{}},
      {R"("None")", action::None{}},
      {R"({"EnableAdvancedCompletions":null})", action::EnableAdvancedCompletions{}},
      {R"({"OpenUrl":"https://x/"})", action::OpenUrl{"https://x/"}},
      {R"({"SetFeedbackScore":"7"})", action::SetFeedbackScore{"7"}},
      {R"({"OpenHubWithQueryParams":[["a","1"],["a","2"]]})",
       action::OpenHubWithQueryParams{{{"a", "1"}, {"a", "2"}}}},
      {R"({"OpenHubWith":{"path":"/p","query_params":[["k","v"]]}})", action::OpenHubWith{{{"k", "v"}}, "/p"}},
      {R"({"OpenHubWith":[[],"/p"]})", action::OpenHubWith{{}, "/p"}},
      {R"({"Callback":{"callback_id":"c"}})", action::Callback{"c", std::nullopt}},
      {R"({"Callback":{"callback_id":"c","associated_data":null,"extra":1}})", action::Callback{"c", std::nullopt}},
      {R"({"Callback":["c",{"x":[1]}]})", action::Callback{"c", ordered_json::parse(R"({"x":[1]})")}},
      {R"({"Callback":["c",null]})", action::Callback{"c", std::nullopt}},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto read = json::from_text<Action>(c.text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, c.action);
    // The written form reads back as the same action.
    EXPECT_EQ(json::from_text<Action>(json::to_compact_text(*read)), *read);
    // Reading from a parsed ordered_json value must agree with reading from text.
    EXPECT_EQ(json::from_value<Action>(ordered_json::parse(c.text)), *read);
  }
}

TEST(MessageActions, Errors) {
  // A unit variant refuses a map or array payload, and a variant that carries data refuses its
  // bare name. A query parameter must be a pair. The array form of a struct variant needs exactly
  // two elements. A lone number, an array or null is not an action, and names are case-sensitive.
  expect_errors<Action>({
      {R"({"OpenHub":{}})", "invalid type: map, expected unit"},
      {R"({"OpenHub":[]})", "invalid type: sequence, expected unit"},
      {R"("OpenUrl")", "invalid type: unit variant, expected newtype variant"},
      {R"({"OpenUrl":null})", "expected a string"},
      {R"({"OpenUrl":3})", "expected a string"},
      {R"({"SetFeedbackScore":7})", "expected a string"},
      {R"({"OpenHubWithQueryParams":{}})", "expected a sequence"},
      {R"({"OpenHubWithQueryParams":["a"]})", "expected a tuple of size 2"},
      {R"({"OpenHubWithQueryParams":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"OpenHubWithQueryParams":[["a","b","c"]]})", "trailing characters"},
      {R"("OpenHubWith")", "invalid type: unit variant, expected struct variant"},
      {R"({"OpenHubWith":{"path":"/p"}})", "missing field `query_params`"},
      {R"({"OpenHubWith":["/p",[]]})", "expected a sequence"},
      {R"({"OpenHubWith":[[]]})", "invalid length 1, expected struct variant Action::OpenHubWith with 2 elements"},
      {R"({"OpenHubWith":"x"})", "expected struct variant Action::OpenHubWith"},
      {R"({"Callback":["c"]})", "invalid length 1, expected struct variant Action::Callback with 2 elements"},
      {R"({"Callback":["c",null,1]})", "trailing characters"},
      {R"({"Callback":{"callback_id":"a","callback_id":"b"}})", "duplicate field `callback_id`"},
      {R"({"Callback":{}})", "missing field `callback_id`"},
      {R"({})", "invalid type: map, expected variant identifier at line 1 column 2"},
      {R"({"OpenHub":null,"OpenBuy":null})", "expected value"},
      {R"("openHub")", "unknown variant `openHub`, expected one of `None`, `OpenHub`, `OpenHubWithQueryParams`"},
      {R"(1)", "expected value"},
      {R"(["OpenHub"])", "expected value"},
      {R"(null)", "expected value"},
  });
  // A list of actions must be a JSON array, and a trailing comma in it is refused.
  EXPECT_THAT(error_of<std::vector<Action>>(R"({"OpenHub":null})"), HasSubstr("expected a sequence"));
  EXPECT_THAT(error_of<std::vector<Action>>(R"(["OpenHub",])"), HasSubstr("trailing comma"));
}

}  // namespace
}  // namespace quorent::defaults
