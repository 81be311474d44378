#include "platform/unwaiting_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace quorent::platform {

// The texts an output's thread has yet to write, shared by the output and the thread:
// the thread may outlive the output.
class OutputRelay {
 public:
  explicit OutputRelay(int fd) : fd(fd) {}

  // A duplicate of the output's descriptor: by the time the thread writes, the number
  // the output was given may stand for another file. Closed by the thread when it
  // ends, or by the output when no thread ever started.
  const int fd;
  std::mutex mutex;
  // Texts came, or the output is gone.
  std::condition_variable arrived;
  // The thread finished a text.
  std::condition_variable written;
  std::deque<std::string> texts;
  // Bytes in `texts` and in the one being written.
  std::size_t held = 0;
  bool started = false;
  // The output is gone: the thread ends once the texts are out.
  bool abandoned = false;
  std::atomic<std::uint64_t> lost{0};
};

namespace {

// How long the rest of a text already begun may wait for room: long enough for a
// reader that is only slow, short enough that one that stopped costs little.
constexpr auto kRestWait = std::chrono::milliseconds(100);
// What a thread may hold for a reader that stopped: a pipe buffer's worth. A text
// larger than that is still taken when nothing else is held, so that a long line is
// not refused to a reader that reads.
constexpr std::size_t kRelayRoom = 64 * 1024;

// Every relay that may still hold texts, for the end of the process. Never destroyed:
// threads that outlive everything else still reach it.
struct Relays {
  std::mutex mutex;
  std::vector<std::weak_ptr<OutputRelay>> all;
};

Relays& relays() {
  static auto* instance = new Relays;
  return *instance;
}

void enlist(const std::shared_ptr<OutputRelay>& relay) {
  Relays& r = relays();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::erase_if(r.all, [](const std::weak_ptr<OutputRelay>& known) { return known.expired(); });
  r.all.push_back(relay);
}

bool write_waiting(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The one place that waits for the reader. Nothing waits for this thread: it ends when
// the output is gone and its texts are out, or with the process.
void relay_texts(const std::shared_ptr<OutputRelay>& relay) {
  set_current_thread_name("output-relay");
  std::unique_lock<std::mutex> lock(relay->mutex);
  for (;;) {
    relay->arrived.wait(lock, [&] { return !relay->texts.empty() || relay->abandoned; });
    if (relay->texts.empty()) break;
    const std::string text = std::move(relay->texts.front());
    relay->texts.pop_front();
    lock.unlock();
    const bool whole = write_waiting(relay->fd, text);
    lock.lock();
    relay->held -= text.size();
    if (!whole) ++relay->lost;
    relay->written.notify_all();
  }
  ::close(relay->fd);
}

}  // namespace

UnwaitingOutput::UnwaitingOutput(int fd) : fd_(fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  if (S_ISSOCK(info.st_mode)) {
    kind_ = Kind::Socket;
    return;
  }
  if (!S_ISFIFO(info.st_mode) && !(S_ISCHR(info.st_mode) && ::isatty(fd))) return;
  // Opening the descriptor's own entry under /proc gives a new open of the same pipe or
  // terminal, whose flags are this process's alone.
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  int opened;
  do {
    opened = ::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (opened < 0 && errno == EINTR);
  if (opened >= 0) {
    fd_ = opened;
    kind_ = Kind::Own;
    return;
  }
  // No open of its own (the stream belongs to another user, a FIFO's reader is away,
  // no /proc): the shared one waits, and so must only a thread of this output's. Its
  // flags are never changed, as they are the parent's too. Above the standard numbers,
  // so that the duplicate never stands in for one of them.
  kind_ = Kind::Relayed;
  const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (duplicate < 0) return;
  relay_ = std::make_shared<OutputRelay>(duplicate);
  enlist(relay_);
}

UnwaitingOutput::~UnwaitingOutput() {
  if (kind_ == Kind::Own) ::close(fd_);
  if (relay_) {
    std::lock_guard<std::mutex> lock(relay_->mutex);
    relay_->abandoned = true;
    if (relay_->started) {
      relay_->arrived.notify_one();
    } else {
      ::close(relay_->fd);
    }
  }
}

bool UnwaitingOutput::write(std::string_view text) const {
  if (kind_ == Kind::Relayed) {
    if (!relay_) return false;
    if (text.empty()) return true;
    std::lock_guard<std::mutex> lock(relay_->mutex);
    if (relay_->held > 0 && relay_->held + text.size() > kRelayRoom) return false;
    if (!relay_->started) {
      // Started with the first text, so an output that never writes costs no thread.
      try {
        std::thread(relay_texts, relay_).detach();
      } catch (const std::system_error&) {
        return false;
      }
      relay_->started = true;
    }
    relay_->texts.emplace_back(text);
    relay_->held += text.size();
    relay_->arrived.notify_one();
    return true;
  }

  const auto deadline = std::chrono::steady_clock::now() + kRestWait;
  bool begun = false;
  while (!text.empty()) {
    const ssize_t n = kind_ == Kind::Socket ? ::send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                            : ::write(fd_, text.data(), text.size());
    if (n > 0) {
      begun = true;
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !begun) return false;
    // Part of the text is out: the rest follows if room comes soon.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd_, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
  }
  return true;
}

std::uint64_t UnwaitingOutput::take_lost() const { return relay_ ? relay_->lost.exchange(0) : 0; }

bool settle_unwaiting_outputs(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<OutputRelay>> live;
  {
    Relays& r = relays();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& known : r.all) {
      if (auto relay = known.lock()) live.push_back(std::move(relay));
    }
  }
  bool settled = true;
  for (const auto& relay : live) {
    std::unique_lock<std::mutex> lock(relay->mutex);
    if (!relay->written.wait_until(lock, deadline, [&] { return relay->held == 0; })) settled = false;
  }
  return settled;
}

}  // namespace quorent::platform
