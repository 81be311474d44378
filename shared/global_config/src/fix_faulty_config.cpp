#include "global_config/fix_faulty_config.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "unicode_text.h"

namespace quorent::global_config {
namespace {

constexpr std::string_view kTarget = "global_config::fix_faulty_config";

// Lines end at a line feed; a carriage return right before it goes with it; a
// final line feed starts no further line. `visit` sees each line with its number
// from 1 and returns false to stop. Lines are views into the text: a file of a
// million short lines costs no line objects.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  for (std::uint64_t number = 1; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      visit(number, text.substr(start));
      return;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!visit(number, line)) return;
    start = end + 1;
  }
}

// The text joined again after `mend` changed the lines it names: every line
// followed by one line feed.
template <class Mend>
std::string mend_lines(std::string_view text, Mend&& mend) {
  std::string mended;
  mended.reserve(text.size() + 2);
  std::string line;
  for_each_line(text, [&](std::uint64_t number, std::string_view view) {
    line.assign(view);
    mend(number, line);
    mended += line;
    mended += '\n';
    return true;
  });
  return mended;
}

std::optional<std::string_view> line_at(std::string_view text, std::uint64_t wanted) {
  std::optional<std::string_view> found;
  for_each_line(text, [&](std::uint64_t number, std::string_view line) {
    if (number == wanted) found = line;
    return number < wanted;
  });
  return found;
}

// A text the repair wrote is laid out as the pretty writer lays it out, but the
// indentation of its lines is held apart, one count a line, and in the text each
// indented line starts with one space for it: a value nested a hundred levels deep
// would otherwise cost two hundred bytes a line. The readers skip white space
// between tokens alike, and stop at the start of a line only past a line feed
// they took as part of a token, so a position in such a text tells the position
// in the indented one; and the rules mend lines at their ends, where the two agree.
// Empty for a text that stands as it is.
using Indents = std::vector<std::uint8_t>;
static_assert(2 * (json::TextReader::kDepthLimit - 1) <= 255, "an indentation fits its count");

// The indentation of each line of a text the writer laid out in lines: two spaces
// for each container open where the line starts, one fewer on a line that closes
// one. The writer's strings hold no line feed.
Indents indents_of(std::string_view lines) {
  Indents indents;
  indents.reserve(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) + 1);
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  bool line_start = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const char c = lines[i];
    if (line_start) {
      const char first = c == ' ' && i + 1 < lines.size() ? lines[i + 1] : c;
      const bool closes = first == '}' || first == ']';
      indents.push_back(static_cast<std::uint8_t>(2 * (closes ? depth - 1 : depth)));
      line_start = false;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '{':
      case '[': ++depth; break;
      case '}':
      case ']': --depth; break;
      case '\n': line_start = true; break;
      default: break;
    }
  }
  return indents;
}

// An error's position in the indented text: past the one space of an indented
// line, the rest of its indentation comes before.
JsonReadError indented(JsonReadError error, const Indents& indents) {
  if (error.line == 0 || error.line > indents.size() || error.column == 0) return error;
  const std::uint8_t indent = indents[error.line - 1];
  if (indent > 0) error.column += indent - 1;
  return error;
}

using Result = tl::expected<GlobalConfig, JsonReadError>;
// The text of the next pass, or what the repair returns.
using Step = tl::expected<std::string, Result>;

Result give_up(const JsonReadError& error) {
  log::info(kTarget, "unknown fix {}", error.debug());
  return tl::unexpected(error);
}

Step fix_trailing_comma(std::string_view text, std::uint64_t line, Indents& indents) {
  log::trace(kTarget, "fixing trailing comma error at line {}", line);
  return mend_lines(text, [&](std::uint64_t number, std::string& mended) {
    if (line < 2 || number != line - 1 || mended.empty()) return;
    // A line of indentation alone loses one space of it.
    if (number <= indents.size() && indents[number - 1] > 0 && mended == " ") {
      if (--indents[number - 1] == 0) mended.clear();
      return;
    }
    mended.erase(unicode_text::last_char_start(mended));
  });
}

Step fix_missing_comma(std::string_view text, std::uint64_t line) {
  log::trace(kTarget, "fixing expected , error at line {}", line);
  return mend_lines(text, [&](std::uint64_t number, std::string& mended) {
    if (line == 0 || (number != line - 1 && number != line)) return;
    if (mended.empty() || mended.back() != ',') mended += ',';
  });
}

// `parsed` is whether the text reads as a JSON value, and the error (placed) if not.
Step fix_invalid_member(std::string_view text, const JsonReadError& error, const tl::expected<void, JsonReadError>& parsed,
                        Indents& indents) {
  log::trace(kTarget, "fixing invalid key-value");
  const std::uint64_t line = error.line;
  auto no_key = [&] {
    log::debug(kTarget, "couldn't extract key for line {}", line);
    return tl::unexpected(give_up(error));
  };
  const std::optional<std::string_view> found = line == 0 ? std::nullopt : line_at(text, line);
  if (!found) return no_key();
  std::string_view before_colon = found->substr(0, found->find(':'));
  std::string_view trimmed = unicode_text::trim(before_colon);
  if (unicode_text::char_count(trimmed) < 2) return no_key();
  // Without the quotation marks around a JSON key.
  std::size_t first_length = 0;
  unicode_text::decode(trimmed, 0, first_length);
  const std::string key(trimmed.substr(first_length, unicode_text::last_char_start(trimmed) - first_length));

  if (key == "creation_time") return tl::unexpected(Result(tl::unexpected(error)));
  log::trace(kTarget, "invalid key is {}", key);

  if (!parsed) {
    log::warn(kTarget, "error parsing json Err({})", parsed.error().debug());
    return tl::unexpected(give_up(error));
  }
  // Only an object is mended. Its members are taken as its parse holds them, each
  // written from its text: the text costs its keys and a view of each value, and
  // no member is ever a JSON value.
  json::TextReader reader(text);
  if (reader.peek_past_whitespace() != '{') return tl::unexpected(give_up(error));
  auto members = json::parse_members(reader);
  if (!members) return tl::unexpected(give_up(error));
  const json::StringList& keys = members->keys;
  const std::size_t count = keys.size();
  bool held = false;
  for (std::size_t index = 0; index < count && !held; ++index) held = keys[index] == key;
  if (!held) return tl::unexpected(give_up(error));

  // The last member takes the removed member's place; the others keep theirs.
  json::JsonWriter writer(json::JsonWriter::Style::Lines);
  // A value a line takes about twice the bytes of a compact one (a line feed and
  // a space beside its comma): room for that at once, rather than a text grown by
  // doubling that holds two copies of itself at the last step. A text an earlier
  // pass wrote (it has its indentation apart) is laid out so already, and loses a
  // member.
  writer.reserve(indents.empty() ? text.size() / 2 * 5 : text.size());
  auto write_member = [&](std::size_t index) -> tl::expected<void, JsonReadError> {
    writer.key(keys[index]);
    return json::write_parsed_text(members->values[index], writer);
  };
  writer.begin_object();
  for (std::size_t index = 0; index < count; ++index) {
    const bool last = index + 1 == count;
    tl::expected<void, JsonReadError> written;
    if (keys[index] == key) {
      if (!last) written = write_member(count - 1);
    } else if (!last || keys[count - 1] == key) {
      written = write_member(index);
    }
    if (!written) return tl::unexpected(give_up(error));
  }
  writer.end_object();
  std::string mended = writer.take();
  // The next pass holds this text while it writes its own: without the room left
  // over, which would be more than the text itself.
  mended.shrink_to_fit();
  indents = indents_of(mended);
  return mended;
}

}  // namespace

tl::expected<GlobalConfig, JsonReadError> fix_faulty_config(std::string_view text, int budget) {
  // Each pass hands its mended text to the next and drops its own: one text and
  // the keys of one object are alive at a time, whatever the budget.
  std::string current;
  Indents indents;
  for (;; --budget) {
    Result result = global_config_from_str(text);
    if (!result) result = tl::unexpected(indented(std::move(result.error()), indents));
    if (result || budget <= 0) return result;

    // A syntax error wins over what the record reader said about well-formed JSON.
    auto plain = json::check_json_text(text);
    if (!plain) plain = tl::unexpected(indented(std::move(plain.error()), indents));
    const JsonReadError chosen = plain ? result.error() : plain.error();
    const std::string described = chosen.text();

    Step next;
    if (described.find("trailing comma") != std::string::npos) {
      next = fix_trailing_comma(text, chosen.line, indents);
    } else if (described.find("expected `,`") != std::string::npos) {
      next = fix_missing_comma(text, chosen.line);
    } else if (described.find("expected value") != std::string::npos ||
               described.find("invalid type") != std::string::npos) {
      next = fix_invalid_member(text, chosen, plain, indents);
    } else {
      return give_up(chosen);
    }
    if (!next) return std::move(next.error());
    current = std::move(*next);
    text = current;
  }
}

}  // namespace quorent::global_config
