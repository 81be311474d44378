// Feeds arbitrary names to the two readings of a monitoring file name (the scan's and
// the clean-up's): any name another process can create in the monitoring directory.
// An accepted name must give back the same identity from its key, and the key must
// itself be a name the scan accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "watchdog_server/util.h"

using namespace quorent::watchdog_server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  (void)is_product_monitoring_file_name(name);
  auto id = parse_monitoring_file_name(name);
  if (!id) return 0;
  if (id->pid == 0 && !name.starts_with("0") && !name.starts_with("+0")) __builtin_trap();
  auto again = parse_monitoring_file_name(id->key());
  if (!again || !(*again == *id)) __builtin_trap();
  if (debug_form(*id).empty()) __builtin_trap();
  return 0;
}
