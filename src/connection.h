// One accepted connection on a serving thread, from its first read to its close. Its state is
// named, and the thread's loop (worker.*) dispatches on it; the connection itself only moves
// bytes between its socket and its HTTP session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/buffer.hpp>

#include "connection_list.h"
#include "descriptor.h"
#include "event_loop.h"
#include "free_list.h"
#include "http_session.h"
#include "replies.h"

namespace kivo {

// Sessions hold the parser and the read buffer, which a connection needs only while it has
// bytes to answer: between requests it gives its session back to its thread's pool. A session
// given back starts again as a new one, so nothing of one connection reaches the next.
class SessionPool {
 public:
  explicit SessionPool(const PreparedReplies& replies) : replies_(replies) {}
  std::unique_ptr<HttpSession> take() {
    if (auto session = free_.take()) return session;
    return std::make_unique<HttpSession>(replies_);
  }
  void give(std::unique_ptr<HttpSession> session) {
    session->restart();
    free_.give(std::move(session));
  }

 private:
  const PreparedReplies& replies_;
  FreeList<std::unique_ptr<HttpSession>, 8> free_;
};

// After the last reply the sending side is shut and what the client still sends is read and
// dropped, for this long and up to this much at most: closing with unread bytes would reset the
// connection and could destroy the reply before the client reads it.
inline constexpr std::chrono::milliseconds drain_time{500};
inline constexpr std::size_t drain_bytes = 256 * 1024;

// Where a connection is. Each state but the first and the last waits for one thing, and the
// connection is watched for it by its thread's one event set.
enum class ConnectionState : std::uint8_t {
  first_read,        // accepted, read at once: not in the event set yet
  between_requests,  // answered; waits for the next request, holding no session
  reading,           // a request has begun; waits for the rest
  writing,           // a reply waits for room in the socket
  draining,          // the last reply sent, the sending side shut: what still comes is dropped
  closed,            // to be freed
};

// What the connections of one thread share: the one loop that watches them, and its sessions.
struct ConnectionContext {
  SessionPool& sessions;
  EventLoop& loop;
};

// Most of what an idle connection costs is this object, so it is kept small.
class Connection : public Listed {
 public:
  Connection(Descriptor fd, ConnectionContext& context) : context_(&context), fd_(std::move(fd)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A connection that comes and goes takes the memory of one that went before.
  static void* operator new(std::size_t bytes);
  static void operator delete(void* block, std::size_t bytes);

  ConnectionState state() const { return state_; }
  int fd() const { return fd_.get(); }

  struct Progress {
    bool bytes_moved = false;  // either way
    bool wants_turn = false;   // stopped to let others go first, with bytes still to read
  };
  // Goes as far as the socket lets it: the state says what it waits for then.
  Progress run();

  // For a write waiting for room: whether the client has taken some of what the socket holds
  // for it since the last look. The kernel moves those bytes with no call of the connection's.
  bool client_took_bytes();

  // Stopped for the others' turn: its bytes are read when its turn comes, not by an event.
  bool waiting_turn() const { return waiting_turn_; }
  void wait_turn(bool waiting) { waiting_turn_ = waiting; }

 private:
  Progress answer();
  Progress write_rest();
  void drain();
  void end(bool ends_cleanly);
  void wait_for_request();
  void watch_for_state();
  std::uint32_t unsent() const;

  // The rest of a write that the socket cut short: `left` buffers from `next`, the first
  // `skip` bytes of the first of them sent. They point into the session and the replies,
  // which are kept until it is written.
  struct Rest {
    const boost::asio::const_buffer* next = nullptr;
    std::uint32_t skip = 0;
    std::uint16_t left = 0;
  };
  void consume(std::size_t sent);

  ConnectionContext* context_;
  std::unique_ptr<HttpSession> session_;
  Rest rest_;
  Descriptor fd_;
  std::uint32_t drained_ = 0;
  // What the socket held unsent or unacknowledged when the write last had to wait, or was last
  // looked at.
  std::uint32_t unsent_seen_ = UINT32_MAX;
  ConnectionState state_ = ConnectionState::first_read;
  bool close_after_rest_ : 1 = false;
  bool ends_cleanly_after_rest_ : 1 = false;
  // The last read filled the space it had: more may be waiting behind it.
  bool more_may_wait_ : 1 = false;
  bool in_event_set_ : 1 = false;
  bool watched_for_room_ : 1 = false;
  bool waiting_turn_ : 1 = false;
};

}  // namespace kivo
