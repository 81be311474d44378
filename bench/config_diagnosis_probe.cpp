// Processor time of the two roads a configuration text takes in the watchdog, on a
// text given in a file: the record's read (the start's and every re-read's) and the
// diagnosis of a text that is no record (at start only, with the load's budget).
//
//   config_diagnosis_probe FILE [ROUNDS]
//
// Prints one line: the file's bytes, each road's outcome and processor seconds (the
// least of ROUNDS rounds, default 1: other work on the machine only adds), and the
// process's peak RSS. Small enough to run
// under valgrind --tool=callgrind or perf record for where the time goes.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "global_config/config_file.h"
#include "global_config/fix_faulty_config.h"

namespace {

using namespace quorent;

double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// As the load's.
constexpr int kRepairBudget = 5;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int rounds = argc == 3 ? std::max(1, std::atoi(argv[2])) : 1;

  std::string read_outcome;
  double read_seconds = 0;
  std::string diagnosis_outcome;
  double diagnosis_seconds = 0;
  for (int i = 0; i < rounds; ++i) {
    double start = cpu_seconds();
    auto config = global_config::config_from_text(text);
    const double read = cpu_seconds() - start;
    read_outcome = config ? "a record" : config.error().debug();
    start = cpu_seconds();
    auto repaired = global_config::fix_faulty_config(text, kRepairBudget);
    const double diagnosis = cpu_seconds() - start;
    diagnosis_outcome = repaired ? "mended" : repaired.error().text();
    read_seconds = i == 0 ? read : std::min(read_seconds, read);
    diagnosis_seconds = i == 0 ? diagnosis : std::min(diagnosis_seconds, diagnosis);
  }

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%zu bytes: read %.3f s (%s); diagnosis %.3f s (%s); peak RSS %.1f MB\n", text.size(), read_seconds,
              read_outcome.c_str(), diagnosis_seconds, diagnosis_outcome.c_str(),
              static_cast<double>(usage.ru_maxrss) * 1024 / 1e6);
  return 0;
}
