#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quorent::platform {

class OutputRelay;

// An output the process was given (standard error, say) written without ever waiting
// for its reader: a reader that stops reading must not hold up the writer. A pipe, a
// FIFO or a terminal is written through an open of its own that does not wait (the
// flags of the one shared with other processes stay as they are), a socket with sends
// that do not wait. Where no such open can be had (another user's pipe or terminal, a
// FIFO whose reader was away), the texts go to a thread of the output's own, the one
// thing that waits for that reader, and what that thread has not written yet is
// bounded. Anything else (a file, the null device) never waits on a reader and is
// written as usual. Writes from several threads at once are allowed.
class UnwaitingOutput {
 public:
  // `fd` stays open for the life of the value and is not closed by it.
  explicit UnwaitingOutput(int fd);
  UnwaitingOutput(const UnwaitingOutput&) = delete;
  UnwaitingOutput& operator=(const UnwaitingOutput&) = delete;
  // Never waits: texts still held for the thread are written after the value is gone.
  ~UnwaitingOutput();

  // Writes the whole text and returns true, or returns false when the reader left no
  // room for it, or has gone. A text longer than the room is finished if the reader
  // takes the rest within a moment; otherwise it ends where the room did. Where a
  // thread writes, true means the text is held for it, in order after the others.
  bool write(std::string_view text) const;

  // How many texts `write` took that never reached the reader (it went away before the
  // thread got to them), since the last call.
  std::uint64_t take_lost() const;

 private:
  enum class Kind { Plain, Own, Socket, Relayed };
  int fd_;
  Kind kind_ = Kind::Plain;
  // Only where a thread writes; none when not even that could be set up.
  std::shared_ptr<OutputRelay> relay_;
};

// Gives the texts that outputs' threads still hold up to `limit` to reach their
// readers, as the process ends or aborts and would lose them. Returns at once when
// nothing is held, at the latest after `limit`; true when nothing is held any more.
bool settle_unwaiting_outputs(std::chrono::milliseconds limit);

}  // namespace quorent::platform
