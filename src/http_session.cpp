#include "http_session.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "ascii.h"
#include "free_list.h"
#include "request_bounds.h"
#include "route.h"

namespace kivo {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

bool is_host_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return is_in(c, byte_class::host); });
}

}  // namespace

// Keeps only what the reply depends on; bodies are passed over as they arrive.
class HttpSession::Parser final : public http::basic_parser<true> {
 public:
  Parser() {
    header_limit(static_cast<std::uint32_t>(max_head_bytes));
    body_limit(boost::none);
  }

  // The parser may consume the request line before the rest of the head has arrived, and the
  // buffer can move in between: the target is kept as a place in the head.
  const char* head = nullptr;  // set before each put to where the head starts now
  std::size_t target_at = 0, target_size = 0;
  http::verb method = http::verb::unknown;
  int version = 0;
  int hosts = 0;
  bool bad_host_value = false;
  bool transfer_encoding = false;
  bool unreadable_codings = false;  // a Transfer-Encoding value that is not a list of codings
  CodingList codings;                // of every Transfer-Encoding field, in order
  bool expects_continue = false;

 private:
  using bstring = boost::beast::string_view;

  void on_request_impl(http::verb verb, bstring, bstring request_target,
                       int request_version, error_code&) override {
    method = verb;
    target_at = static_cast<std::size_t>(request_target.data() - head);
    target_size = request_target.size();
    version = request_version;
  }
  void on_response_impl(int, bstring, int, error_code&) override {}
  void on_field_impl(http::field name, bstring, bstring value, error_code&) override {
    if (is_header_done()) return;  // a trailer
    if (name == http::field::host) {
      ++hosts;
      if (!is_host_value(value)) bad_host_value = true;
    }
    if (name == http::field::transfer_encoding) {
      transfer_encoding = true;
      const std::optional<CodingList> list = read_coding_list(value);
      if (list) codings.append(*list);
      else unreadable_codings = true;
    }
    if (name == http::field::expect) expects_continue = boost::beast::iequals(value, "100-continue");
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(bstring body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, bstring, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, bstring body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

struct HttpSession::Parsing {
  std::optional<Parser> parser;
  RequestBounds bounds;
  int empty_lines = 0;  // passed over before the next request line
};

namespace {

// Empty lines before a request line are passed over (RFC 9112 2.2), up to this many in a row.
constexpr int most_empty_lines = 8;

// The most buffers one request's replies take (a redirect after "100 Continue").
constexpr std::size_t buffers_per_reply = 6;

// Small read buffers of idle connections go back to a pool of their thread: a connection
// waiting for its next request holds none, and a busy one takes one without allocating.
thread_local FreeList<std::unique_ptr<char[]>, 8> small_buffers;

}  // namespace

bool HeadBudget::take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - std::min(held, limit_)) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

HeadBudget& process_head_budget() {
  static HeadBudget budget(head_budget_bytes);
  return budget;
}

HttpSession::HttpSession(const PreparedReplies& replies, HeadBudget& budget)
    : replies_(replies), budget_(budget), parsing_(std::make_unique<Parsing>()) {}

bool HttpSession::idle() const { return phase_ == Phase::between_requests && begin_ == end_; }

void HttpSession::release_buffer() {
  if (!idle() || !buffer_) return;
  if (capacity_ == small_buffer) small_buffers.give(std::move(buffer_));
  else budget_.give(capacity_);
  buffer_.reset();
  capacity_ = begin_ = end_ = head_begin_ = 0;
}

HttpSession::~HttpSession() {
  if (capacity_ > small_buffer) budget_.give(capacity_);
}

void HttpSession::restart() {
  parsing_->parser.reset();
  if (buffer_ && capacity_ == small_buffer) small_buffers.give(std::move(buffer_));
  else if (buffer_) budget_.give(capacity_);
  buffer_.reset();
  capacity_ = head_begin_ = begin_ = end_ = 0;
  phase_ = Phase::between_requests;
  parsing_->empty_lines = 0;
  answer_ = Answer::page;
  head_only_ = http_1_0_ = refused_ = location_sent_ = false;
  keep_alive_ = true;
  location_.clear();
  out_count_ = 0;
}

std::size_t HttpSession::kept_from() const {
  return phase_ == Phase::head ? head_begin_ : begin_;
}

// A full buffer holding one unfinished piece grows, by four at a time up to the largest head,
// while the budget of all unfinished heads allows.
bool HttpSession::grow() {
  const std::size_t grown = std::min(capacity_ * 4, max_head_bytes);
  if (!budget_.take(grown)) return false;
  auto bigger = std::make_unique_for_overwrite<char[]>(grown);
  std::memcpy(bigger.get(), buffer_.get(), end_);
  buffer_ = std::move(bigger);
  if (capacity_ > small_buffer) budget_.give(capacity_);
  capacity_ = grown;
  return true;
}

void HttpSession::make_room() {
  const std::size_t keep = kept_from();
  const std::size_t pending = end_ - keep;
  if (capacity_ > small_buffer && pending <= small_buffer / 2) {
    // A big head has been read: give its buffer back so an idle connection stays small.
    auto small = std::make_unique_for_overwrite<char[]>(small_buffer);
    std::memcpy(small.get(), buffer_.get() + keep, pending);
    buffer_ = std::move(small);
    budget_.give(capacity_);
    capacity_ = small_buffer;
  } else if (end_ == capacity_ && keep > 0) {
    std::memmove(buffer_.get(), buffer_.get() + keep, pending);
  } else {
    return;
  }
  head_begin_ -= std::min(head_begin_, keep);
  begin_ -= keep;
  end_ = pending;
  if (phase_ == Phase::head || phase_ == Phase::body) parsing_->bounds.moved(keep);
}

boost::asio::mutable_buffer HttpSession::read_space() {
  if (!buffer_) {
    buffer_ = small_buffers.take();
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(small_buffer);
    capacity_ = small_buffer;
  }
  if (begin_ == end_ && phase_ == Phase::between_requests) begin_ = end_ = head_begin_ = 0;
  make_room();
  return {buffer_.get() + end_, capacity_ - end_};
}

void HttpSession::received(std::size_t count) { end_ += std::min(count, capacity_ - end_); }

void HttpSession::add(std::string_view bytes) { out_[out_count_++] = {bytes.data(), bytes.size()}; }

void HttpSession::emit_refusal(const PreparedReplies::Refusal& refusal) {
  add(refusal.head);
  add({date_, http_date_size});
  add(refusal.tail);
  phase_ = Phase::closed;
  refused_ = true;
}

void HttpSession::emit_reply() {
  const auto persistence = !keep_alive_ ? PreparedReplies::close
                           : http_1_0_  ? PreparedReplies::keep_1_0
                                        : PreparedReplies::keep;
  const std::string_view date{date_, http_date_size};
  switch (answer_) {
    case Answer::page:
      add(replies_.page_head);
      add(date);
      add(replies_.page_tail[persistence]);
      if (!head_only_) add(replies_.page_body);
      break;
    case Answer::options:
      add(replies_.empty_head);
      add(date);
      add(replies_.empty_tail[persistence]);
      break;
    case Answer::redirect:
      add(replies_.redirect_head);
      add(location_);
      add(replies_.redirect_middle);
      add(date);
      add(replies_.empty_tail[persistence]);
      location_sent_ = true;
      break;
    case Answer::bad_request:
      emit_refusal(replies_.bad_request);
      return;
  }
  phase_ = keep_alive_ ? Phase::between_requests : Phase::closed;
}

bool HttpSession::decide(std::string_view head) {
  const Parser& parser = *parsing_->parser;
  // A body framed by a coding other than chunked can't be passed over safely: its end is
  // unknown. Chunked must come last and once (RFC 9112 6.1) and takes no parameters; a value
  // that merely begins with "chunked" is no such list.
  const CodingList& codings = parser.codings;
  const bool unframed = parser.transfer_encoding &&
                        (parser.unreadable_codings || codings.chunked != 1 ||
                         !codings.chunked_last || codings.chunked_with_parameters ||
                         !parser.chunked());
  const bool bad_host = parser.hosts > 1 || (parser.version == 11 && parser.hosts == 0) ||
                        parser.bad_host_value;
  Routing routing =
      route(head.substr(parser.target_at, parser.target_size), parser.method == http::verb::options);
  // Refused here: a framing that can't be trusted, a missing, doubled or malformed Host, and a
  // target no answer fits (the asterisk form with a method other than OPTIONS among them).
  if (unframed || bad_host || routing.answer == Answer::bad_request) {
    emit_refusal(replies_.bad_request);
    return false;
  }
  answer_ = routing.answer;
  if (answer_ == Answer::redirect) location_ = std::move(routing.location);
  head_only_ = parser.method == http::verb::head;
  http_1_0_ = parser.version == 10;
  // HTTP/1.0 has no chunked framing: such a message's framing is faulty, so the connection
  // closes after it (RFC 9112 6.1).
  keep_alive_ = parser.keep_alive() && !(http_1_0_ && parser.transfer_encoding);
  // A client that waits to be asked for its body would otherwise stall before sending it.
  const bool body_follows = parser.chunked() || parser.content_length().value_or(0) > 0;
  if (parser.expects_continue && body_follows && !http_1_0_) add(replies_.go_on);
  if (parser.chunked()) parsing_->bounds.chunked_body();
  else parsing_->bounds.body_length(parser.content_length().value_or(0));
  phase_ = Phase::body;
  return true;
}

// Passes over empty lines before a request line; false when there are too many.
bool HttpSession::skip_empty_lines() {
  int& count = parsing_->empty_lines;
  while (begin_ < end_) {
    const char* at = buffer_.get() + begin_;
    std::size_t line = 0;
    if (at[0] == '\n') line = 1;
    else if (at[0] == '\r' && begin_ + 1 < end_ && at[1] == '\n') line = 2;
    if (line == 0) break;  // a request begins, or a CR whose LF has yet to come
    if (++count > most_empty_lines) return false;
    begin_ += line;
  }
  return true;
}

HttpSession::Step HttpSession::parse_one() {
  std::optional<Parser>& slot = parsing_->parser;
  RequestBounds& bounds = parsing_->bounds;
  if (phase_ == Phase::between_requests) {
    if (!skip_empty_lines()) {
      emit_refusal(replies_.bad_request);
      return Step::stop;
    }
    if (begin_ == end_ || (end_ - begin_ == 1 && buffer_[begin_] == '\r')) return Step::wait;
    parsing_->empty_lines = 0;
    slot.emplace();
    phase_ = Phase::head;
    head_begin_ = begin_;
    bounds.start(begin_);
  }
  Parser& parser = *slot;
  for (;;) {
    switch (bounds.scan(buffer_.get(), end_)) {
      case RequestBounds::Found::more: break;
      case RequestBounds::Found::bad:
        emit_refusal(replies_.bad_request);
        return Step::stop;
      case RequestBounds::Found::bad_version:
        emit_refusal(replies_.version_not_supported);
        return Step::stop;
    }
    const std::size_t ready = bounds.ready() - begin_;
    if (ready == 0) {
      // A full buffer that can't grow holds a piece too large to finish, or one that all the
      // unfinished heads together have no room left for.
      if (end_ == capacity_ && kept_from() == 0 && (capacity_ == max_head_bytes || !grow())) {
        emit_refusal(phase_ == Phase::body ? replies_.bad_request : replies_.too_large);
        return Step::stop;
      }
      return Step::wait;
    }
    // What is ready is whole: a head, a chunk-size line, a last chunk with its trailers, or
    // body bytes. The parser asking for more of it can't be answered by any byte to come.
    parser.head = buffer_.get() + head_begin_;
    error_code ec;
    const std::size_t used = parser.put(asio::const_buffer(buffer_.get() + begin_, ready), ec);
    if (ec) {
      emit_refusal(ec == http::error::header_limit ? replies_.too_large : replies_.bad_request);
      return Step::stop;
    }
    begin_ += used;
    if (phase_ == Phase::head) {
      if (!parser.is_header_done()) {
        emit_refusal(replies_.bad_request);
        return Step::stop;
      }
      if (!decide({buffer_.get() + head_begin_, begin_ - head_begin_})) return Step::stop;
      parser.eager(true);
    }
    if (parser.is_done()) break;
    if (used == 0) return Step::wait;  // not reached: the parser takes what is whole
  }
  emit_reply();
  slot.reset();
  return phase_ == Phase::closed ? Step::stop : Step::more;
}

HttpSession::Batch HttpSession::next() {
  out_count_ = 0;
  location_sent_ = false;
  if (phase_ == Phase::closed) return {{}, true, false, false};
  std::memcpy(date_, current_http_date(), http_date_size);
  bool wants_read = true;
  for (;;) {
    const bool between_requests = phase_ == Phase::between_requests;
    if (out_count_ + buffers_per_reply > max_buffers || (location_sent_ && between_requests)) {
      wants_read = begin_ == end_;
      break;
    }
    const Step step = parse_one();
    if (step != Step::more) break;
  }
  const bool closed = phase_ == Phase::closed;
  return {std::span<const asio::const_buffer>(out_.data(), out_count_), closed,
          !closed && wants_read, closed && !refused_ && begin_ == end_};
}

}  // namespace kivo
