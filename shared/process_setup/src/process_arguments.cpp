/*
 * Keeps one process-wide ProcessArguments as a shared pointer to const behind a mutex: setting
 * swaps a new one in, readers take their own reference, and event dispatch calls the registered
 * handler while still holding the lock.
 */
#include "process_setup/process_arguments.h"

#include "application/fatal_stop.h"
#include "application/sync.h"

namespace quorent::process_setup {
namespace {

using Slot = application::Mutex<std::shared_ptr<const ProcessArguments>>;

Slot& slot() {
  // Allocated once and never freed, so the slot stays usable even during static destruction.
  static auto* process_arguments = new Slot;
  return *process_arguments;
}

}  // namespace

void set_process_arguments(std::unique_ptr<ProcessArguments> arguments) {
  std::shared_ptr<const ProcessArguments> previous;
  {
    auto held = slot().lock();
    previous = std::exchange(*held, std::move(arguments));
  }
  // `previous` goes here, outside the lock, in case its destructor is slow.
}

std::shared_ptr<const ProcessArguments> process_arguments() { return *slot().lock(); }

void call_registered_handler(ProcessEvent event) {
  auto held = slot().lock();
  std::shared_ptr<const ProcessArguments> arguments = *held;
  // Dispatching before any arguments were set stops the process.
  if (!arguments) application::fatal_stop("called `Option::unwrap()` on a `None` value");
  if (ProcessEventHandler handler = arguments->registered_handler()) handler(event);
}

}  // namespace quorent::process_setup
