#include "process_setup/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "application/fatal_stop.h"
#include "json/utf8.h"
#include "log_format.h"
#include "platform/file_ops.h"
#include "platform/unwaiting_output.h"
#include "rotating_file.h"

namespace quorent::process_setup {
namespace {

// Set once by setup_logging before the dispatcher is installed, read-only after.
std::string& executable_name() {
  static auto* name = new std::string;
  return *name;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

class Output {
 public:
  virtual ~Output() = default;
  virtual void write(const log::Record& record, const std::string& line) = 0;
};

class RotatingFileOutput : public Output {
 public:
  explicit RotatingFileOutput(std::unique_ptr<RotatingFileWriter> writer) : writer_(std::move(writer)) {}
  void write(const log::Record& record, const std::string& line) override {
    writer_->write(rotating_file_entry(record, line));
  }

 private:
  std::unique_ptr<RotatingFileWriter> writer_;
};

// Where the rotating writer cannot be built: the given path itself, no rotation.
class PlainFileOutput : public Output {
 public:
  explicit PlainFileOutput(int fd) : fd_(fd) {}
  void write(const log::Record&, const std::string& line) override { write_all(fd_, line + "\n"); }

 private:
  int fd_;
};

class BufferOutput : public Output {
 public:
  explicit BufferOutput(std::shared_ptr<log_buffer::LogBuffer> buffer) : logger_(std::move(buffer)) {}
  void write(const log::Record& record, const std::string& line) override {
    logger_.log(log::Record{record.level, record.target, record.module_path, line});
  }

 private:
  log_buffer::BufferLogger logger_;
};

// A reader of standard error that stops reading (a parent that hangs, a terminal whose
// output is held) must not hold up the threads that log, supervision among them: a
// line that finds no room is dropped, and the next one that gets through says how
// many were. The stream counts them, and with them the other texts written to it that
// did not reach the reader (a fatal stop's report, the log file's own reports), and
// those its thread took and could not pass on.
class StderrOutput : public Output {
 public:
  void write(const log::Record&, const std::string& line) override {
    if (const std::uint64_t dropped = output_.take_lost(); dropped > 0) {
      if (!output_.write(fmt::format("({} log lines not written to standard error: it was not read)\n", dropped))) {
        // The notice refused counts as one: the line, not tried after it.
        output_.count_lost(dropped);
        return;
      }
    }
    (void)output_.write(line + "\n");
  }

 private:
  const platform::UnwaitingOutput output_{STDERR_FILENO};
};

class Dispatcher : public log::Logger {
 public:
  Dispatcher(LevelTable table, std::vector<std::unique_ptr<Output>> outputs)
      : table_(std::move(table)), outputs_(std::move(outputs)) {}
  bool enabled(log::Level level, std::string_view target) const override {
    return log::passes(level, table_.filter_for(target));
  }
  void log(const log::Record& record) override {
    const std::string line = format_log_line(record);
    for (const auto& output : outputs_) output->write(record, line);
  }

 private:
  const LevelTable table_;
  const std::vector<std::unique_ptr<Output>> outputs_;
};

std::unique_ptr<Output> file_output(const std::filesystem::path& given) {
  const LogFileNames names = log_file_names(given);
  std::error_code ignored;
  std::filesystem::create_directories(names.directory, ignored);
  if (auto writer = RotatingFileWriter::create(names)) {
    return std::make_unique<RotatingFileOutput>(std::move(*writer));
  }
  std::error_code error;
  if (!given.parent_path().empty()) {
    std::filesystem::create_directories(given.parent_path(), error);
    if (error) return nullptr;
  }
  const int fd = ::open(given.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  return std::make_unique<PlainFileOutput>(fd);
}

}  // namespace

std::string format_log_line(const log::Record& record) {
  return format_log_line_at(record, executable_name(), std::time(nullptr));
}

void setup_logging(std::shared_ptr<log_buffer::LogBuffer> buffer, std::optional<log::LevelFilter> level,
                   std::optional<std::filesystem::path> log_file_path, bool log_to_stderr) {
  if (log::logger_installed()) application::fatal_stop("setup_logging: a logger is already installed");

  const tl::expected<std::filesystem::path, std::error_code> executable = platform::executable_path();
  if (executable) {
    const std::string file_name = executable->filename().string();
    if (json::is_valid_utf8(file_name)) executable_name() = file_name;
  }

  LevelTable table = LevelTable::for_level(level);
  const log::LevelFilter max_level = table.most_verbose();
  std::vector<std::unique_ptr<Output>> outputs;
  if (log_file_path) {
    if (auto output = file_output(*log_file_path)) outputs.push_back(std::move(output));
  }
  outputs.push_back(std::make_unique<BufferOutput>(std::move(buffer)));
  if (log_to_stderr) outputs.push_back(std::make_unique<StderrOutput>());

  // The banner goes out before the logger is installed: once it is, the other
  // threads' lines may come at any moment, and the log must start with the banner.
  auto* dispatcher = new Dispatcher(std::move(table), std::move(outputs));
  constexpr std::string_view kTarget = "process_setup";
  if (dispatcher->enabled(log::Level::Info, kTarget)) {
    const std::string banner =
        fmt::format("\n============ Quorent process {} ({}) started ============",
                    executable ? utf8_lossy(executable->string()) : std::string(), ::getpid());
    dispatcher->log(log::Record{log::Level::Info, kTarget, kTarget, banner});
  }
  if (!log::set_logger(dispatcher)) {
    application::fatal_stop("setup_logging: a logger is already installed");
  }
  log::set_max_level(max_level);
}

}  // namespace quorent::process_setup
