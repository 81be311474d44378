#include "global_config/fix_faulty_config.h"

#include <cstdint>
#include <optional>
#include <string>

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

using Result = tl::expected<GlobalConfig, JsonReadError>;
// The text of the next pass, or what the repair returns.
using Step = tl::expected<std::string, Result>;

Result give_up(const JsonReadError& error) {
  log::info(kTarget, "unknown fix {}", error.debug());
  return tl::unexpected(error);
}

Step fix_trailing_comma(std::string_view text, std::uint64_t line) {
  log::trace(kTarget, "fixing trailing comma error at line {}", line);
  return mend_lines(text, [&](std::uint64_t number, std::string& mended) {
    if (line >= 2 && number == line - 1 && !mended.empty()) mended.erase(unicode_text::last_char_start(mended));
  });
}

Step fix_missing_comma(std::string_view text, std::uint64_t line) {
  log::trace(kTarget, "fixing expected , error at line {}", line);
  return mend_lines(text, [&](std::uint64_t number, std::string& mended) {
    if (line == 0 || (number != line - 1 && number != line)) return;
    if (mended.empty() || mended.back() != ',') mended += ',';
  });
}

Step fix_invalid_member(std::string_view text, const JsonReadError& error) {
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

  // Only an object is mended: an array is checked but never built.
  auto value = json::parse_json_part(text, [](std::string_view) { return true; }, 0);
  if (!value) {
    log::warn(kTarget, "error parsing json Err({})", value.error().debug());
    return tl::unexpected(give_up(error));
  }
  nlohmann::ordered_json& object = value->value;
  if (!object.is_object() || !object.contains(key)) return tl::unexpected(give_up(error));

  // The last member takes the removed member's place; the others keep theirs.
  // Members are moved, not copied, and appended without a search (their keys
  // are unique already): the value is dropped right after.
  nlohmann::ordered_json mended = nlohmann::ordered_json::object();
  using Members = nlohmann::ordered_json::object_t::Container;
  auto& members = static_cast<Members&>(object.get_ref<nlohmann::ordered_json::object_t&>());
  auto& kept = static_cast<Members&>(mended.get_ref<nlohmann::ordered_json::object_t&>());
  kept.reserve(members.size());
  for (std::size_t index = 0; index < members.size(); ++index) {
    const bool last = index + 1 == members.size();
    if (members[index].first == key) {
      if (!last) kept.emplace_back(members.back().first, std::move(members.back().second));
    } else if (!last || members.back().first == key) {
      kept.emplace_back(members[index].first, std::move(members[index].second));
    }
  }
  return json::to_pretty_json(mended);
}

}  // namespace

tl::expected<GlobalConfig, JsonReadError> fix_faulty_config(std::string_view text, int budget) {
  // Each pass hands its mended text to the next and drops its own: one text and
  // at most one value are alive at a time, whatever the budget.
  std::string current;
  for (;; --budget) {
    Result result = global_config_from_str(text);
    if (result || budget <= 0) return result;

    // A syntax error wins over what the record reader said about well-formed JSON.
    auto plain = json::check_json_text(text);
    const JsonReadError chosen = plain ? result.error() : plain.error();
    const std::string described = chosen.text();

    Step next;
    if (described.find("trailing comma") != std::string::npos) {
      next = fix_trailing_comma(text, chosen.line);
    } else if (described.find("expected `,`") != std::string::npos) {
      next = fix_missing_comma(text, chosen.line);
    } else if (described.find("expected value") != std::string::npos ||
               described.find("invalid type") != std::string::npos) {
      next = fix_invalid_member(text, chosen);
    } else {
      return give_up(chosen);
    }
    if (!next) return std::move(next.error());
    current = std::move(*next);
    text = current;
  }
}

}  // namespace quorent::global_config
