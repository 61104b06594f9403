#include "connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

namespace kivo {

namespace {

// A client sending without pause (a long body) still lets the others on its thread have their
// turn after this many reads.
constexpr int reads_per_turn = 16;

// Blocks of one size, kept for reuse by the thread that freed them.
class Blocks {
 public:
  void* take(std::size_t bytes) {
    if (bytes == size_)
      if (Block block = free_.take()) return block.release();
    return ::operator new(bytes);
  }
  void give(void* block, std::size_t bytes) {
    if (size_ == 0) size_ = bytes;
    if (bytes == size_) return free_.give(Block(block));
    ::operator delete(block);
  }

 private:
  struct FreeBlock {
    void operator()(void* block) const { ::operator delete(block); }
  };
  using Block = std::unique_ptr<void, FreeBlock>;
  std::size_t size_ = 0;  // the first block given back sets it
  FreeList<Block, 16> free_;
};

thread_local Blocks connection_blocks;

// Where a batch of replies is put together for one write: the page and a little more.
thread_local std::array<char, 16 * 1024> one_block;
// Where a drain drops what it reads.
thread_local std::array<char, 4096> dropped;

// One gathered write of `buffers`: how much the socket took (0 when it was full), or -1 when
// the connection failed.
ssize_t send_gathered(int fd, std::span<const boost::asio::const_buffer> buffers) {
  std::array<iovec, HttpSession::max_buffers> pieces;
  std::size_t count = 0;
  for (const boost::asio::const_buffer& buffer : buffers)
    pieces[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = count;
  ssize_t n;
  do n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0 && would_block(errno)) return 0;
  return n;
}

// One write of `buffers`, `total` bytes in all. A batch that fits is copied into one block of
// the thread and sent from there: one block costs the kernel less than a gathered write of
// several, by more than the copy (measured). What the socket doesn't take is written later
// from the buffers themselves, so the block is free again once the call returns.
ssize_t send_once(int fd, std::span<const boost::asio::const_buffer> buffers, std::size_t total) {
  if (total > one_block.size()) return send_gathered(fd, buffers);
  char* at = one_block.data();
  for (const boost::asio::const_buffer& buffer : buffers)
    at = static_cast<char*>(std::memcpy(at, buffer.data(), buffer.size())) + buffer.size();
  ssize_t n;
  do n = ::send(fd, one_block.data(), total, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0 && would_block(errno)) return 0;
  return n;
}

}  // namespace

void* Connection::operator new(std::size_t bytes) { return connection_blocks.take(bytes); }
void Connection::operator delete(void* block, std::size_t bytes) {
  connection_blocks.give(block, bytes);
}

Connection::~Connection() {
  if (session_) context_->sessions.give(std::move(session_));
}

Connection::Progress Connection::run() {
  Progress progress;
  switch (state_) {
    case ConnectionState::first_read:
    case ConnectionState::between_requests:
    case ConnectionState::reading: progress = answer(); break;
    case ConnectionState::writing: progress = write_rest(); break;
    case ConnectionState::draining: drain(); break;
    case ConnectionState::closed: break;
  }
  watch_for_state();
  return progress;
}

// Reads and answers until the socket has nothing more to give or takes no more. What one read
// brought is answered in one write.
Connection::Progress Connection::answer() {
  Progress progress;
  for (int reads = 0;;) {
    if (!session_) session_ = context_->sessions.take();
    const HttpSession::Batch batch = session_->next();
    if (!batch.buffers.empty()) {
      std::size_t total = 0;
      for (const boost::asio::const_buffer& buffer : batch.buffers) total += buffer.size();
      const ssize_t sent = send_once(fd_.get(), batch.buffers, total);
      if (sent < 0) {
        state_ = ConnectionState::closed;
        return progress;
      }
      progress.bytes_moved = progress.bytes_moved || sent > 0;
      if (static_cast<std::size_t>(sent) < total) {
        rest_ = {.next = batch.buffers.data(),
                 .left = static_cast<std::uint16_t>(batch.buffers.size())};
        consume(static_cast<std::size_t>(sent));
        close_after_rest_ = batch.close;
        ends_cleanly_after_rest_ = batch.ends_cleanly;
        state_ = ConnectionState::writing;
        unsent_seen_ = unsent();
        return progress;
      }
      // The client reads the reply before it sends more: reading now would find nothing unless
      // the last read filled its space. Bytes that come later are reported by the event set.
      if (!batch.close && batch.wants_read && !more_may_wait_) {
        wait_for_request();
        return progress;
      }
    }
    if (batch.close) {
      end(batch.ends_cleanly);
      return progress;
    }
    if (!batch.wants_read) continue;
    if (++reads > reads_per_turn) {
      state_ = ConnectionState::reading;
      progress.wants_turn = true;
      return progress;
    }
    const boost::asio::mutable_buffer space = session_->read_space();
    const ssize_t n = ::recv(fd_.get(), space.data(), space.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) {
      more_may_wait_ = false;
      wait_for_request();
      return progress;
    }
    if (n <= 0) {
      state_ = ConnectionState::closed;
      return progress;
    }
    progress.bytes_moved = true;
    more_may_wait_ = static_cast<std::size_t>(n) == space.size();
    session_->received(static_cast<std::size_t>(n));
  }
}

std::uint32_t Connection::unsent() const {
  int bytes = 0;
  return ::ioctl(fd_.get(), SIOCOUTQ, &bytes) == 0 ? static_cast<std::uint32_t>(bytes) : UINT32_MAX;
}

bool Connection::client_took_bytes() {
  if (state_ != ConnectionState::writing) return false;
  const std::uint32_t now = unsent();
  const bool took = now < unsent_seen_;
  unsent_seen_ = now;
  return took;
}

void Connection::wait_for_request() {
  if (session_->idle()) {
    context_->sessions.give(std::move(session_));
    state_ = ConnectionState::between_requests;
  } else {
    state_ = ConnectionState::reading;
  }
}

void Connection::consume(std::size_t sent) {
  while (sent > 0) {
    const std::size_t rest_of_first = rest_.next->size() - rest_.skip;
    if (sent < rest_of_first) {
      rest_.skip += static_cast<std::uint32_t>(sent);
      return;
    }
    sent -= rest_of_first;
    ++rest_.next;
    --rest_.left;
    rest_.skip = 0;
  }
}

Connection::Progress Connection::write_rest() {
  Progress progress;
  while (rest_.left > 0) {
    std::array<boost::asio::const_buffer, HttpSession::max_buffers> pieces;
    for (std::uint16_t i = 0; i < rest_.left; ++i) pieces[i] = rest_.next[i];
    pieces[0] += rest_.skip;
    const ssize_t sent = send_gathered(fd_.get(), {pieces.data(), rest_.left});
    if (sent < 0) {
      state_ = ConnectionState::closed;
      return progress;
    }
    if (sent == 0) {
      if (progress.bytes_moved) unsent_seen_ = unsent();
      return progress;
    }
    progress.bytes_moved = true;
    consume(static_cast<std::size_t>(sent));
  }
  rest_ = {};
  if (close_after_rest_) {
    end(ends_cleanly_after_rest_);
    return progress;
  }
  // Requests that came while the write waited were not read: the next read looks for them.
  more_may_wait_ = true;
  const Progress answered = answer();
  return {.bytes_moved = true, .wants_turn = answered.wants_turn};
}

// With nothing left unread the descriptor just closes with the connection. Otherwise unread
// bytes would reset the connection and could destroy the reply before the client reads it, so
// they are drained first.
void Connection::end(bool ends_cleanly) {
  if (session_) context_->sessions.give(std::move(session_));
  if ((ends_cleanly && !more_may_wait_) || ::shutdown(fd_.get(), SHUT_WR) != 0) {
    state_ = ConnectionState::closed;
    return;
  }
  state_ = ConnectionState::draining;
  drain();
}

void Connection::drain() {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), dropped.data(), dropped.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) return;
    if (n <= 0) break;
    drained_ += static_cast<std::uint32_t>(n);
    if (drained_ >= drain_bytes) break;
  }
  state_ = ConnectionState::closed;
}

// Edge-triggered: the set reports each arrival once, so a connection reads until nothing is
// left, or knows it has, before it waits. It joins the set the first time it waits, so a
// client that sends one request and asks to close costs the set nothing; room to write is
// watched from the first write that has to wait for it.
void Connection::watch_for_state() {
  if (state_ == ConnectionState::closed || state_ == ConnectionState::first_read) return;
  const bool for_room = state_ == ConnectionState::writing;
  constexpr std::uint32_t readable = EPOLLIN | EPOLLRDHUP | EPOLLET;
  if (!in_event_set_) {
    if (!context_->loop.watch(fd_.get(), for_room ? readable | EPOLLOUT : readable, this)) {
      state_ = ConnectionState::closed;
      return;
    }
    in_event_set_ = true;
    watched_for_room_ = for_room;
  } else if (for_room && !watched_for_room_) {
    if (!context_->loop.rewatch(fd_.get(), readable | EPOLLOUT, this)) {
      state_ = ConnectionState::closed;
      return;
    }
    watched_for_room_ = true;
  }
}

}  // namespace kivo
