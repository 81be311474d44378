#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace quorent::platform {

class OutputStream;

// An output the process was given (standard error, say) written without ever waiting
// for its reader: a reader that stops reading must not hold up the writer. A pipe, a
// FIFO or a terminal is written through an open of its own that does not wait (the
// flags of the one shared with other processes stay as they are), a socket with sends
// that do not wait. Where no such open can be had (another user's pipe or terminal, a
// FIFO whose reader was away), the texts go to a thread, the one thing that waits for
// that reader, and what that thread has not written yet is bounded. Anything else (a
// file, the null device) never waits on a reader and is written as usual.
//
// All the outputs of one stream (one descriptor number standing for one pipe, terminal
// or file) share one writer in the process, made with the first and kept for the rest
// of the run: whichever part of the process writes, its texts reach the reader in the
// order they were written, and those that do not are counted in one place. Writes from
// several threads at once are allowed.
class UnwaitingOutput {
 public:
  // `fd` stays open for the life of the value and is not closed by it.
  explicit UnwaitingOutput(int fd);
  UnwaitingOutput(const UnwaitingOutput&) = delete;
  UnwaitingOutput& operator=(const UnwaitingOutput&) = delete;
  // Never waits: texts still held for the thread are written after the value is gone.
  ~UnwaitingOutput() = default;

  // Writes the whole text and returns true, or returns false when the reader left no
  // room for it, or has gone, or the stream's writer could not be made (no descriptor
  // or thread to be had: the next write tries again). A text longer than the room is
  // finished if the reader takes the rest within a moment; otherwise it ends where the
  // room did. Where a thread writes, true means the text is held for it, in order after
  // the others. A text refused is counted as lost.
  bool write(std::string_view text) const;

  // How many texts written to the stream, through this output or any other of it,
  // never reached the reader (refused, or held for the thread until the reader went),
  // since the last call for the stream.
  std::uint64_t take_lost() const;

  // Counts `texts` as lost again: texts a caller took with take_lost and could not
  // report.
  void count_lost(std::uint64_t texts) const;

 private:
  // The stream's writer, tried again when it could not be made before.
  OutputStream& stream() const;

  const int fd_;
  // Never destroyed, so held without owning it; looked up again while it is not made.
  mutable std::atomic<OutputStream*> stream_;
};

// Gives the texts that outputs' threads still hold up to `limit` to reach their
// readers, as the process ends or aborts and would lose them. Returns at once when
// nothing is held, at the latest after `limit`; true when nothing is held any more.
bool settle_unwaiting_outputs(std::chrono::milliseconds limit);

}  // namespace quorent::platform
