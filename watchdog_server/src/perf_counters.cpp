/*
 * Reads the system's table of counter indexes and names, parses it into a map from English name to
 * index, and turns an index back into the name the system uses. On Linux the table is built in and
 * empty when the processor-time counters cannot be read. processor_counter_available chains these
 * steps: read the table, look up both processor names, and require each to resolve to a non-empty
 * local name.
 */
#include "watchdog_server/perf_counters.h"

#include <vector>

#include "platform/system_facts.h"
#include "json/utf8.h"
#include "text.h"

namespace quorent::watchdog_server {
namespace {

// The indexes the counters have on the systems that number them.
constexpr std::uint32_t kProcessorIndex = 238;
constexpr std::uint32_t kProcessorTimeIndex = 6;

// Empty table when the counters are unreadable, so parse_counter_names gives an empty map and both
// lookups fail.
class LinuxCounterNames final : public CounterNameSource {
 public:
  std::string counter_name_table() const override {
    if (!platform::processor_time_counters_readable()) return {};
    using namespace std::string_literals;
    // The layout parse_counter_names expects: index and name alternate, each ended by a NUL, with
    // one more NUL closing the table.
    return "238\0Processor\0"s "6\0% Processor Time\0"s "\0"s;
  }

  std::string local_name(std::uint32_t index) const override {
    if (index == kProcessorIndex) return "Processor";
    if (index == kProcessorTimeIndex) return "% Processor Time";
    return {};
  }
};

}  // namespace

// Splits on NUL and skips empty strings, so the closing NUL adds nothing; "238\0Processor\0" pairs
// into names["Processor"] = 238. A trailing unpaired string is dropped, and a repeated name keeps
// its last index.
CounterNames parse_counter_names(std::string_view table) {
  std::vector<std::string_view> strings;
  for (std::size_t pos = 0; pos < table.size();) {
    std::size_t end = table.find('\0', pos);
    if (end == std::string_view::npos) end = table.size();
    if (end > pos) strings.push_back(table.substr(pos, end - pos));
    pos = end + 1;
  }
  CounterNames names;
  for (std::size_t i = 0; i + 1 < strings.size(); i += 2) {
    std::string_view index_text = strings[i];
    std::string_view name = strings[i + 1];
    // A pair with invalid UTF-8 or a non-decimal index is skipped without shifting the pairing of
    // later pairs.
    if (!json::is_valid_utf8(index_text) || !json::is_valid_utf8(name)) continue;
    auto index = text::parse_u32_decimal(index_text);
    if (!index) continue;
    names.insert_or_assign(std::string(name), *index);
  }
  return names;
}

const CounterNameSource& system_counter_names() {
  // Allocated once and never deleted, so the reference stays valid for the life of the process.
  static const auto* source = new LinuxCounterNames;
  return *source;
}

CounterNames read_counter_names(const CounterNameSource& source) {
  return parse_counter_names(source.counter_name_table());
}

std::optional<std::string> lookup_perf_name(std::string_view english, const CounterNames& table,
                                            const CounterNameSource& source) {
  // The table maps English names to indexes; the source turns the index into its own name.
  auto found = table.find(english);
  if (found == table.end()) return std::nullopt;
  return source.local_name(found->second);
}

bool processor_counter_available(const CounterNameSource& source) {
  auto table = read_counter_names(source);
  auto processor = lookup_perf_name("Processor", table, source);
  auto processor_time = lookup_perf_name("% Processor Time", table, source);
  return processor && processor_time && !processor->empty() && !processor_time->empty();
}

}  // namespace quorent::watchdog_server
