// One connection's HTTP exchange, from the bytes read to the bytes to write, with no socket.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "http_date.h"
#include "replies.h"
#include "route.h"

namespace kivo {

// The largest request head (request line and header fields) that is read.
inline constexpr std::size_t max_head_bytes = 1'048'576 + 4'096;

// The bytes that big read buffers, for heads past the small buffer, may hold in all sessions
// together. A head that would take more is refused with 431, so that many clients holding
// unfinished heads can't take the machine's memory; the others carry on.
class HeadBudget {
 public:
  explicit HeadBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t bytes);
  void give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};
inline constexpr std::size_t head_budget_bytes = 256 * 1024 * 1024;
HeadBudget& process_head_budget();  // head_budget_bytes, shared by every session

// One connection's HTTP exchange with no socket in it: fed the bytes read, it yields the
// bytes to write as buffers into the prepared replies, and whether to close after them.
class HttpSession {
 public:
  explicit HttpSession(const PreparedReplies& replies,
                       HeadBudget& budget = process_head_budget());
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Where the next read goes, and how much of it was filled.
  boost::asio::mutable_buffer read_space();
  void received(std::size_t count);

  struct Batch {
    std::span<const boost::asio::const_buffer> buffers;  // valid until the next call
    bool close = false;       // close after writing the buffers; nothing more is answered
    bool wants_read = true;   // false: more whole requests are buffered, call next() again
    // With close: the client asked to close and every byte read has been answered, so unless
    // more came after the last read, nothing is left unread and the socket may close at once.
    bool ends_cleanly = false;
  };
  // Answers the whole requests buffered so far, in order, as far as one write takes.
  Batch next();

  // Nothing buffered and no request begun: the read buffer can be given back until bytes come.
  bool idle() const;
  // A request's head has begun and not ended.
  bool in_head() const { return phase_ == Phase::head; }
  void release_buffer();

  // Back to the state of a new session, for the next connection, keeping what it allocated.
  void restart();

  // The read buffer's size now: small between requests, larger only during a big head.
  std::size_t buffer_capacity() const { return capacity_; }

  static constexpr std::size_t small_buffer = 4096;
  static constexpr std::size_t max_buffers = 64;  // one gathered write

 private:
  class Parser;
  struct Parsing;  // the parser of the request being read, re-made in place per request
  enum class Step { more, wait, stop };
  Step parse_one();
  bool skip_empty_lines();
  bool decide(std::string_view head);
  void emit_reply();
  void emit_refusal(const PreparedReplies::Refusal& refusal);
  void add(std::string_view bytes);
  void make_room();
  bool grow();
  std::size_t kept_from() const;  // where the bytes still needed start

  const PreparedReplies& replies_;
  HeadBudget& budget_;
  std::unique_ptr<Parsing> parsing_;
  std::unique_ptr<char[]> buffer_;
  // buffer_[begin_, end_) is unparsed; a head being read is kept whole from head_begin_.
  std::size_t capacity_ = 0, head_begin_ = 0, begin_ = 0, end_ = 0;

  // Where the exchange is: between requests (nothing of the next one parsed), reading a
  // request's head, passing over its body once its answer is decided, or closed after the
  // last reply (nothing more is read or answered).
  enum class Phase { between_requests, head, body, closed };
  Phase phase_ = Phase::between_requests;

  // What the request being read will be answered with, fixed once its head is read.
  Answer answer_ = Answer::page;
  bool head_only_ = false;
  bool keep_alive_ = true;
  bool http_1_0_ = false;
  bool refused_ = false;  // closed after a refusal rather than an answer
  std::string location_;
  bool location_sent_ = false;  // the batch being made points into location_ already

  char date_[http_date_size] = {};
  std::array<boost::asio::const_buffer, max_buffers> out_;
  std::size_t out_count_ = 0;
};

}  // namespace kivo
