#include "platform/unwaiting_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
namespace {

enum class Kind { Unmade, Plain, Own, Socket, Relayed };

// A stream as the process sees it: a descriptor number and what it stands for, so that
// a number taken over by another file is another stream. An unknown file (the number
// is not open) has no identity.
struct StreamKey {
  int fd = -1;
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
  bool operator==(const StreamKey&) const = default;
};

}  // namespace

// One stream's writer, shared by all its outputs and never destroyed: its thread, if
// it has one, and the outputs reach it without owning it.
class OutputStream {
 public:
  explicit OutputStream(const StreamKey& key) : key(key) {}

  const StreamKey key;
  // What writes; a descriptor of the writer's own for Own and Relayed (for Relayed a
  // duplicate: by the time the thread writes, the number the outputs were given may
  // stand for another file). Set once, before `kind` leaves Unmade, and never again.
  int fd = -1;
  std::atomic<Kind> kind{Kind::Unmade};
  std::atomic<std::uint64_t> lost{0};

  // Guards the making and, for Relayed, what follows.
  std::mutex mutex;
  // Texts came.
  std::condition_variable arrived;
  // The thread finished a text.
  std::condition_variable written;
  std::deque<std::string> texts;
  // Bytes in `texts` and in the one being written.
  std::size_t held = 0;
  bool started = false;
};

namespace {

// How long the rest of a text already begun may wait for room: long enough for a
// reader that is only slow, short enough that one that stopped costs little.
constexpr auto kRestWait = std::chrono::milliseconds(100);
// What a thread may hold for a reader that stopped: a pipe buffer's worth. A text
// larger than that is still taken when nothing else is held, so that a long line is
// not refused to a reader that reads.
constexpr std::size_t kRelayRoom = 64 * 1024;

// Every stream written in the process. Never destroyed: threads that outlive
// everything else still reach it, and a stream's writer is kept for the whole run so
// that a part that writes later finds the texts written before it.
struct Streams {
  std::mutex mutex;
  // Stays where it is as others are added.
  std::deque<OutputStream> all;
};

Streams& streams() {
  static auto* instance = new Streams;
  return *instance;
}

// A want that passes (no descriptor or memory to spare now), unlike the other reasons an
// own open fails (another user's stream, a FIFO's reader away, no /proc).
bool lacks_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Decides how the stream is written; leaves it Unmade when what that needs cannot be
// had now, for a later write to try again. `info` is null when the number is not open.
void make(OutputStream& stream, const struct stat* info) {
  const int given = stream.key.fd;
  if (info != nullptr && S_ISSOCK(info->st_mode)) {
    stream.fd = given;
    stream.kind.store(Kind::Socket, std::memory_order_release);
    return;
  }
  const bool waits_for_reader =
      info != nullptr && (S_ISFIFO(info->st_mode) || (S_ISCHR(info->st_mode) && ::isatty(given)));
  if (!waits_for_reader) {
    stream.fd = given;
    stream.kind.store(Kind::Plain, std::memory_order_release);
    return;
  }
  // Opening the descriptor's own entry under /proc gives a new open of the same pipe or
  // terminal, whose flags are this process's alone.
  const std::string own = "/proc/self/fd/" + std::to_string(given);
  int opened;
  do {
    opened = ::open(own.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (opened < 0 && errno == EINTR);
  if (opened >= 0) {
    stream.fd = opened;
    stream.kind.store(Kind::Own, std::memory_order_release);
    return;
  }
  if (lacks_resources(errno)) return;
  // No open of its own: the shared one waits, and so must only the stream's thread. Its
  // flags are never changed, as they are the parent's too. Above the standard numbers,
  // so that the duplicate never stands in for one of them.
  const int duplicate = ::fcntl(given, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (duplicate < 0) return;
  stream.fd = duplicate;
  stream.kind.store(Kind::Relayed, std::memory_order_release);
}

// The stream `fd` stands for now, its writer made if it can be.
OutputStream& stream_of(int fd) {
  struct stat info {};
  StreamKey key{.fd = fd};
  const bool known = ::fstat(fd, &info) == 0;
  if (known) key = StreamKey{fd, true, info.st_dev, info.st_ino, info.st_rdev};
  OutputStream* stream = nullptr;
  {
    Streams& registry = streams();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (OutputStream& written : registry.all) {
      if (written.key == key) {
        stream = &written;
        break;
      }
    }
    if (stream == nullptr) stream = &registry.all.emplace_back(key);
  }
  if (stream->kind.load(std::memory_order_acquire) == Kind::Unmade) {
    std::lock_guard<std::mutex> lock(stream->mutex);
    if (stream->kind.load(std::memory_order_relaxed) == Kind::Unmade) make(*stream, known ? &info : nullptr);
  }
  return *stream;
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

// The one place that waits for the reader. Nothing waits for this thread: it lives as
// long as the process.
void relay_texts(OutputStream* stream) {
  set_current_thread_name("output-relay");
  std::unique_lock<std::mutex> lock(stream->mutex);
  for (;;) {
    stream->arrived.wait(lock, [&] { return !stream->texts.empty(); });
    const std::string text = std::move(stream->texts.front());
    stream->texts.pop_front();
    lock.unlock();
    const bool whole = write_waiting(stream->fd, text);
    lock.lock();
    stream->held -= text.size();
    if (!whole) ++stream->lost;
    stream->written.notify_all();
  }
}

bool hand_to_thread(OutputStream& stream, std::string_view text) {
  std::lock_guard<std::mutex> lock(stream.mutex);
  if (stream.held > 0 && stream.held + text.size() > kRelayRoom) return false;
  if (!stream.started) {
    // Started with the first text, so a stream that is never written costs no thread;
    // one that could not be started is tried again with the next text.
    try {
      std::thread(relay_texts, &stream).detach();
    } catch (const std::system_error&) {
      return false;
    }
    stream.started = true;
  }
  stream.texts.emplace_back(text);
  stream.held += text.size();
  stream.arrived.notify_one();
  return true;
}

bool write_now(int fd, bool socket, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + kRestWait;
  bool begun = false;
  while (!text.empty()) {
    const ssize_t n = socket ? ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                             : ::write(fd, text.data(), text.size());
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
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
  }
  return true;
}

}  // namespace

UnwaitingOutput::UnwaitingOutput(int fd) : fd_(fd), stream_(&stream_of(fd)) {}

OutputStream& UnwaitingOutput::stream() const {
  OutputStream* stream = stream_.load(std::memory_order_acquire);
  if (stream->kind.load(std::memory_order_acquire) != Kind::Unmade) return *stream;
  // Not made when last tried: the number may stand for another stream by now.
  stream = &stream_of(fd_);
  stream_.store(stream, std::memory_order_release);
  return *stream;
}

bool UnwaitingOutput::write(std::string_view text) const {
  if (text.empty()) return true;
  OutputStream& stream = this->stream();
  bool whole = false;
  switch (stream.kind.load(std::memory_order_acquire)) {
    case Kind::Unmade:
      break;
    case Kind::Relayed:
      whole = hand_to_thread(stream, text);
      break;
    case Kind::Socket:
      whole = write_now(stream.fd, true, text);
      break;
    case Kind::Plain:
    case Kind::Own:
      whole = write_now(stream.fd, false, text);
      break;
  }
  if (!whole) ++stream.lost;
  return whole;
}

std::uint64_t UnwaitingOutput::take_lost() const { return stream_.load(std::memory_order_acquire)->lost.exchange(0); }

void UnwaitingOutput::count_lost(std::uint64_t texts) const { stream_.load(std::memory_order_acquire)->lost += texts; }

bool settle_unwaiting_outputs(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<OutputStream*> relayed;
  {
    Streams& registry = streams();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (OutputStream& stream : registry.all) {
      if (stream.kind.load(std::memory_order_acquire) == Kind::Relayed) relayed.push_back(&stream);
    }
  }
  bool settled = true;
  for (OutputStream* stream : relayed) {
    std::unique_lock<std::mutex> lock(stream->mutex);
    if (!stream->written.wait_until(lock, deadline, [&] { return stream->held == 0; })) settled = false;
  }
  return settled;
}

}  // namespace quorent::platform
