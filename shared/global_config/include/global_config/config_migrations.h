#pragma once

// The installation time kept beside the configuration (the stored object
// "install_time", which outlives a lost configuration file) and the migrations
// of a record read from its file.

#include <optional>
#include <string>

#include "global_config/global_config.h"

namespace quorent::global_config {

inline constexpr std::string_view kInstallTimeObject = "install_time";

struct InstallTime {
  DateTime installation_time;
  // "InstallTime { installation_time: <date-time> }".
  std::string debug() const;
};

// The stored time; nothing when it is missing or unreadable (the store warns).
std::optional<InstallTime> read_install_time();
// Stores the time; a failure is logged once and dropped.
void write_install_time(const DateTime& time);

// For a new record: takes the stored time when there is one, else stores the
// record's own time.
void recover_install_time(GlobalConfig& config, bool file_was_missing);

// Fills in or corrects the migrated keys; true when a value really changed.
bool migrate_config(GlobalConfig& config);

// For a record read from its file: compares its time with the stored one and
// reports the outcome; stores the time when none is stored.
void reconcile_install_time(const GlobalConfig& config);

}  // namespace quorent::global_config
