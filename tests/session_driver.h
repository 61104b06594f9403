// Drives one HttpSession from memory the way the serving loop drives it from a socket: next(),
// write the batch, call again at once unless it wants a read, read only when asked, stop at the
// close. The unit tests and the http fuzz target use this one driver, so both check the
// session against the contract of Batch that the socket loop relies on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "http_session.h"
#include "replies.h"

namespace kivo {

struct Conversation {
  std::string written;             // every byte of every batch, in order
  bool closed = false;             // a batch said to close
  bool waiting = false;            // the input was used up and the session wanted more
  bool waiting_in_head = false;    // and it had begun a head
  std::size_t largest_buffer = 0;  // the read buffer's largest size
  std::size_t final_buffer = 0;    // its size at the end
  std::string broken;              // the first rule of the contract broken, or empty
};

// Feeds `input` to a new session. `next_read(at, most)` is the size of the read that begins at
// `at` when the session offers room for `most` bytes (1 to `most`). Ends at the close, or when
// the session wants a read and the input is used up (the client waits, and so would the loop).
template <class NextRead>
Conversation converse(const PreparedReplies& replies, std::string_view input, NextRead next_read) {
  HttpSession session(replies);
  Conversation result;
  const auto broke = [&result](const char* rule) {
    if (result.broken.empty()) result.broken = rule;
  };
  std::size_t at = 0, steps = 0;
  const std::size_t most_steps = 4 * input.size() + 16;
  while (result.broken.empty()) {
    if (++steps > most_steps) broke("a bounded number of steps: the session went round without progress");
    const HttpSession::Batch batch = session.next();
    if (batch.buffers.empty() && !batch.wants_read && !batch.close)
      broke("a batch writes, reads or closes");
    for (const auto& buffer : batch.buffers)
      result.written.append(static_cast<const char*>(buffer.data()), buffer.size());
    if (batch.close) {
      result.closed = true;
      const HttpSession::Batch after = session.next();
      if (!after.buffers.empty() || !after.close) broke("after the close, only the close");
      break;
    }
    if (!batch.wants_read) continue;
    if (at == input.size()) {
      result.waiting = true;
      result.waiting_in_head = session.in_head();
      break;
    }
    const auto space = session.read_space();
    if (space.size() == 0) {
      // No room in the budget for a read buffer: the next batch refuses the request.
      if (!session.next().close) broke("a refusal when there is no room to read");
      result.closed = true;
      break;
    }
    if (session.buffer_capacity() > max_head_bytes) broke("the read buffer within max_head_bytes");
    result.largest_buffer = std::max(result.largest_buffer, session.buffer_capacity());
    const std::size_t most = std::min(space.size(), input.size() - at);
    const std::size_t count = std::clamp<std::size_t>(next_read(at, most), 1, most);
    std::memcpy(space.data(), input.data() + at, count);
    session.received(count);
    at += count;
  }
  result.final_buffer = session.buffer_capacity();
  return result;
}

}  // namespace kivo
