#include "log_buffer/log_buffer.h"

namespace quorent::log_buffer {

void LogBuffer::push(std::string line) {
  {
    std::lock_guard<std::mutex> channel(channel_mutex_);
    channel_.push_back(std::move(line));
  }
  std::unique_lock<std::mutex> lines(lines_mutex_, std::try_to_lock);
  if (!lines.owns_lock()) return;
  // Until the channel is empty, so that lines queued meanwhile by threads that found
  // this lock taken are not left behind. The channel's lock is a leaf: it is never
  // held while waiting for the lines lock.
  for (;;) {
    std::deque<std::string> queued;
    {
      std::lock_guard<std::mutex> channel(channel_mutex_);
      queued.swap(channel_);
    }
    if (queued.empty()) return;
    for (auto& text : queued) {
      history_.push_back(std::move(text));
      while (history_.size() > limit_) history_.pop_front();
      ++counter_;
    }
  }
}

std::size_t LogBuffer::queued_count() {
  std::lock_guard<std::mutex> channel(channel_mutex_);
  return channel_.size();
}

}  // namespace quorent::log_buffer
