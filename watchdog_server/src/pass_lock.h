#pragma once

// How a pass under the single-instance lock makes sure of the lock on the folder it
// listed.

#include <system_error>

#include "locking/file_lock.h"
#include "platform/dir_entries.h"

namespace quorent::watchdog_server {

// The path may lead to another folder by the listing than by the renewal before it
// (moved away and back, or swapped for a link, meanwhile), and that one may be
// another watchdog's: a pass acts on a listing only once the lock is on the lock
// file of the very directory listed, reached through its descriptor wherever it is
// now, never through the path. Leaves the process as refused (exit 0) when another
// watchdog holds that file; otherwise the cause, and the pass acts on nothing it
// listed. The `MonitorState::lock_in` of a watchdog under its lock.
std::error_code place_lock_in_or_leave(locking::HeldLock& lock, const platform::OpenDirectory& listed);

}  // namespace quorent::watchdog_server
