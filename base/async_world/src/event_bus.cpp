/*
 * Keeps the process-wide map from topic name to its type-erased channel and message type. Each
 * name gets one channel for the life of the process, and a request for that name with another type
 * is refused.
 */
#include "async_world/event_bus.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "application/sync.h"

namespace quorent::async_world::detail {
namespace {

struct TopicEntry {
  std::shared_ptr<void> channel;
  std::type_index type;
};

using TopicRegistry = application::Mutex<std::map<std::string, TopicEntry, std::less<>>>;

// Allocated once and never deleted, so the registry is never destroyed during static teardown.
TopicRegistry& topic_registry() {
  static auto* registry = new TopicRegistry;
  return *registry;
}

}  // namespace

std::string printable_type_name(std::type_index type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer that must be freed. On any failure the mangled name
  // is returned unchanged.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return type.name();
  std::string name(demangled);
  std::free(demangled);
  return name;
}

tl::expected<std::shared_ptr<void>, EventBusError> find_or_register_topic(
    std::string name, std::type_index type, const std::function<std::shared_ptr<void>()>& create) {
  auto registry = topic_registry().lock();
  auto found = registry->find(name);
  if (found == registry->end()) {
    std::shared_ptr<void> channel = create();
    registry->emplace(std::move(name), TopicEntry{channel, type});
    return channel;
  }
  // name is still readable for the error text because it is moved only on the insert path.
  if (found->second.type == type) return found->second.channel;
  return tl::unexpected(EventBusError{
      EventBusErrorKind::TopicTypeMismatch,
      fmt::format("Requested topic {} with type {} but topic is already registered with type {}", name,
                  printable_type_name(type), printable_type_name(found->second.type))});
}

}  // namespace quorent::async_world::detail
