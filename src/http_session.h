// One connection's HTTP exchange, from the bytes read to the bytes to write, with no socket.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "held_bytes.h"
#include "http_date.h"
#include "replies.h"
#include "request_bounds.h"
#include "request_head.h"
#include "route.h"

namespace kivo {

// The largest request head (request line and header fields) that is read.
inline constexpr std::size_t max_head_bytes = 1'048'576 + 4'096;

// One connection's HTTP exchange with no socket in it: fed the bytes read, it yields the
// bytes to write as buffers into the prepared replies, and whether to close after them.
class HttpSession {
 public:
  // `makes_room`, when given, is asked once to make room whenever the budget has none.
  explicit HttpSession(const PreparedReplies& replies,
                       ClientBudget& budget = process_client_budget(),
                       MakesRoom* makes_room = nullptr);
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Where the next read goes, and how much of it was filled. None when the budget has no room
  // for a read buffer: the next batch then refuses the request.
  std::span<char> read_space();
  void received(std::size_t count);

  struct Batch {
    std::span<const std::string_view> buffers;  // valid until the next call
    bool close = false;       // close after writing the buffers; nothing more is answered
    bool wants_read = true;   // false: more whole requests are buffered, call next() again
    // With close: the client asked to close and every byte read has been answered, so unless
    // more came after the last read, nothing is left unread and the socket may close at once.
    bool ends_cleanly = false;
    // Where the batch's first whole reply ends, in bytes from its start; 0 when it has none.
    std::size_t first_reply_bytes = 0;
  };
  // Answers the whole requests buffered so far, in order, as far as one write takes.
  Batch next();
  // The request begun is refused for want of room, and nothing more is answered: its client
  // gives way to another that needs what it holds.
  Batch refuse_for_room();

  // Nothing buffered, no request begun, nothing of this connection to remember: the session
  // may go back to its pool, and serve another connection after restart().
  bool idle() const;
  // A request's head has begun and not ended.
  bool in_head() const { return exchange_.phase == Phase::head; }

  // Back to the state of a new session, for the next connection: the exchange, which is all
  // the session holds of one, is ended and made anew.
  void restart() {
    std::destroy_at(&exchange_);
    std::construct_at(&exchange_);
  }

  // The read buffer's size now: small between requests, larger only during a big head.
  std::size_t buffer_capacity() const { return exchange_.buffer.size(); }
  // The bytes of the budget this session holds now: its read buffer's, its locations'.
  std::size_t budget_held() const {
    const Exchange& x = exchange_;
    return x.buffer.share() + x.request.location.share() + x.sent_location.share();
  }

  static constexpr std::size_t small_buffer = HeldBytes::small_size;
  static constexpr std::size_t max_buffers = 64;  // one gathered write

 private:
  // What reading found wrong with a request, each reader in its own terms.
  enum class Fault {
    none, malformed, head_too_large, no_room, coding_not_decoded, version_not_supported
  };
  // What one step of reading came to; `refused` with the exchange's fault saying why.
  enum class Step { more, wait, stop, refused };
  Step parse_one();
  Step start_request();
  Step read_head();
  Step decide();
  Step read_body();
  Step fail(Fault fault);
  const PreparedReplies::Refusal& refusal_for(Fault fault) const;
  Step refuse(const PreparedReplies::Refusal& refusal);
  Batch batch(bool wants_read);
  void emit_reply();
  void add(std::string_view bytes);
  void compact_buffer();
  HeldBytes take_budgeted(std::size_t size);
  bool grow();
  std::size_t kept_from() const;  // where the bytes still needed start

  // Where the exchange is: between requests (nothing of the next one parsed), reading a
  // request's head, passing over its body once its answer is decided, or closed after the
  // last reply (nothing more is read or answered).
  enum class Phase { between_requests, head, body, closed };

  // What one request will be answered with, fixed once its head is read.
  struct Request {
    Answer answer = Answer::page;
    bool head_only = false;
    bool keep_alive = true;
    bool http_1_0 = false;
    HeldBytes location;  // a redirect's, exactly its size; a long one counted in the budget
  };

  // Everything one connection's exchange holds, made new as a whole for each connection.
  struct Exchange {
    HeldBytes buffer;
    // buffer[begin, end) is unparsed; a head being read is kept whole from head_begin.
    std::size_t head_begin = 0, begin = 0, end = 0;
    Phase phase = Phase::between_requests;
    int empty_lines = 0;   // passed over before the next request line
    Fault fault = Fault::none;  // why it closed after a refusal rather than an answer
    RequestBounds bounds;       // of the request being read, and its head
    RequestHead head;
    Request request;
    HeldBytes sent_location;  // the location the last batch points into, until the next
  };

  const PreparedReplies& replies_;
  ClientBudget& budget_;
  MakesRoom* makes_room_;
  Exchange exchange_;

  // The batch being made, written over by each next().
  char date_[http_date_size] = {};
  std::array<std::string_view, max_buffers> out_;
  std::size_t out_count_ = 0;
  std::size_t out_bytes_ = 0;
  std::size_t first_reply_bytes_ = 0;
};

}  // namespace kivo
