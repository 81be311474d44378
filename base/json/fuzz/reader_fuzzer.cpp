// Feeds arbitrary bytes to the JSON reader, the skipping road, the writing of a
// text member by member, the text an unknown member is kept as, and the date-time
// reader, and checks that whatever reads is written back to a text that reads as
// the same value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/date_time.h"
#include "json/reader.h"
#include "json/unknown_members.h"
#include "json/writer.h"

using namespace quorent::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = parse_json_value(text);
  TextReader skipper(text);
  const bool skipped = skipper.skip_value() && skipper.finish();
  if (value) {
    if (!skipped) __builtin_trap();
    for (const auto& written : {to_compact_json(*value), to_pretty_json(*value)}) {
      auto back = parse_json_value(written);
      if (!back || *back != *value) __builtin_trap();
    }
  } else if (value.error().line == 0) {
    __builtin_trap();  // text-road errors always carry a position
  }

  // Written a member at a time as the parsed value is written, with the parse's
  // errors; and in lines, the pretty lines with each indentation cut to one space.
  JsonWriter pretty(JsonWriter::Style::Pretty);
  JsonWriter lines(JsonWriter::Style::Lines);
  const Result<void> streamed = write_parsed_text(text, pretty);
  if (streamed.has_value() != value.has_value() || (!streamed && streamed.error() != value.error())) __builtin_trap();
  if (streamed) {
    if (pretty.text() != to_pretty_json(*value) || !write_parsed_text(text, lines)) __builtin_trap();
    std::string cut;
    for (std::size_t at = 0; at < pretty.text().size();) {
      const std::size_t end = std::min(pretty.text().find('\n', at), pretty.text().size());
      const std::string_view line = std::string_view(pretty.text()).substr(at, end - at);
      const std::size_t content = std::min(line.find_first_not_of(' '), line.size());
      if (content > 0) cut += ' ';
      cut += line.substr(content);
      if (end < pretty.text().size()) cut += '\n';
      at = end + 1;
    }
    if (cut != lines.text()) __builtin_trap();
  }

  // Kept as an unknown member's text: read with the parse's errors, written as
  // the parsed value with its numbers as written, and kept again unchanged.
  UnknownMembers::Builder builder;
  TextReader member(text);
  auto added = builder.add(0, "k", member);
  const Result<void> kept = added ? member.finish() : added;
  if (kept.has_value() != value.has_value() || (!kept && kept.error() != value.error())) __builtin_trap();
  if (kept) {
    const UnknownMembers unknown = builder.take();
    JsonWriter writer;
    writer.begin_object();
    unknown.write(writer, 0);
    writer.end_object();
    // The value alone, without {"k": and }: its nesting is the parse's own.
    const std::string_view written = std::string_view(writer.text()).substr(5, writer.text().size() - 6);
    auto back = parse_json_value(written);
    if (!back || *back != *value) __builtin_trap();
    UnknownMembers::Builder again;
    TextReader rereader(written);
    if (!again.add(0, "k", rereader) || !rereader.finish() || again.take() != unknown) __builtin_trap();
  }

  if (auto instant = parse_date_time(text)) {
    auto back = parse_date_time(format_date_time(*instant));
    if (!back || *back != *instant) __builtin_trap();
  }
  return 0;
}
