#include "connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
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

// Connections of every thread, counted as they open.
std::atomic<std::uint64_t> connections_opened{0};

// Where a batch of replies is put together for one write: the page and a little more.
thread_local std::array<char, 16 * 1024> one_block;
// Where a closing connection drops what it reads.
thread_local std::array<char, 4096> dropped_bytes;

// One gathered write of `buffers`: how much the socket took (0 when it was full), or -1 when
// the connection failed.
ssize_t send_gathered(int fd, std::span<const std::string_view> buffers) {
  std::array<iovec, HttpSession::max_buffers> pieces;
  std::size_t count = 0;
  for (const std::string_view buffer : buffers)
    pieces[count++] = {const_cast<char*>(buffer.data()), buffer.size()};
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
ssize_t send_once(int fd, std::span<const std::string_view> buffers, std::size_t total) {
  if (total > one_block.size()) return send_gathered(fd, buffers);
  char* at = one_block.data();
  for (const std::string_view buffer : buffers)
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

Connection& Connection::open(Descriptor fd, Context& context) {
  Connection& connection = context.lists[ConnectionState::first_read].add(
      std::unique_ptr<Connection>(new Connection(std::move(fd), context)), context.now);
  connection.opened_ = connections_opened.fetch_add(1, std::memory_order_relaxed) + 1;
  return connection;
}

Connection::~Connection() {
  if (session_) context_->sessions.give(std::move(session_));
}

void Connection::run() {
  switch (state_) {
    case ConnectionState::first_read:
    case ConnectionState::between_requests:
    case ConnectionState::reading:
    case ConnectionState::awaiting_turn: return answer();
    case ConnectionState::writing: return write_rest();
    case ConnectionState::flushing: return flush();
    case ConnectionState::draining: return drain();
    case ConnectionState::closed: return;
  }
}

// The connection moves to the list of its new state, entered now (to the back of it, when
// that is the one it is in), with that state's data made anew, and is watched for what the
// state waits for.
ConnectionState Connection::enter(ConnectionState next) {
  context_->lists[state_].hand_to(context_->lists[next], *this, context_->now);
  state_ = next;
  if (next == ConnectionState::writing) writing_ = {};
  if (next == ConnectionState::draining) draining_ = {};
  watch_for(next);
  return state_;
}

// Edge-triggered: the set reports each arrival once, so a connection reads until nothing is
// left, or knows it has, before it waits. It joins the set the first time it waits, so a
// client that sends one request and asks to close costs the set nothing; room to write is
// watched from the first write that has to wait for it. Flushing, the sending side is shut, so
// the socket counts as having room whenever it is asked: the kernel's word that the client
// acknowledged the end (or anything else) comes as that event.
void Connection::watch_for(ConnectionState state) {
  if (state == ConnectionState::closed || state == ConnectionState::awaiting_turn) return;
  const bool for_room = state == ConnectionState::writing || state == ConnectionState::flushing;
  constexpr std::uint32_t readable = EPOLLIN | EPOLLRDHUP | EPOLLET;
  if (!in_event_set_) {
    if (!context_->loop.watch(fd_.get(), for_room ? readable | EPOLLOUT : readable, this))
      return close();
    in_event_set_ = true;
    watched_for_room_ = for_room;
  } else if (for_room && !watched_for_room_) {
    if (!context_->loop.rewatch(fd_.get(), readable | EPOLLOUT, this)) return close();
    watched_for_room_ = true;
  }
}

// Reads and answers until the socket has nothing more to give or takes no more. What one read
// brought is answered in one write.
void Connection::answer() {
  for (int reads = 0;;) {
    if (!session_) session_ = context_->sessions.take();
    const HttpSession::Batch batch = session_->next();
    if (!batch.buffers.empty()) {
      std::size_t total = 0;
      for (const std::string_view buffer : batch.buffers) total += buffer.size();
      const ssize_t sent = send_once(fd_.get(), batch.buffers, total);
      if (sent < 0) return close();
      handed(static_cast<std::size_t>(sent), batch.first_reply_bytes);
      if (static_cast<std::size_t>(sent) < total) {
        if (enter(ConnectionState::writing) != ConnectionState::writing) return;
        writing_ = {.next = batch.buffers.data(),
                    .left = static_cast<std::uint16_t>(batch.buffers.size()),
                    .close_after = batch.close,
                    .ends_cleanly_after = batch.ends_cleanly};
        return consume(static_cast<std::size_t>(sent));
      }
      // The client reads the reply before it sends more: reading now would find nothing unless
      // the last read filled its space. Bytes that come later are reported by the event set.
      if (!batch.close && batch.wants_read && !more_may_wait_) return wait_for_request();
    }
    if (batch.close) return end(batch.ends_cleanly);
    if (!batch.wants_read) continue;
    if (++reads > reads_per_turn) {
      enter(ConnectionState::awaiting_turn);
      return;
    }
    const std::span<char> space = session_->read_space();
    if (space.size() == 0) continue;  // no room for the request: the session refuses it
    const ssize_t n = ::recv(fd_.get(), space.data(), space.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) {
      more_may_wait_ = false;
      return wait_for_request();
    }
    if (n <= 0) return close();
    more_may_wait_ = static_cast<std::size_t>(n) == space.size();
    session_->received(static_cast<std::size_t>(n));
  }
}

void Connection::wait_for_request() {
  if (!session_->idle()) {
    enter(ConnectionState::reading);
    return;
  }
  context_->sessions.give(std::move(session_));
  enter(ConnectionState::between_requests);
}

void Connection::consume(std::size_t sent) {
  Writing& rest = writing_;
  while (sent > 0) {
    const std::size_t rest_of_first = rest.next->size() - rest.skip;
    if (sent < rest_of_first) {
      rest.skip += static_cast<std::uint32_t>(sent);
      return;
    }
    sent -= rest_of_first;
    ++rest.next;
    --rest.left;
    rest.skip = 0;
  }
}

void Connection::write_rest() {
  Writing& rest = writing_;
  while (rest.left > 0) {
    std::array<std::string_view, HttpSession::max_buffers> pieces;
    for (std::uint16_t i = 0; i < rest.left; ++i) pieces[i] = rest.next[i];
    pieces[0].remove_prefix(rest.skip);
    const ssize_t sent = send_gathered(fd_.get(), {pieces.data(), rest.left});
    if (sent < 0) return close();
    if (sent == 0) return;
    handed_ += static_cast<std::size_t>(sent);
    consume(static_cast<std::size_t>(sent));
  }
  if (rest.close_after) return end(rest.ends_cleanly_after);
  // Requests that came while the write waited were not read: the next read looks for them.
  more_may_wait_ = true;
  answer();
}

// With nothing left unread the descriptor just closes with the connection. Otherwise unread
// bytes would reset the connection and could destroy the reply before the client reads it:
// the sending side is shut, and once the client has the reply what it still sends is drained.
void Connection::end(bool ends_cleanly) {
  if (session_) context_->sessions.give(std::move(session_));
  // Closed with reply bytes still in the kernel, a socket that then receives resets the
  // connection and the rest of the reply is lost: a clean end needs the client to have it all.
  if ((ends_cleanly && !more_may_wait_ && unsent() == 0) || ::shutdown(fd_.get(), SHUT_WR) != 0)
    return close();
  flush();
}

// The drain's bounds count from when the client has the whole reply, not from when it went to
// the kernel: a client that reads slowly would have its reply cut by the drain's end. Until
// then it is a writer like any other, and what it sends is dropped as it comes. Each look
// puts it at the back of the flushing list, which is so kept in the order of the last look.
void Connection::flush() {
  if (!drop_incoming(nullptr)) return close();
  if (unsent() > 0) {
    enter(ConnectionState::flushing);
    return;
  }
  enter(ConnectionState::draining);
  drain();
}

void Connection::drain() {
  if (!drop_incoming(&draining_.dropped)) close();
}

// Reads and drops what the client has sent, adding it to `dropped` when given: false once the
// client has closed its side (nothing more can come, so closing resets nothing) or failed, or
// `dropped` has reached drain_bytes.
bool Connection::drop_incoming(std::uint32_t* dropped) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), dropped_bytes.data(), dropped_bytes.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) return true;
    if (n <= 0) return false;
    if (!dropped) continue;
    *dropped += static_cast<std::uint32_t>(n);
    if (*dropped >= drain_bytes) return false;
  }
}

void Connection::give_way() {
  const bool request_begun =
      (state_ == ConnectionState::reading || state_ == ConnectionState::awaiting_turn) &&
      session_ && !session_->idle();
  if (request_begun) {
    const HttpSession::Batch refusal = session_->refuse_for_room();
    std::size_t total = 0;
    for (const std::string_view buffer : refusal.buffers) total += buffer.size();
    send_once(fd_.get(), refusal.buffers, total);
  }
  close();
}

void Connection::close() {
  if (session_) context_->sessions.give(std::move(session_));
  fd_ = Descriptor();
  enter(ConnectionState::closed);
}

// Bytes the kernel holds of this connection's, not yet sent or not yet acknowledged. When it
// can't say, nothing is taken to be held.
std::uint32_t Connection::unsent() const {
  int bytes = 0;
  return ::ioctl(fd_.get(), SIOCOUTQ, &bytes) == 0 ? static_cast<std::uint32_t>(bytes) : 0;
}

// `bytes` of a batch went to the kernel; the batch's first whole reply, if it has one, ends
// `first_reply_bytes` into it.
void Connection::handed(std::size_t bytes, std::size_t first_reply_bytes) {
  if (first_reply_end_ == 0 && first_reply_bytes > 0)
    first_reply_end_ = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(handed_ + first_reply_bytes, UINT32_MAX));
  handed_ += bytes;
}

// Served only by what the client has taken: bytes handed to the kernel and not yet taken by the
// client, or read from it, buy no place.
// The kernel is asked only where its answer can change the standing, so that ranking many
// connections that never had a reply, or are known to have been served and are busy, costs no
// call for each.
Standing Connection::standing() const {
  const bool answered =
      state_ == ConnectionState::between_requests || state_ == ConnectionState::draining;
  if (first_reply_end_ == 0) return {.kind = Standing::Kind::never_served, .opened = opened_};
  if (served_ && !answered) return {.kind = Standing::Kind::served, .opened = opened_};
  const std::uint32_t in_kernel = state_ == ConnectionState::closed ? 0 : unsent();
  const std::uint64_t taken = handed_ - std::min<std::uint64_t>(handed_, in_kernel);
  served_ = served_ || taken >= first_reply_end_;
  if (served_ && answered && in_kernel == 0)
    return {.kind = Standing::Kind::idle, .answered = entered(), .opened = opened_};
  return {.kind = served_ ? Standing::Kind::served : Standing::Kind::never_served,
          .opened = opened_};
}

}  // namespace kivo
