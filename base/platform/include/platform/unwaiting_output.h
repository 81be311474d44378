#pragma once

#include <string_view>

namespace quorent::platform {

// An output the process was given (standard error, say) written without ever waiting
// for its reader: a reader that stops reading must not hold up the writer. A pipe, a
// FIFO or a terminal is written through an open of its own that does not wait (the
// flags of the one shared with other processes stay as they are), a socket with sends
// that do not wait. Anything else (a file, the null device) never waits on a reader
// and is written as usual. Writes from several threads at once are allowed.
class UnwaitingOutput {
 public:
  // `fd` stays open for the life of the value and is not closed by it.
  explicit UnwaitingOutput(int fd);
  UnwaitingOutput(const UnwaitingOutput&) = delete;
  UnwaitingOutput& operator=(const UnwaitingOutput&) = delete;
  ~UnwaitingOutput();

  // Writes the whole text and returns true, or returns false when the reader left no
  // room for it, or has gone. A text longer than the room is finished if the reader
  // takes the rest within a moment; otherwise it ends where the room did.
  bool write(std::string_view text) const;

 private:
  enum class Kind { Plain, Own, Socket };
  int fd_;
  Kind kind_ = Kind::Plain;
};

}  // namespace quorent::platform
