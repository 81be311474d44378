#include "global_config/fix_faulty_config.h"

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
// final line feed starts no further line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

using Result = tl::expected<GlobalConfig, JsonReadError>;

Result give_up(const JsonReadError& error) {
  log::info(kTarget, "unknown fix {}", error.debug());
  return tl::unexpected(error);
}

Result fix_trailing_comma(std::string_view text, std::uint64_t line, int budget) {
  log::trace(kTarget, "fixing trailing comma error at line {}", line);
  std::vector<std::string> lines = split_lines(text);
  if (line >= 2 && line - 1 <= lines.size()) {
    std::string& previous = lines[line - 2];
    if (!previous.empty()) previous.erase(unicode_text::last_char_start(previous));
  }
  return fix_faulty_config(join_lines(lines), budget - 1);
}

Result fix_missing_comma(std::string_view text, std::uint64_t line, int budget) {
  log::trace(kTarget, "fixing expected , error at line {}", line);
  std::vector<std::string> lines = split_lines(text);
  for (std::uint64_t number : {line - 1, line}) {
    if (number == 0 || number > lines.size() || line == 0) continue;
    std::string& mended = lines[number - 1];
    if (mended.empty() || mended.back() != ',') mended += ',';
  }
  return fix_faulty_config(join_lines(lines), budget - 1);
}

Result fix_invalid_member(std::string_view text, const JsonReadError& error, int budget) {
  log::trace(kTarget, "fixing invalid key-value");
  const std::uint64_t line = error.line;
  std::vector<std::string> lines = split_lines(text);
  auto no_key = [&] {
    log::debug(kTarget, "couldn't extract key for line {}", line);
    return give_up(error);
  };
  if (line == 0 || line > lines.size()) return no_key();
  std::string_view before_colon = lines[line - 1];
  before_colon = before_colon.substr(0, before_colon.find(':'));
  std::string_view trimmed = unicode_text::trim(before_colon);
  if (unicode_text::char_count(trimmed) < 2) return no_key();
  // Without the quotation marks around a JSON key.
  std::size_t first_length = 0;
  unicode_text::decode(trimmed, 0, first_length);
  const std::string key(trimmed.substr(first_length, unicode_text::last_char_start(trimmed) - first_length));

  if (key == "creation_time") return tl::unexpected(error);
  log::trace(kTarget, "invalid key is {}", key);

  auto value = json::parse_json_value(text);
  if (!value) {
    log::warn(kTarget, "error parsing json Err({})", value.error().debug());
    return give_up(error);
  }
  if (!value->is_object() || !value->contains(key)) return give_up(error);

  // The last member takes the removed member's place; the others keep theirs.
  nlohmann::ordered_json mended = nlohmann::ordered_json::object();
  const std::size_t count = value->size();
  std::size_t index = 0;
  auto last = std::prev(value->end());
  for (auto it = value->begin(); it != value->end(); ++it, ++index) {
    if (it.key() == key) {
      if (index + 1 != count) mended[last.key()] = last.value();
    } else if (index + 1 != count || last.key() == key) {
      mended[it.key()] = it.value();
    }
  }
  return fix_faulty_config(json::to_pretty_json(mended), budget - 1);
}

}  // namespace

tl::expected<GlobalConfig, JsonReadError> fix_faulty_config(std::string_view text, int budget) {
  Result result = global_config_from_str(text);
  if (result || budget <= 0) return result;

  // A syntax error wins over what the record reader said about well-formed JSON.
  auto plain = json::parse_json_value(text);
  const JsonReadError chosen = plain ? result.error() : plain.error();
  const std::string described = chosen.text();

  if (described.find("trailing comma") != std::string::npos) {
    return fix_trailing_comma(text, chosen.line, budget);
  }
  if (described.find("expected `,`") != std::string::npos) {
    return fix_missing_comma(text, chosen.line, budget);
  }
  if (described.find("expected value") != std::string::npos || described.find("invalid type") != std::string::npos) {
    return fix_invalid_member(text, chosen, budget);
  }
  return give_up(chosen);
}

}  // namespace quorent::global_config
