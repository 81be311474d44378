#include "test_support/fresh_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quorent::test_support {
namespace {

// Set only in a copy: the descriptor its failures go to.
constexpr const char* kReportVariable = "QUORENT_FRESH_PROCESS_REPORT";

// A copy's output shown with a failure: its end, where a crash's report is.
constexpr std::size_t kShownOutputBytes = 64 * 1024;

// One report from the copy: a line "<kind> <line> <file's length> <message's length>",
// then the file's name and the message. Lengths rather than separators, so that a
// message of several lines or of any bytes comes whole.
enum Kind : char { kNonFatal = 'n', kFatal = 'f', kSkip = 's', kReturned = 'r' };

std::string record(Kind kind, int line, std::string_view file, std::string_view message) {
  std::string text = std::string(1, kind) + ' ' + std::to_string(line) + ' ' + std::to_string(file.size()) + ' ' +
                     std::to_string(message.size()) + '\n';
  text.append(file);
  text.append(message);
  return text;
}

// ---- In the copy -----------------------------------------------------------------

int report_descriptor = -1;
std::mutex report_turn;

// Each report in one piece, whatever thread sends it, before anything can end the copy.
void send(const std::string& text) {
  std::lock_guard turn(report_turn);
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::write(report_descriptor, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

class Forwarder : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    Kind kind = kNonFatal;
    if (result.type() == ::testing::TestPartResult::kSuccess) return;
    if (result.type() == ::testing::TestPartResult::kFatalFailure) kind = kFatal;
    if (result.type() == ::testing::TestPartResult::kSkip) kind = kSkip;
    send(record(kind, result.line_number(), result.file_name() != nullptr ? result.file_name() : "",
                result.message()));
  }
};

// Before main: every failure of the copy's run, the fixture's included, goes to the
// test as it happens, and the copy prints nothing of its own run (the test reports it).
const bool kIsCopy = [] {
  const char* descriptor = std::getenv(kReportVariable);
  if (descriptor == nullptr) return false;
  report_descriptor = std::atoi(descriptor);
  ::unsetenv(kReportVariable);
  // Programs the test starts keep nothing of it.
  ::fcntl(report_descriptor, F_SETFD, FD_CLOEXEC);
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  delete listeners.Release(listeners.default_result_printer());
  listeners.Append(new Forwarder);
  return true;
}();

[[noreturn]] void run_here(const std::function<void()>& body) {
  std::string thrown;
  try {
    body();
  } catch (const std::exception& e) {
    thrown = std::string("C++ exception with description \"") + e.what() + "\"";
  } catch (...) {
    thrown = "Unknown C++ exception";
  }
  if (!thrown.empty()) {
    ::testing::internal::AssertHelper(::testing::TestPartResult::kFatalFailure, nullptr, -1,
                                      (thrown + " left the body run in a new copy of the test program.").c_str()) =
        ::testing::Message();
  }
  std::fflush(nullptr);
  send(record(kReturned, 0, "", ""));
  ::_exit(0);
}

// ---- In the test -----------------------------------------------------------------

// This process's environment without what tells Google Test how to run: the copy runs
// one test once and writes no result, shard or exit file of the run's.
std::vector<std::string> copy_environment(int report) {
  std::vector<std::string> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("GTEST_") || text.starts_with("TEST_PREMATURE_EXIT_FILE=") ||
        text.starts_with("XML_OUTPUT_FILE=") || text.starts_with("TESTBRIDGE_") ||
        text.starts_with(std::string(kReportVariable) + "=")) {
      continue;
    }
    kept.emplace_back(text);
  }
  kept.push_back(std::string(kReportVariable) + "=" + std::to_string(report));
  return kept;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (auto& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

std::string how_it_ended(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + (name != nullptr ? name : "?") + ")";
  }
  return "status " + std::to_string(status);
}

// The end of what the copy wrote on its standard output and error.
std::string tail_of(int file) {
  struct stat about {};
  if (::fstat(file, &about) != 0 || about.st_size <= 0) return {};
  const auto size = static_cast<std::size_t>(about.st_size);
  const std::size_t from = size > kShownOutputBytes ? size - kShownOutputBytes : 0;
  std::string text(size - from, '\0');
  const ssize_t n = ::pread(file, text.data(), text.size(), static_cast<off_t>(from));
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (from > 0) text = "[" + std::to_string(from) + " bytes before left out]\n" + text;
  return text;
}

// Reads what the copy sent and reports each whole record at once.
class Reports {
 public:
  // False at the end of the stream.
  bool read_from(int pipe) {
    for (;;) {
      char buffer[65536];
      const ssize_t n = ::read(pipe, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN;
      if (n == 0) return false;
      pending_.append(buffer, static_cast<std::size_t>(n));
      report_whole_records();
    }
  }

  void finish() {
    if (pending_.empty()) return;
    ADD_FAILURE() << "The new copy of the test program ended in the middle of a report:\n" << pending_;
    failed_ = true;
  }

  bool returned() const { return returned_; }
  bool failed() const { return failed_; }

 private:
  void report_whole_records() {
    for (;;) {
      const std::size_t end_of_header = pending_.find('\n');
      if (end_of_header == std::string::npos) return;
      char kind = 0;
      int line = 0;
      std::size_t file_size = 0;
      std::size_t message_size = 0;
      if (std::sscanf(pending_.c_str(), "%c %d %zu %zu", &kind, &line, &file_size, &message_size) != 4) return;
      const std::size_t size = end_of_header + 1 + file_size + message_size;
      if (pending_.size() < size) return;
      const std::string file = pending_.substr(end_of_header + 1, file_size);
      const std::string message = pending_.substr(end_of_header + 1 + file_size, message_size);
      pending_.erase(0, size);
      report(kind, file, line, message);
    }
  }

  void report(char kind, const std::string& file, int line, const std::string& message) {
    if (kind == kReturned) {
      returned_ = true;
      return;
    }
    const auto type = kind == kSkip    ? ::testing::TestPartResult::kSkip
                      : kind == kFatal ? ::testing::TestPartResult::kFatalFailure
                                       : ::testing::TestPartResult::kNonFatalFailure;
    if (type != ::testing::TestPartResult::kSkip) failed_ = true;
    ::testing::internal::AssertHelper(type, file.empty() ? nullptr : file.c_str(), line, message.c_str()) =
        ::testing::Message();
  }

  std::string pending_;
  bool returned_ = false;
  bool failed_ = false;
};

// Owns the descriptors and the copy: whatever ends the reporting (a failure that
// throws under --gtest_throw_on_failure included), the copy is killed and reaped.
struct Started {
  int reports = -1;
  int output = -1;
  pid_t pid = -1;
  bool reaped = false;
  ~Started() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (reports >= 0) ::close(reports);
    if (output >= 0) ::close(output);
  }
};

void run_in_copy(const std::string& test_name) {
  Started copy;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "could not make a pipe for a new copy of the test program: " << std::strerror(errno);
    return;
  }
  copy.reports = ends[0];
  // Above the standard streams, which the copy's own output replaces.
  const int report = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 3);
  ::close(ends[1]);
  copy.output = ::memfd_create("fresh copy output", MFD_CLOEXEC);
  if (report < 0 || copy.output < 0) {
    if (report >= 0) ::close(report);
    ADD_FAILURE() << "could not make the outputs of a new copy of the test program: " << std::strerror(errno);
    return;
  }

  std::error_code unknown;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", unknown);
  if (unknown) program = "/proc/self/exe";
  std::vector<std::string> arguments = {program.string(), "--gtest_filter=" + test_name,
                                        "--gtest_also_run_disabled_tests"};
  std::vector<std::string> environment = copy_environment(report);
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);
  const char* start_folder = ::testing::UnitTest::GetInstance()->original_working_dir();
  const pid_t parent = ::getpid();

  std::fflush(nullptr);
  copy.pid = ::fork();
  if (copy.pid == 0) {
    // Only calls that are safe after a fork from a process with threads, up to exec.
    // The copy goes with this process, even when it is killed at a run's time limit.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(copy.output, STDOUT_FILENO);
    ::dup2(copy.output, STDERR_FILENO);
    ::fcntl(report, F_SETFD, 0);
    if (::chdir(start_folder) == 0) ::execve("/proc/self/exe", argv.data(), envp.data());
    constexpr char kFailed[] = "could not start a new copy of the test program\n";
    (void)!::write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
    ::_exit(127);
  }
  ::close(report);
  if (copy.pid < 0) {
    ADD_FAILURE() << "could not start a new copy of the test program: " << std::strerror(errno);
    return;
  }

  // Each failure is reported as it comes, so that a run stopped at its time limit
  // still shows those before; the end of the copy, not of the pipe, ends the wait (a
  // child the copy forked may hold the pipe open).
  ::fcntl(copy.reports, F_SETFL, O_NONBLOCK);
  Reports reports;
  bool open = true;
  int status = 0;
  for (;;) {
    if (open) {
      pollfd ready{copy.reports, POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0) open = reports.read_from(copy.reports);
    }
    const pid_t ended = ::waitpid(copy.pid, &status, open ? WNOHANG : 0);
    if (ended == copy.pid) break;
    if (ended < 0 && errno != EINTR) {
      ADD_FAILURE() << "lost the new copy of the test program: " << std::strerror(errno);
      return;
    }
  }
  copy.reaped = true;
  if (open) reports.read_from(copy.reports);
  reports.finish();

  const bool clean_end = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!reports.returned() || !clean_end) {
    const std::string output = tail_of(copy.output);
    ADD_FAILURE() << "The new copy of the test program ended with " << how_it_ended(status)
                  << (reports.returned() ? " after" : " before") << " the body returned; "
                  << (output.empty() ? "it wrote nothing." : "its output:\n" + output);
  } else if (reports.failed()) {
    const std::string output = tail_of(copy.output);
    if (!output.empty()) std::printf("The new copy of the test program wrote:\n%s\n", output.c_str());
    std::fflush(stdout);
  }
}

}  // namespace

void in_fresh_process(const std::function<void()>& body) {
  if (kIsCopy) run_here(body);
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) {
    ADD_FAILURE() << "in_fresh_process runs a test's body: call it inside a test";
    return;
  }
  run_in_copy(std::string(test->test_suite_name()) + "." + test->name());
}

}  // namespace quorent::test_support
