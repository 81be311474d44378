// A stand-in for a process that reports events: for each line read from standard
// input it builds the system-information properties of one event, from this machine
// and this process as they are at that moment, and writes them as one JSON line.
// The experiment is the built-in one, so that no stored file is read.

#include <iostream>
#include <memory>
#include <string>

#include "analytics/basic_analytics_observer.h"
#include "analytics/cpu_info.h"
#include "defaults/experiment.h"
#include "system_util/system_facts.h"

int main() {
  using namespace quorent;
  const auto experiment =
      std::make_shared<const analytics::ExperimentSnapshot>(analytics::snapshot_of(defaults::fallback_experiment_config()));
  const analytics::SystemInfoSources sources{
      &system_util::machine_facts(),
      []() -> const analytics::CpuInfo& { return analytics::CPU_INFO(); },
      [experiment] { return experiment; },
      [] { return std::chrono::nanoseconds::zero(); },
  };
  for (std::string line; std::getline(std::cin, line);) {
    analytics::JsonMap properties = analytics::JsonMap::object();
    analytics::build_system_info(properties, sources);
    std::cout << properties.dump() << std::endl;
  }
  return 0;
}
