// What the configuration's readers and the diagnosis of a faulty file make of
// hostile texts: known keys holding values of another kind, lists and maps whose
// refused member is given again, and faulty files whose mends rewrite them. The
// readers describe a refused value without building it, and the diagnosis rewrites
// a text member by member with the indentation of its lines held apart; each
// outcome here (the read's error, the repaired record by its compact text, or the
// repair's error, and every record the repair logs) is what reading the whole
// value as a JSON value gives. The long texts are 64 KiB: their outcome does not
// depend on their length, their cost is the memory suite's.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "global_config/config_file.h"
#include "global_config/config_schema.h"
#include "global_config/fix_faulty_config.h"
#include "json/record.h"
#include "test_support/log_capture.h"

namespace quorent::global_config {
namespace {

using log::Level;
using test_support::LogCapture;

// The target length of the generated texts, 64 × 1024 = 65,536 bytes; neither filled nor distinct
// goes past it.
constexpr std::size_t kLimit = 64 * 1024;
// A creation_time member. Each text below that is to be mended includes it, and every "ok"
// diagnosis prints the same configuration id.
constexpr std::string_view kCreated = "\"creation_time\":\"2024-01-02T03:04:05Z\"";

// `head`, then as many `element`s (comma-separated) as fit `limit` with `tail`.
std::string filled(std::string_view head, std::string_view element, std::string_view tail, std::size_t limit = kLimit) {
  std::string text(head);
  // n elements joined by commas take n × (size + 1) − 1 bytes, hence the + 1. Example: head
  // {"semantic_status":[ is 20 bytes, element "" is 2 and tail ]} is 2. That gives (65,536 − 20 −
  // 2 + 1) / 3 = 21,838 elements, and a text of 20 + 21,838 × 2 + 21,837 + 2 = 65,535 bytes.
  const std::size_t count = (limit - head.size() - tail.size() + 1) / (element.size() + 1);
  // A single allocation covers the whole text, since its final size is at most limit.
  text.reserve(limit);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += element;
  }
  // The tail follows the last element with no comma; "]}" closes both the array and the object.
  text += tail;
  return text;
}

// `head`, then distinct members (`format` with a number) while they fit with `tail`;
// `last` (if any) takes the place of the final one.
std::string distinct(std::string_view head, const char* format, std::string_view tail, std::string_view last = {}) {
  std::string text(head);
  // 48 bytes hold one formatted member with its terminator; the longest format used here yields
  // about 25 characters.
  char member[48];
  // The room left for members is the limit less the tail, the last member and the comma before it.
  const std::size_t room = kLimit - tail.size() - last.size() - 1;
  // The loop has no bound of its own; it ends only at the break, when the next member would pass
  // room.
  for (std::size_t i = 0;; ++i) {
    const int length = std::snprintf(member, sizeof member, format, i);
    // The + 1 counts the comma before the member, also for the first, which has none; the loop
    // stops at the first member that would not fit.
    if (text.size() + static_cast<std::size_t>(length) + 1 > room) break;
    if (i != 0) text += ',';
    text += member;
  }
  // last is appended after the numbered members, so a key already given by the first of them
  // appears again at the end. In "semantic_status with a wrong last entry", s0000000 is first ""
  // and last [0], and the read reports the sequence.
  if (!last.empty()) {
    text += ',';
    text += last;
  }
  text += tail;
  return text;
}

// An unknown key's value nested `levels` arrays deep around as many zeros as fit.
std::string deep(std::string_view head, std::size_t levels, std::string_view tail) {
  // The zeros fill the innermost array: head is followed by levels opening brackets, and tail is
  // preceded by as many closing ones. At 120 levels inside an object the zeros lie 121 deep, or
  // 122 in the cloud_whitelist case, below the 128 levels the parse refuses in from_value_test.
  return filled(std::string(head) + std::string(levels, '['), "0", std::string(levels, ']') + std::string(tail));
}

// An object of the members given, one a line.
std::string lines(std::initializer_list<std::string_view> members) {
  std::string text = "{";
  for (std::string_view member : members) {
    // The text holds only "{" until the first member is added, so a size above 1 means a comma is
    // due.
    if (text.size() > 1) text += ',';
    text += "\n";
    text += member;
  }
  // With no members the result is "{\n}".
  return text + "\n}";
}

// A long text by its length and FNV-1a hash, a short one as it is.
std::string summary(const std::string& text) {
  if (text.size() <= 400) return text;
  // The 64-bit FNV offset basis; the multiplier below is the 64-bit FNV prime.
  std::uint64_t hash = 1469598103934665603ull;
  // Bytes are taken as unsigned char, so those above 0x7F enter the XOR as 128 to 255 rather than
  // sign-extended.
  for (const unsigned char c : text) {
    // XOR before multiply is the 1a order; the product wraps modulo 2^64, as unsigned arithmetic
    // does.
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char out[64];
  // %016llx pads the hash to 16 hex digits, and the cast gives it the type %llx expects. 64 bytes
  // hold the longest form: 1 + 20 digits + 12 + 16 + 1 characters and the terminator.
  std::snprintf(out, sizeof out, "<%zu bytes, fnv %016llx>", text.size(), static_cast<unsigned long long>(hash));
  return out;
}

// One hostile text with what each of the two readers must make of it.
struct Case {
  // Printed with every failed expectation to tell which row failed.
  std::string name;
  // Given unchanged to config_from_text and to fix_faulty_config.
  std::string text;
  // The read's error in its debug form, or "ok".
  std::string read;
  // "ok", the repaired record's configuration id and its compact text; or the
  // repair's error.
  std::string diagnosis;
  // The records logged under global_config::fix_faulty_config, in order, each with its level and
  // its summarized message. The list must match exactly, so an extra, missing or reordered record
  // fails.
  std::vector<std::pair<Level, std::string>> log;
};

std::vector<Case> cases() {
  // std::string_view has no operator+ before C++26, so kCreated is copied into a std::string for
  // the heads joined with + below.
  const std::string created(kCreated);
  // A repeated key's last value is read in the place of its first. In {"x":"","y":1,"x":2} the 2
  // is checked before y's 1 and is the value reported. In {"x":1,"y":2,"x":""} x's final "" passes
  // and y's 2 fails. The two readers can stop at different members: for "gusr whose one key is
  // given twice" the read keeps the final "a" and fails on rlhf, while the repair reports the
  // first dgc value's map.
  return {
      // Known lists and maps holding values of another kind.
      {"semantic_status holding a list of texts",
       filled("{\"semantic_status\":[", "\"\"", "]}"),
       "Serialization(Error(\"invalid type: sequence, expected a map\", line: 0, column: 0))",
       "invalid type: sequence, expected a map at line 1 column 19",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected a map\", line: 1, column: 19)"}}},
      {"semantic_status holding a list of empty lists",
       filled("{\"semantic_status\":[", "[]", "]}"),
       "Serialization(Error(\"invalid type: sequence, expected a map\", line: 0, column: 0))",
       "invalid type: sequence, expected a map at line 1 column 19",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected a map\", line: 1, column: 19)"}}},
      {"cloud_whitelist holding empty lists",
       filled("{\"cloud_whitelist\":[", "[]", "]}"),
       "Serialization(Error(\"invalid type: sequence, expected a string\", line: 0, column: 0))",
       "invalid type: sequence, expected a string at line 1 column 20",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"cloud_whitelist"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected a string\", line: 1, column: 20)"}}},
      {"cloud_whitelist holding a map",
       distinct("{\"cloud_whitelist\":{", "\"k%07zu\":\"\"", "}}"),
       "Serialization(Error(\"invalid type: map, expected a sequence\", line: 0, column: 0))",
       "invalid type: map, expected a sequence at line 1 column 19",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"cloud_whitelist"},
        {Level::Info, "unknown fix Error(\"invalid type: map, expected a sequence\", line: 1, column: 19)"}}},
      {"version holding a list of texts",
       filled("{\"version\":[", "\"\"", "]}"),
       "Serialization(Error(\"invalid type: sequence, expected a string\", line: 0, column: 0))",
       "invalid type: sequence, expected a string at line 1 column 11",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"version"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected a string\", line: 1, column: 11)"}}},
      {"semantic_status entries all of another kind",
       distinct("{\"semantic_status\":{", "\"s%07zu\":0", "}}"),
       "Serialization(Error(\"invalid type: integer `0`, expected string or map\", line: 0, column: 0))",
       "expected value at line 1 column 32",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info, "unknown fix Error(\"expected value\", line: 1, column: 32)"}}},
      {"semantic_status with a wrong last entry",
       distinct("{\"semantic_status\":{", "\"s%07zu\":\"\"", "}}", "\"s0000000\":[0]"),
       "Serialization(Error(\"invalid type: sequence, expected string or map\", line: 0, column: 0))",
       "expected value at line 1 column 65524",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info, "unknown fix Error(\"expected value\", line: 1, column: 65524)"}}},
      {"semantic_status with a wrong entry given again rightly",
       distinct("{\"semantic_status\":{\"s0000000\":7,", "\"s%07zu\":\"Enabled\"", "}}"),
       "ok",
       "expected value at line 1 column 32",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info, "unknown fix Error(\"expected value\", line: 1, column: 32)"}}},
      {"exclude_file_masks holding zeros",
       filled("{\"exclude_file_masks\":{\"masks\":[", "0", "]}}"),
       "Serialization(Error(\"invalid type: integer `0`, expected struct FileExclusionMask\", line: 0, column: 0))",
       "invalid type: integer `0`, expected struct FileExclusionMask at line 1 column 33",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"exclude_file_masks"},
        {Level::Info,
         "unknown fix Error(\"invalid type: integer `0`, expected struct FileExclusionMask\", line: 1, column: 33)"}}},
      {"exclude_file_masks holding empty lists",
       filled("{\"exclude_file_masks\":{\"masks\":[", "[]", "]}}"),
       "Serialization(Error(\"invalid length 0, expected struct FileExclusionMask with 4 elements\", line: 0, column: "
       "0))",
       "invalid length 0, expected struct FileExclusionMask with 4 elements at line 1 column 34",
       {{Level::Info,
         "unknown fix Error(\"invalid length 0, expected struct FileExclusionMask with 4 elements\", line: 1, column: "
         "34)"}}},
      {"clients holding empty lists",
       filled("{\"inline_suggestions_mode_clients\":{\"clients\":[", "[]", "]}}"),
       "Serialization(Error(\"invalid type: sequence, expected a string\", line: 0, column: 0))",
       "invalid type: sequence, expected a string at line 1 column 47",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"inline_suggestions_mode_clients"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected a string\", line: 1, column: 47)"}}},
      {"deep_completions_work_mode of many keys",
       distinct("{\"deep_completions_work_mode\":{", "\"k%07zu\":null", "}}"),
       "Serialization(Error(\"invalid value: map, expected map with a single key\", line: 0, column: 0))",
       "unknown variant `k0000000`, expected one of `CloudOnly`, `LocalOnly`, `Hybrid` at line 1 column 41",
       {{Level::Info,
         "unknown fix Error(\"unknown variant `k0000000`, expected one of `CloudOnly`, `LocalOnly`, `Hybrid`\", line: "
         "1, column: 41)"}}},
      {"deep_completions_work_mode of one key given often",
       filled("{\"deep_completions_work_mode\":{", "\"Hybrid\":7", "}}"),
       "Serialization(Error(\"invalid type: integer `7`, expected unit\", line: 0, column: 0))",
       "invalid type: integer `7`, expected unit at line 1 column 41",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"deep_completions_work_mode"},
        {Level::Info, "unknown fix Error(\"invalid type: integer `7`, expected unit\", line: 1, column: 41)"}}},
      {"gusr holding a list in its one member",
       filled("{\"gusr\":{\"dgc\":[", "\"\"", "]}}"),
       "Serialization(Error(\"invalid type: sequence, expected a string\", line: 0, column: 0))",
       "invalid type: sequence, expected a string at line 1 column 15",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"gusr"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected a string\", line: 1, column: 15)"}}},
      {"the record as an array holding a list first",
       filled("[[", "\"\"", "]]"),
       "Serialization(Error(\"invalid type: sequence, expected a string\", line: 0, column: 0))",
       "invalid type: sequence, expected a string at line 1 column 1",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "<65548 bytes, fnv 696dbaaf282001f1>"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected a string\", line: 1, column: 1)"}}},
      {"a status holding a list",
       filled("{\"semantic_status\":{\"a\":[", "\"\"", "]}}"),
       "Serialization(Error(\"invalid type: sequence, expected string or map\", line: 0, column: 0))",
       "expected value at line 1 column 25",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info, "unknown fix Error(\"expected value\", line: 1, column: 25)"}}},
      {"onboarding as a list of texts",
       filled("{\"onboarding\":[", "\"\"", "]}"),
       "Serialization(Error(\"invalid type: string \\\"\\\", expected a boolean\", line: 0, column: 0))",
       "invalid type: string \"\", expected a boolean at line 1 column 20",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"onboarding"},
        {Level::Info,
         "unknown fix Error(\"invalid type: string \\\"\\\", expected a boolean\", line: 1, column: 20)"}}},
      {"creation_time holding a map",
       distinct("{\"creation_time\":{", "\"k%07zu\":0", "}}"),
       "Serialization(Error(\"invalid type: map, expected a formatted date and time string or a unix timestamp\", "
       "line: 0, column: 0))",
       "invalid type: map, expected a formatted date and time string or a unix timestamp at line 1 column 17",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"creation_time"},
        {Level::Info,
         "unknown fix Error(\"invalid type: map, expected a formatted date and time string or a unix timestamp\", "
         "line: 1, column: 17)"}}},
      {"rlhf holding deep lists",
       deep("{\"rlhf\":", 120, "}"),
       "Serialization(Error(\"invalid type: sequence, expected a boolean\", line: 0, column: 0))",
       "invalid type: sequence, expected a boolean at line 1 column 8",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"rlhf"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected a boolean\", line: 1, column: 8)"}}},
      {"cloud_whitelist with a deep last element",
       deep("{\"cloud_whitelist\":[\"a\",", 120, "]}"),
       "Serialization(Error(\"invalid type: sequence, expected a string\", line: 0, column: 0))",
       "invalid type: sequence, expected a string at line 1 column 24",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"cloud_whitelist"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected a string\", line: 1, column: 24)"}}},
      // The same rules on small texts.
      {"a wrong status given again rightly",
       "{\"semantic_status\":{\"a\":0,\"a\":\"Enabled\"}}",
       "ok",
       "expected value at line 1 column 25",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info, "unknown fix Error(\"expected value\", line: 1, column: 25)"}}},
      {"a right status given again wrongly",
       "{\"semantic_status\":{\"a\":\"Enabled\",\"a\":0}}",
       "Serialization(Error(\"invalid type: integer `0`, expected string or map\", line: 0, column: 0))",
       "expected value at line 1 column 39",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info, "unknown fix Error(\"expected value\", line: 1, column: 39)"}}},
      {"the first key's last value fails first",
       "{\"semantic_status\":{\"x\":\"\",\"y\":1,\"x\":2}}",
       "Serialization(Error(\"invalid type: integer `2`, expected string or map\", line: 0, column: 0))",
       "expected value at line 1 column 32",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info, "unknown fix Error(\"expected value\", line: 1, column: 32)"}}},
      {"a later key fails where the first is given again",
       "{\"semantic_status\":{\"x\":1,\"y\":2,\"x\":\"\"}}",
       "Serialization(Error(\"invalid type: integer `2`, expected string or map\", line: 0, column: 0))",
       "expected value at line 1 column 25",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info, "unknown fix Error(\"expected value\", line: 1, column: 25)"}}},
      {"a status of one key given twice",
       "{\"semantic_status\":{\"x\":{\"a\":null,\"a\":null}}}",
       "ok",
       "expected value at line 1 column 33",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info, "unknown fix Error(\"expected value\", line: 1, column: 33)"}}},
      {"a status of no key",
       "{\"semantic_status\":{\"x\":{}}}",
       "Serialization(Error(\"invalid value: map, expected map with a single key\", line: 0, column: 0))",
       "expected value at line 1 column 26",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info, "unknown fix Error(\"expected value\", line: 1, column: 26)"}}},
      {"a status of two keys",
       "{\"semantic_status\":{\"x\":{\"a\":null,\"b\":null}}}",
       "Serialization(Error(\"invalid value: map, expected map with a single key\", line: 0, column: 0))",
       "expected value at line 1 column 33",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info, "unknown fix Error(\"expected value\", line: 1, column: 33)"}}},
      {"a status whose one key holds a list",
       "{\"semantic_status\":{\"x\":{\"Enabled\":[]}}}",
       "Serialization(Error(\"invalid type: sequence, expected unit\", line: 0, column: 0))",
       "invalid type: sequence, expected unit at line 1 column 35",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected unit\", line: 1, column: 35)"}}},
      {"a mode whose one key is given twice",
       "{\"deep_completions_work_mode\":{\"Hybrid\":1,\"Hybrid\":null}}",
       "ok",
       "invalid type: integer `1`, expected unit at line 1 column 41",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"deep_completions_work_mode"},
        {Level::Info, "unknown fix Error(\"invalid type: integer `1`, expected unit\", line: 1, column: 41)"}}},
      {"a mode whose one key holds a list",
       "{\"deep_completions_work_mode\":{\"Hybrid\":[1]}}",
       "Serialization(Error(\"invalid type: sequence, expected unit\", line: 0, column: 0))",
       "invalid type: sequence, expected unit at line 1 column 40",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"deep_completions_work_mode"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected unit\", line: 1, column: 40)"}}},
      {"a mode of an unknown name",
       "{\"deep_completions_work_mode\":{\"Other\":null}}",
       "Serialization(Error(\"unknown variant `Other`, expected one of `CloudOnly`, `LocalOnly`, `Hybrid`\", line: 0, "
       "column: 0))",
       "unknown variant `Other`, expected one of `CloudOnly`, `LocalOnly`, `Hybrid` at line 1 column 38",
       {{Level::Info,
         "unknown fix Error(\"unknown variant `Other`, expected one of `CloudOnly`, `LocalOnly`, `Hybrid`\", line: 1, "
         "column: 38)"}}},
      {"a mode as a list",
       "{\"deep_completions_work_mode\":[\"Hybrid\"]}",
       "Serialization(Error(\"invalid type: sequence, expected string or map\", line: 0, column: 0))",
       "expected value at line 1 column 31",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"deep_completions_work_mode"},
        {Level::Info, "unknown fix Error(\"expected value\", line: 1, column: 31)"}}},
      {"gusr whose one key holds a map at last",
       "{\"gusr\":{\"dgc\":\"a\",\"dgc\":{\"x\":1}}}",
       "Serialization(Error(\"invalid type: map, expected a string\", line: 0, column: 0))",
       "expected value at line 1 column 18",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"gusr"},
        {Level::Info, "unknown fix Error(\"expected value\", line: 1, column: 18)"}}},
      {"gusr whose one key is given twice",
       "{\"gusr\":{\"dgc\":{\"x\":1},\"dgc\":\"a\"},\"rlhf\":1}",
       "Serialization(Error(\"invalid type: integer `1`, expected a boolean\", line: 0, column: 0))",
       "invalid type: map, expected a string at line 1 column 15",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"gusr"},
        {Level::Info, "unknown fix Error(\"invalid type: map, expected a string\", line: 1, column: 15)"}}},
      {"gusr of an unknown name",
       "{\"gusr\":{\"nope\":\"a\"}}",
       "Serialization(Error(\"unknown variant `nope`, expected one of `dgc`, `dcgdc`, `egc`, `ulegc`\", line: 0, "
       "column: 0))",
       "unknown variant `nope`, expected one of `dgc`, `dcgdc`, `egc`, `ulegc` at line 1 column 15",
       {{Level::Info,
         "unknown fix Error(\"unknown variant `nope`, expected one of `dgc`, `dcgdc`, `egc`, `ulegc`\", line: 1, "
         "column: 15)"}}},
      {"gusr as a name",
       "{\"gusr\":\"dgc\"}",
       "Serialization(Error(\"invalid type: unit variant, expected newtype variant\", line: 0, column: 0))",
       "invalid type: unit variant, expected newtype variant at line 1 column 14",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"gusr"},
        {Level::Info,
         "unknown fix Error(\"invalid type: unit variant, expected newtype variant\", line: 1, column: 14)"}}},
      {"gusr of a number",
       "{\"gusr\":{\"dgc\":5}}",
       "Serialization(Error(\"invalid type: integer `5`, expected a string\", line: 0, column: 0))",
       "invalid type: integer `5`, expected a string at line 1 column 16",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"gusr"},
        {Level::Info, "unknown fix Error(\"invalid type: integer `5`, expected a string\", line: 1, column: 16)"}}},
      {"cloud_whitelist as a map",
       "{\"cloud_whitelist\":{\"a\":1}}",
       "Serialization(Error(\"invalid type: map, expected a sequence\", line: 0, column: 0))",
       "invalid type: map, expected a sequence at line 1 column 19",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"cloud_whitelist"},
        {Level::Info, "unknown fix Error(\"invalid type: map, expected a sequence\", line: 1, column: 19)"}}},
      {"cloud_whitelist as a text",
       "{\"cloud_whitelist\":\"a\"}",
       "Serialization(Error(\"invalid type: string \\\"a\\\", expected a sequence\", line: 0, column: 0))",
       "invalid type: string \"a\", expected a sequence at line 1 column 22",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"cloud_whitelist"},
        {Level::Info,
         "unknown fix Error(\"invalid type: string \\\"a\\\", expected a sequence\", line: 1, column: 22)"}}},
      {"semantic_status as a list",
       "{\"semantic_status\":[{\"a\":1}]}",
       "Serialization(Error(\"invalid type: sequence, expected a map\", line: 0, column: 0))",
       "invalid type: sequence, expected a map at line 1 column 19",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected a map\", line: 1, column: 19)"}}},
      {"semantic_status as a number",
       "{\"semantic_status\":-1.5e3}",
       "Serialization(Error(\"invalid type: floating point `-1500.0`, expected a map\", line: 0, column: 0))",
       "invalid type: floating point `-1500.0`, expected a map at line 1 column 25",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info,
         "unknown fix Error(\"invalid type: floating point `-1500.0`, expected a map\", line: 1, column: 25)"}}},
      {"rlhf as a list",
       "{\"rlhf\":[1,2]}",
       "Serialization(Error(\"invalid type: sequence, expected a boolean\", line: 0, column: 0))",
       "invalid type: sequence, expected a boolean at line 1 column 8",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"rlhf"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected a boolean\", line: 1, column: 8)"}}},
      {"num_of_suggestions as a map",
       "{\"num_of_suggestions\":{\"a\":1}}",
       "Serialization(Error(\"invalid type: map, expected u32\", line: 0, column: 0))",
       "invalid type: map, expected u32 at line 1 column 22",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"num_of_suggestions"},
        {Level::Info, "unknown fix Error(\"invalid type: map, expected u32\", line: 1, column: 22)"}}},
      {"creation_time as a list",
       "{\"creation_time\":[]}",
       "Serialization(Error(\"invalid type: sequence, expected a formatted date and time string or a unix timestamp\", "
       "line: 0, column: 0))",
       "invalid type: sequence, expected a formatted date and time string or a unix timestamp at line 1 column 17",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"creation_time"},
        {Level::Info,
         "unknown fix Error(\"invalid type: sequence, expected a formatted date and time string or a unix timestamp\", "
         "line: 1, column: 17)"}}},
      {"api_key as a list",
       "{\"api_key\":[\"secret\"]}",
       "Serialization(Error(\"invalid type: sequence, expected a string\", line: 0, column: 0))",
       "invalid type: sequence, expected a string at line 1 column 11",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"api_key"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected a string\", line: 1, column: 11)"}}},
      {"a mask as a list of lists",
       "{\"exclude_file_masks\":{\"masks\":[[[],[],[],[]]]}}",
       "Serialization(Error(\"invalid type: sequence, expected a string\", line: 0, column: 0))",
       "invalid type: sequence, expected a string at line 1 column 33",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"exclude_file_masks"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected a string\", line: 1, column: 33)"}}},
      {"a mask of a number in its text",
       "{\"exclude_file_masks\":{\"masks\":[{\"raw_input\":{\"a\":1}}]}}",
       "Serialization(Error(\"invalid type: map, expected a string\", line: 0, column: 0))",
       "invalid type: map, expected a string at line 1 column 45",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"exclude_file_masks"},
        {Level::Info, "unknown fix Error(\"invalid type: map, expected a string\", line: 1, column: 45)"}}},
      {"a status map given twice",
       "{\"semantic_status\":{\"a\":0},\"semantic_status\":{\"a\":\"Enabled\"}}",
       "ok",
       "expected value at line 1 column 25",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"semantic_status"},
        {Level::Info, "unknown fix Error(\"expected value\", line: 1, column: 25)"}}},
      {"onboarding of a list in a flag",
       "{\"onboarding\":{\"skipped_login\":[1],\"completed\":true}}",
       "Serialization(Error(\"invalid type: sequence, expected a boolean\", line: 0, column: 0))",
       "invalid type: sequence, expected a boolean at line 1 column 31",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \"onboarding"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected a boolean\", line: 1, column: 31)"}}},
      // Faulty texts, one member a line: the diagnosis mends what it can.
      {"a pretty file whose list is a number beside many texts",
       filled("{\n  " + created + ",\n  \"cloud_whitelist\": 0,\n  \"x\": [", "\"\"", "]\n}"),
       "Serialization(Error(\"invalid type: integer `0`, expected a sequence\", line: 0, column: 0))",
       "ok 1704164645000000000 <66780 bytes, fnv 34756804c7c3b0c3>",
       {{Level::Trace, "fixing invalid key-value"}, {Level::Trace, "invalid key is cloud_whitelist"}}},
      {"a wrong member beside deep lists",
       deep("{\n  " + created + ",\n  \"cloud_whitelist\": 0,\n  \"x\": ", 120, "\n}"),
       "Serialization(Error(\"invalid type: integer `0`, expected a sequence\", line: 0, column: 0))",
       "ok 1704164645000000000 <66781 bytes, fnv 03ea50c0a461f8f1>",
       {{Level::Trace, "fixing invalid key-value"}, {Level::Trace, "invalid key is cloud_whitelist"}}},
      {"a wrong member among many unknown keys",
       distinct("{\n" + created + ",\n\"rlhf\":1,", "\n\"unknown_%07zu\":0", "\n}"),
       "Serialization(Error(\"invalid type: integer `1`, expected a boolean\", line: 0, column: 0))",
       "ok 1704164645000000000 <63677 bytes, fnv 00e07ac11c5b37b0>",
       {{Level::Trace, "fixing invalid key-value"}, {Level::Trace, "invalid key is rlhf"}}},
      {"a wrong member among many keys given twice",
       distinct("{\n" + created + ",\n\"rlhf\":1,", "\n\"k%03zu\":{\"a\":1,\"a\":[2]}", "\n}"),
       "Serialization(Error(\"invalid type: integer `1`, expected a boolean\", line: 0, column: 0))",
       "ok 1704164645000000000 <48179 bytes, fnv 4ef98312dec3f0b7>",
       {{Level::Trace, "fixing invalid key-value"}, {Level::Trace, "invalid key is rlhf"}}},
      {"a mend keeps numbers, repeats and escapes",
       lines({created, "\"rlhf\":\"x\"",
              "\"n\":[1e2,-0,1.50,18446744073709551616,-5,0.1e-7,123456789012345678901234567890,-1e-400]",
              "\"o\":{\"a\":1,\"b\":2,\"a\":3}", "\"o\":{\"z\":{\"q\":1,\"q\":[]}}",
              "\"s\":\"\\u00e9\\n\\\"\\/\\u001f\"", "\"\\u0072\":1", "\"r\":2", "\"e\":{}", "\"l\":[]",
              "\"t\":[true,false,null,{}]"}),
       "Serialization(Error(\"invalid type: string \\\"x\\\", expected a boolean\", line: 0, column: 0))",
       "ok 1704164645000000000 <1479 bytes, fnv 5d60c73f9151d623>",
       {{Level::Trace, "fixing invalid key-value"}, {Level::Trace, "invalid key is rlhf"}}},
      {"a second fault deep in a member",
       lines({created, "\"rlhf\":1", "\"x\":{\"a\":[1,2]}", "\"exclude_file_masks\":{\"masks\":[{\"raw_input\":1}]}",
              "\"y\":[[0]]"}),
       "Serialization(Error(\"invalid type: integer `1`, expected a boolean\", line: 0, column: 0))",
       "invalid type: integer `1`, expected a string at line 17 column 22",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is rlhf"},
        {Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is raw_input"},
        {Level::Info, "unknown fix Error(\"invalid type: integer `1`, expected a string\", line: 17, column: 22)"}}},
      {"a member record missing a field after a mend",
       lines(
           {created, "\"rlhf\":1", "\"onboarding\":{\"completed\":true,\"extra\":[[1]]}", "\"z\":{\"a\":{\"b\":[]}}"}),
       "Serialization(Error(\"invalid type: integer `1`, expected a boolean\", line: 0, column: 0))",
       "missing field `skipped_login` at line 15 column 3",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is rlhf"},
        {Level::Info, "unknown fix Error(\"missing field `skipped_login`\", line: 15, column: 3)"}}},
      {"a wrong element deep in a list after a mend",
       lines({created, "\"rlhf\":1", "\"cloud_whitelist\":[\"a\",[\"b\"]]", "\"x\":{\"y\":{\"z\":[0]}}"}),
       "Serialization(Error(\"invalid type: integer `1`, expected a boolean\", line: 0, column: 0))",
       "invalid type: sequence, expected a string at line 12 column 4",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is rlhf"},
        {Level::Trace, "fixing invalid key-value"},
        {Level::Debug, "couldn't extract key for line 12"},
        {Level::Info, "unknown fix Error(\"invalid type: sequence, expected a string\", line: 12, column: 4)"}}},
      {"a text that reads as a trailing comma after a mend",
       lines({created, "\"num_of_suggestions\":\"x\"", "\"rlhf\":\"trailing comma\"", "\"x\":{\"a\":[1,{\"b\":2}]}",
              "\"y\":[[[0]]]"}),
       "Serialization(Error(\"invalid type: string \\\"x\\\", expected u32\", line: 0, column: 0))",
       "invalid type: string \"trailing comma\", expected a boolean at line 10 column 26",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is num_of_suggestions"},
        {Level::Trace, "fixing trailing comma error at line 10"},
        {Level::Trace, "fixing expected , error at line 10"},
        {Level::Trace, "fixing trailing comma error at line 10"},
        {Level::Trace, "fixing expected , error at line 10"}}},
      {"a text that reads as a missing comma after a mend",
       lines({created, "\"num_of_suggestions\":\"x\"", "\"x\":{\"a\":[1,{\"b\":2}]}", "\"rlhf\":\"expected `,`\""}),
       "Serialization(Error(\"invalid type: string \\\"x\\\", expected u32\", line: 0, column: 0))",
       "invalid type: string \"expected `,`\", expected a boolean at line 3 column 24",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is num_of_suggestions"},
        {Level::Trace, "fixing expected , error at line 3"},
        {Level::Trace, "fixing expected , error at line 3"},
        {Level::Trace, "fixing expected , error at line 3"},
        {Level::Trace, "fixing expected , error at line 3"}}},
      {"a missing comma after a mend, then a trailing one",
       lines({created, "\"num_of_suggestions\":\"x\"", "\"x\":{\"a\":[1,{\"b\":[]}]}", "\"rlhf\":\"expected `,`\"",
              "\"y\":[[\"trailing comma\"]]"}),
       "Serialization(Error(\"invalid type: string \\\"x\\\", expected u32\", line: 0, column: 0))",
       "invalid type: string \"expected `,`\", expected a boolean at line 16 column 24",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is num_of_suggestions"},
        {Level::Trace, "fixing expected , error at line 16"},
        {Level::Trace, "fixing trailing comma error at line 17"},
        {Level::Trace, "fixing expected , error at line 16"},
        {Level::Trace, "fixing trailing comma error at line 17"}}},
      {"a text that reads as a missing comma beside deep lists",
       deep("{\n  " + created + ",\n  \"num_of_suggestions\": \"x\",\n  \"rlhf\": \"expected `,`\",\n  \"x\": ", 60,
            "\n}"),
       "Serialization(Error(\"invalid type: string \\\"x\\\", expected u32\", line: 0, column: 0))",
       "invalid type: string \"expected `,`\", expected a boolean at line 32777 column 24",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is num_of_suggestions"},
        {Level::Trace, "fixing expected , error at line 32777"},
        {Level::Trace, "fixing trailing comma error at line 32778"},
        {Level::Trace, "fixing expected , error at line 32777"},
        {Level::Trace, "fixing trailing comma error at line 32778"}}},
      {"gusr as a name after a mend",
       lines({created, "\"rlhf\":1", "\"x\":[[1]]", "\"gusr\":\"dgc\"", "\"y\":{\"a\":1}"}),
       "Serialization(Error(\"invalid type: integer `1`, expected a boolean\", line: 0, column: 0))",
       "invalid type: unit variant, expected newtype variant at line 12 column 1",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is rlhf"},
        {Level::Trace, "fixing invalid key-value"},
        {Level::Debug, "couldn't extract key for line 12"},
        {Level::Info,
         "unknown fix Error(\"invalid type: unit variant, expected newtype variant\", line: 12, column: 1)"}}},
      {"gusr as a name, last",
       lines({created, "\"rlhf\":1", "\"x\":[[1]]", "\"gusr\":\"dgc\""}),
       "Serialization(Error(\"invalid type: integer `1`, expected a boolean\", line: 0, column: 0))",
       "ok 1704164645000000000 <1327 bytes, fnv 2a5c77ffae14fb34>",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is rlhf"},
        {Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is gusr"}}},
      {"a faulty creation time",
       "{\n  \"rlhf\": 1,\n  \"creation_time\": 5\n}",
       "Serialization(Error(\"invalid type: integer `1`, expected a boolean\", line: 0, column: 0))",
       "invalid type: integer `5`, expected a formatted date and time string or a unix timestamp at line 2 column 20",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is rlhf"},
        {Level::Trace, "fixing invalid key-value"}}},
      {"more faults than the budget beside deep lists",
       deep("{\n" + created +
                ",\n\"rlhf\":1,\n\"line_suggestions\":1,\n\"ignore_all_lsp\":1,\n\"local_indexing\":1,\n"
                "\"has_git_repos\":1,\n\"hybrid_rendering_mode\":1,\n\"x\":",
            40, "\n}"),
       "Serialization(Error(\"invalid type: integer `1`, expected a boolean\", line: 0, column: 0))",
       "invalid type: integer `1`, expected a boolean at line 32728 column 21",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is rlhf"},
        {Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is line_suggestions"},
        {Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is hybrid_rendering_mode"},
        {Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is has_git_repos"},
        {Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is local_indexing"}}},
      {"a trailing comma in a large pretty file",
       distinct("{\n  " + created + ",", "\n  \"unknown_%07zu\": 0", ",\n}"),
       "Serialization(Error(\"trailing comma\", line: 2731, column: 1))",
       "ok 1704164645000000000 <55877 bytes, fnv 98a9a0f2461919eb>",
       {{Level::Trace, "fixing trailing comma error at line 2731"}}},
      {"a key written with an escape",
       lines({created, "\"\\u0072lhf\":1", "\"x\":[[1]]"}),
       "Serialization(Error(\"invalid type: integer `1`, expected a boolean\", line: 0, column: 0))",
       "invalid type: integer `1`, expected a boolean at line 3 column 13",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is \\u0072lhf"},
        {Level::Info, "unknown fix Error(\"invalid type: integer `1`, expected a boolean\", line: 3, column: 13)"}}},
      {"a wrong member given twice",
       lines({created, "\"rlhf\":1", "\"a\":0", "\"rlhf\":2"}),
       "Serialization(Error(\"invalid type: integer `2`, expected a boolean\", line: 0, column: 0))",
       "ok 1704164645000000000 <1323 bytes, fnv 8249e720c7f5b8c6>",
       {{Level::Trace, "fixing invalid key-value"}, {Level::Trace, "invalid key is rlhf"}}},
      {"a wrong member alone but the time",
       "{\n  " + created + ",\n  \"rlhf\": 1\n}",
       "Serialization(Error(\"invalid type: integer `1`, expected a boolean\", line: 0, column: 0))",
       "ok 1704164645000000000 <1317 bytes, fnv 70a7bd5d48ec8553>",
       {{Level::Trace, "fixing invalid key-value"}, {Level::Trace, "invalid key is rlhf"}}},
      {"a wrong member in an array",
       "[\nnull,\n1\n]",
       "Serialization(Error(\"invalid type: integer `1`, expected a boolean\", line: 0, column: 0))",
       "invalid type: integer `1`, expected a boolean at line 3 column 1",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Debug, "couldn't extract key for line 3"},
        {Level::Info, "unknown fix Error(\"invalid type: integer `1`, expected a boolean\", line: 3, column: 1)"}}},
      {"a wrong last member",
       lines({created, "\"x\":{\"y\":[1,[2]]}", "\"rlhf\":1"}),
       "Serialization(Error(\"invalid type: integer `1`, expected a boolean\", line: 0, column: 0))",
       "ok 1704164645000000000 <1335 bytes, fnv 5821534a847fc58b>",
       {{Level::Trace, "fixing invalid key-value"}, {Level::Trace, "invalid key is rlhf"}}},
      {"a wrong member whose line holds the next",
       lines({created, "\"rlhf\":1,\"x\":[[2]]", "\"y\":[{}]"}),
       "Serialization(Error(\"invalid type: integer `1`, expected a boolean\", line: 0, column: 0))",
       "ok 1704164645000000000 <1336 bytes, fnv 4218f451044ad48a>",
       {{Level::Trace, "fixing invalid key-value"}, {Level::Trace, "invalid key is rlhf"}}},
      {"a member of no value",
       lines({created, "\"rlhf\":", "\"x\":[[2]]"}),
       "Serialization(Error(\"expected value\", line: 3, column: 8))",
       "expected value at line 3 column 8",
       {{Level::Trace, "fixing invalid key-value"},
        {Level::Trace, "invalid key is rlhf"},
        {Level::Warn, "error parsing json Err(Error(\"expected value\", line: 3, column: 8))"},
        {Level::Info, "unknown fix Error(\"expected value\", line: 3, column: 8)"}}},
      {"a wrong member named by an empty key",
       lines({created, "\"\":1", "\"x\":{\"\":[1]}", "\"rlhf\":1"}),
       "Serialization(Error(\"invalid type: integer `1`, expected a boolean\", line: 0, column: 0))",
       "ok 1704164645000000000 <1335 bytes, fnv c3e164928641e0f9>",
       {{Level::Trace, "fixing invalid key-value"}, {Level::Trace, "invalid key is rlhf"}}},

  };
}

TEST(HostileConfigTexts, ReadErrorsAndDiagnosisAreThoseOfTheWholeValue) {
  // install() hands back a capture that stays in place for the whole loop; its records are read
  // once per case.
  LogCapture& capture = LogCapture::install();
  // EXPECT rather than ASSERT lets the loop go on past a mismatched row, so one run reports every
  // failing case.
  for (const Case& c : cases()) {
    auto read = config_from_text(c.text);
    // The text road yields the record or a GlobalConfigError, whose debug form, summarized, is
    // compared.
    EXPECT_EQ(read ? "ok" : summary(read.error().debug()), c.read) << c.name;
    // Clearing here drops the records of the previous case and of this read, so the comparison
    // sees only this repair's.
    capture.clear();
    // 5 caps the mends. "a text that reads as a trailing comma after a mend" logs one key-value
    // mend and four comma mends, then returns the boolean error with no "unknown fix" record.
    // "more faults than the budget" holds six wrong flags, logs exactly five mends, not in text
    // order, and reports the remaining one.
    auto repaired = fix_faulty_config(c.text, 5);
    // On success the string is "ok", the repaired record's config_id and its compact JSON,
    // summarized. On failure it is the repair's error text, which carries a line and column even
    // for conversion errors. Its wording can differ from the read's, as in the semantic_status
    // rows that report "expected value".
    const std::string diagnosis = repaired
                                      ? "ok " + config_id(*repaired) + " " + summary(json::to_compact_text(*repaired))
                                      : summary(repaired.error().text());
    EXPECT_EQ(diagnosis, c.diagnosis) << c.name;
    std::vector<std::pair<Level, std::string>> logged;
    // Only records of the logger named global_config::fix_faulty_config are taken, in the order
    // logged.
    for (const auto& line : capture.lines_of("global_config::fix_faulty_config")) {
      // Messages go through summary like the expected ones, so a long text inside a record, as in
      // "the record as an array holding a list first", is matched by length and hash.
      logged.emplace_back(line.level, summary(line.message));
    }
    // Levels are compared along with messages, so a record logged at another level fails the case.
    EXPECT_EQ(logged, c.log) << c.name;
  }
}

}  // namespace
}  // namespace quorent::global_config
