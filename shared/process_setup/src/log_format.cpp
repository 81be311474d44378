#include "log_format.h"

#include <fmt/format.h>

#include "json/utf8.h"

namespace quorent::process_setup {
namespace {

// The program's own targets, which take the configured level. The product's other
// programs add module targets of theirs here; none of those modules exists in this
// program.
constexpr std::string_view kOwnTargets[] = {"watchdog_server", "analytics", "quorent_http_api"};

}  // namespace

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = json::utf8_sequence_length(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string format_log_line_at(const log::Record& record, std::string_view executable_name, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char time_text[32];
  const std::size_t length = std::strftime(time_text, sizeof time_text, "%Y-%m-%d:%H:%M:%S", &local);
  return fmt::format("[{} {} {}] {}", std::string_view(time_text, length), executable_name,
                     log::level_name(record.level), record.message);
}

std::string rotating_file_entry(const log::Record& record, std::string_view line) {
  std::string_view module = record.module_path.empty() ? "<unnamed>" : record.module_path;
  return fmt::format("{} [{}] {}\n", log::level_name(record.level), module, line);
}

LevelTable LevelTable::for_level(std::optional<log::LevelFilter> level) {
  LevelTable table;
  for (std::string_view target : kOwnTargets) {
    table.entries_.emplace_back(std::string(target), level.value_or(log::LevelFilter::Info));
  }
  table.entries_.emplace_back(std::string(kHttpClientTarget), log::LevelFilter::Error);
  return table;
}

log::LevelFilter LevelTable::filter_for(std::string_view target) const {
  for (;;) {
    for (const auto& [name, filter] : entries_) {
      if (name == target) return filter;
    }
    const std::size_t cut = target.rfind("::");
    if (cut == std::string_view::npos) return log::LevelFilter::Info;
    target = target.substr(0, cut);
  }
}

log::LevelFilter LevelTable::most_verbose() const {
  log::LevelFilter most = log::LevelFilter::Info;
  for (const auto& entry : entries_) most = std::max(most, entry.second);
  return most;
}

std::filesystem::path LogFileNames::current() const { return directory / (base + "_rCURRENT." + suffix); }

std::filesystem::path LogFileNames::numbered(unsigned number) const {
  return directory / fmt::format("{}_r{:05}.{}", base, number, suffix);
}

LogFileNames log_file_names(const std::filesystem::path& given) {
  // Components are taken the way a path is read, not the way its text is cut: a
  // trailing "/" or "/." adds no empty or "." component, so "/var/log/wd/" names
  // "wd" in "/var/log"; ".." is a component without a file name.
  std::string text = given.native();
  auto drop_trailing = [&text] {
    for (;;) {
      if (text.size() > 1 && text.back() == '/') {
        text.pop_back();
      } else if (text == "." || (text.size() > 2 && text.ends_with("/."))) {
        text.resize(text.size() - 1);
        if (text.empty()) return;
      } else {
        return;
      }
    }
  };
  drop_trailing();
  std::string last;
  const std::size_t slash = text.rfind('/');
  if (text != "/") {
    last = slash == std::string::npos ? text : text.substr(slash + 1);
    text = slash == std::string::npos ? std::string() : text.substr(0, slash);
    // Appended rather than assigned: g++ 12 at -O3 takes the assignment for an
    // overlapping copy and stops a Release build with -Werror=restrict.
    if (text.empty() && slash == 0) text.push_back('/');
    drop_trailing();
  }

  LogFileNames names;
  names.directory = text.empty() ? std::filesystem::path(".") : std::filesystem::path(text);
  std::optional<std::string> stem;
  std::optional<std::string> extension;
  if (!last.empty() && last != "..") {
    const std::size_t dot = last.rfind('.');
    // A name whose only dot comes first (".hidden") is all stem.
    if (dot == std::string::npos || dot == 0) {
      stem = last;
    } else {
      stem = last.substr(0, dot);
      extension = last.substr(dot + 1);
    }
  }
  names.base = stem && json::is_valid_utf8(*stem) ? *stem : "log";
  names.suffix = extension && json::is_valid_utf8(*extension) ? *extension : "log";
  return names;
}

}  // namespace quorent::process_setup
