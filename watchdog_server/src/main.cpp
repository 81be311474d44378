#include <string>
#include <vector>

#include "application/thread.h"
#include "watchdog_server/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  quorent::application::run_main([&]() -> int { quorent::watchdog_server::watchdog_main(args); });
}
