/*
 * Keeps one shared global configuration per process; the first GLOBAL_CONFIG call loads it, and it
 * is never freed, while loaded_global_config only peeks and gives null before that load.
 */
#include "global_config/state.h"

#include "load_once.h"

namespace quorent::global_config {
namespace {

LoadOnce<SharedGlobalConfig>& cell() {
  static auto* created = new LoadOnce<SharedGlobalConfig>([] { return load_global_config(); });
  return *created;
}

}  // namespace

SharedGlobalConfig GLOBAL_CONFIG() { return cell().get(); }

SharedGlobalConfig loaded_global_config() { return cell().peek().value_or(nullptr); }

std::shared_ptr<const GlobalConfig> global_config_snapshot() {
  SharedGlobalConfig shared = GLOBAL_CONFIG();
  return shared->read()->config;
}

ObservedConfig observe_global_config() {
  SharedGlobalConfig shared = GLOBAL_CONFIG();
  // The write lock is taken because reading here also marks the state observed; the load error is
  // copied only when a fault is recorded.
  auto guard = shared->write();
  guard->observed = true;
  ObservedConfig observed{guard->config, std::nullopt};
  if (guard->fault) observed.load_error = guard->load_error;
  return observed;
}

}  // namespace quorent::global_config
