// One accepted connection on a serving thread, from its first read to its close. Its state is
// named, each change of state is one step that also moves it to the list of its new state, and
// the thread's loop (worker.*) only hands it its events; the connection itself only moves bytes
// between its socket and its HTTP session.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "connection_list.h"
#include "descriptor.h"
#include "event_loop.h"
#include "free_list.h"
#include "give_way.h"
#include "http_session.h"
#include "replies.h"

namespace kivo {

// Sessions hold the parser and the read buffer, which a connection needs only while it has
// bytes to answer: between requests it gives its session back to its thread's pool. A session
// given back starts again as a new one, so nothing of one connection reaches the next.
class SessionPool {
 public:
  // `makes_room` is what the sessions ask when the budget has no room.
  explicit SessionPool(const PreparedReplies& replies, MakesRoom* makes_room = nullptr)
      : replies_(replies), makes_room_(makes_room) {}
  std::unique_ptr<HttpSession> take() {
    if (auto session = free_.take()) return session;
    return std::make_unique<HttpSession>(replies_, process_client_budget(), makes_room_);
  }
  void give(std::unique_ptr<HttpSession> session) {
    session->restart();
    free_.give(std::move(session));
  }

 private:
  const PreparedReplies& replies_;
  MakesRoom* makes_room_;
  FreeList<std::unique_ptr<HttpSession>, 8> free_;
};

// Once the client has the last reply (the kernel holds no byte of it unsent or unacknowledged)
// the sending side is shut and what the client still sends is read and dropped, for this long
// and up to this much at most: closing with unread bytes would reset the connection and could
// destroy the reply before the client reads it.
inline constexpr std::chrono::milliseconds drain_time{500};
inline constexpr std::size_t drain_bytes = 256 * 1024;

// Where a connection is, and what moves it on:
//
//   first_read        accepted, read at once         -> reading, between_requests, awaiting_turn,
//                                                       writing, flushing, draining, closed
//   between_requests  bytes of a new request come    -> as first_read
//   reading           the rest of its request comes  -> as first_read
//   awaiting_turn     its turn, later this round     -> as first_read
//   writing           room in the socket             -> as first_read
//   flushing          the client has the last reply  -> draining, closed (the client closes)
//   draining          the drain's end (bytes, time)  -> closed
//   closed            nothing: freed at the round's end
//
// Every state but `closed` may also end in `closed`: the client goes, or gives way.
enum class ConnectionState : std::uint8_t {
  first_read,        // not in the event set yet
  between_requests,  // answered; waits for the next request, holding no session
  reading,           // a request has begun; waits for the rest
  awaiting_turn,     // stopped after many reads so the others on its thread go first
  writing,           // a reply waits for room in the socket
  flushing,          // the last reply handed to the kernel; waits until the client has it,
                     // dropping what the client sends
  draining,          // the client has the last reply: what it still sends is dropped
  closed,            // its descriptor and session gone; freed when the round ends (the last)
};
inline constexpr std::size_t connection_states = static_cast<std::size_t>(ConnectionState::closed) + 1;

// Every state in order; a connection in any but the last, `closed`, holds a descriptor and may
// give way.
inline constexpr auto every_connection_state = [] {
  std::array<ConnectionState, connection_states> states{};
  for (std::size_t i = 0; i < connection_states; ++i) states[i] = static_cast<ConnectionState>(i);
  return states;
}();
inline constexpr std::span<const ConnectionState> holding_states(every_connection_state.data(),
                                                                 connection_states - 1);

class Connection;
// A thread's connections in one list for each state: a connection is always in the list of its
// state, which owns it.
class ConnectionLists {
 public:
  ConnectionList<Connection>& operator[](ConnectionState state) {
    return lists_[static_cast<std::size_t>(state)];
  }
  const ConnectionList<Connection>& operator[](ConnectionState state) const {
    return lists_[static_cast<std::size_t>(state)];
  }

 private:
  std::array<ConnectionList<Connection>, connection_states> lists_;
};

// Most of what an idle connection costs is this object, so it is kept small.
class Connection : public Listed, public Watched {
 public:
  // What the connections of one thread share: the one loop that watches them, their sessions,
  // their lists, and the time as of the loop's last wake-up.
  struct Context {
    SessionPool& sessions;
    EventLoop& loop;
    ConnectionLists& lists;
    Clock::time_point now;
  };

  // Accepted: in `first_read`, owned by its list from now on. The caller runs it.
  static Connection& open(Descriptor fd, Context& context);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A connection that comes and goes takes the memory of one that went before.
  static void* operator new(std::size_t bytes);
  static void operator delete(void* block, std::size_t bytes);

  ConnectionState state() const { return state_; }

  // Goes as far as the socket lets it, for what its state waits for (or, flushing, looks
  // whether the client has the reply): it ends in the state it waits in next.
  void run();
  // Draining: when the drain ends whatever the client sends.
  Clock::time_point drain_deadline() const { return entered() + drain_time; }
  // Its session and descriptor go at once; the object when its thread's round ends.
  void close();

  // For giving way: where it stands (`holds` is left to the caller, who knows what runs
  // short), and the budget it holds.
  Standing standing() const;
  std::size_t budget_held() const { return session_ ? session_->budget_held() : 0; }
  // Closed for a client that needs what it holds; one with a request begun is first told so
  // with a 503, when its socket takes that at once.
  void give_way();

 private:
  Connection(Descriptor fd, Context& context)
      : Watched(WatchedKind::connection), fd_(std::move(fd)), context_(&context) {}

  // The one way a state changes; where it ended, which is `closed` when watching failed.
  ConnectionState enter(ConnectionState next);
  void watch_for(ConnectionState state);
  void answer();
  void wait_for_request();
  void write_rest();
  void end(bool ends_cleanly);
  void flush();
  void drain();
  bool drop_incoming(std::uint32_t* dropped);
  void handed(std::size_t bytes, std::size_t first_reply_bytes);
  std::uint32_t unsent() const;

  // Writing: the rest of a write that the socket cut short, `left` buffers from `next`, the
  // first `skip` bytes of the first of them sent. They point into the session and the replies,
  // which are kept until it is written.
  struct Writing {
    const std::string_view* next = nullptr;
    std::uint32_t skip = 0;
    std::uint16_t left = 0;
    bool close_after = false;
    bool ends_cleanly_after = false;
  };
  void consume(std::size_t sent);
  // Draining: the bytes dropped so far.
  struct Draining {
    std::uint32_t dropped = 0;
  };

  // In the order that packs them after the bases.
  ConnectionState state_ = ConnectionState::first_read;
  // The last read filled the space it had: more may be waiting behind it.
  bool more_may_wait_ : 1 = false;
  bool in_event_set_ : 1 = false;
  bool watched_for_room_ : 1 = false;
  // Its client has taken a whole reply, as a look at its standing found: that stays so.
  mutable bool served_ : 1 = false;
  Descriptor fd_;
  Context* context_;
  std::unique_ptr<HttpSession> session_;
  union {  // the data of the state it is in, made anew by enter()
    Writing writing_{};
    Draining draining_;
  };
  // Where it came among every connection of the process, on any thread: connections accepted
  // in the same moment still stand one after another.
  std::uint64_t opened_ = 0;
  // Where its first whole reply ends in what it handed the kernel (0: none yet). The client
  // takes bytes in order, so once it has taken that many it has been served.
  std::uint32_t first_reply_end_ = 0;
  std::uint64_t handed_ = 0;  // bytes handed to the kernel since it opened
};

}  // namespace kivo
