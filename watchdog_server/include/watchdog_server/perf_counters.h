#pragma once

// Whether the system can name its processor-time counters. Processor and memory
// figures are only trusted when it can; otherwise supervision treats them as 0.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorent::watchdog_server {

// English counter name to counter index.
using CounterNames = std::map<std::string, std::uint32_t, std::less<>>;

// Reads a counter-name table: NUL-terminated 8-bit strings in pairs, index (decimal
// text) then name, ended by an empty string. Empty strings are dropped, a last index
// without a name is ignored, pairs whose index is not an unsigned 32-bit decimal
// number (optional "+") or whose text is not UTF-8 are skipped, and a later pair
// with the same name replaces the earlier index.
CounterNames parse_counter_names(std::string_view table);

// Where the table and the local names come from.
class CounterNameSource {
 public:
  virtual ~CounterNameSource() = default;
  // The raw table in the layout parse_counter_names reads; empty when unavailable.
  virtual std::string counter_name_table() const = 0;
  // The local name of a counter index; empty when it has none.
  virtual std::string local_name(std::uint32_t index) const = 0;
};

// The running system's source. On Linux it names the processor-time counters exactly
// when the kernel's processor accounting (/proc/stat) can be read.
const CounterNameSource& system_counter_names();

CounterNames read_counter_names(const CounterNameSource& source = system_counter_names());

// The local name of an English counter name; nothing when the table lacks it, empty
// when the source cannot translate it.
std::optional<std::string> lookup_perf_name(std::string_view english, const CounterNames& table,
                                            const CounterNameSource& source = system_counter_names());

// True when both "Processor" and "% Processor Time" have non-empty local names. Asks
// the source afresh on every call, so a change of the system is followed at once.
bool processor_counter_available(const CounterNameSource& source = system_counter_names());

}  // namespace quorent::watchdog_server
