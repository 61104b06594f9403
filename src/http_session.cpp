#include "http_session.h"

#include <algorithm>
#include <cstring>

namespace kivo {

namespace {

// Empty lines before a request line are passed over (RFC 9112 2.2), up to this many in a row.
constexpr int most_empty_lines = 8;

// The most buffers one request's replies take (a redirect after "100 Continue").
constexpr std::size_t buffers_per_reply = 6;

}  // namespace

HttpSession::HttpSession(const PreparedReplies& replies, ClientBudget& budget,
                         MakesRoom* makes_room)
    : replies_(replies), budget_(budget), makes_room_(makes_room) {}

bool HttpSession::idle() const {
  const Exchange& x = exchange_;
  return x.phase == Phase::between_requests && x.begin == x.end && x.empty_lines == 0;
}

std::size_t HttpSession::kept_from() const {
  return exchange_.phase == Phase::head ? exchange_.head_begin : exchange_.begin;
}

// A block counted in the budget; when there is no room, other clients are asked once to give
// theirs back. None (an empty block) when that made no room either.
HeldBytes HttpSession::take_budgeted(std::size_t size) {
  HeldBytes block = HeldBytes::budgeted(budget_, size);
  if (block.empty() && makes_room_ && makes_room_->make_room(size))
    block = HeldBytes::budgeted(budget_, size);
  return block;
}

// A full buffer holding one unfinished head grows, by four at a time up to the largest head,
// while the budget of all sessions allows.
bool HttpSession::grow() {
  Exchange& x = exchange_;
  HeldBytes bigger = take_budgeted(std::min(x.buffer.size() * 4, max_head_bytes));
  if (bigger.empty()) return false;
  std::memcpy(bigger.data(), x.buffer.data(), x.end);
  x.buffer = std::move(bigger);
  return true;
}

void HttpSession::compact_buffer() {
  Exchange& x = exchange_;
  const std::size_t keep = kept_from();
  const std::size_t pending = x.end - keep;
  HeldBytes small;
  // A big head has been read: its buffer goes, so an idle connection stays small.
  if (x.buffer.size() > small_buffer && pending <= small_buffer / 2 &&
      !(small = HeldBytes::small(budget_)).empty()) {
    std::memcpy(small.data(), x.buffer.data() + keep, pending);
    x.buffer = std::move(small);
  } else if (x.end == x.buffer.size() && keep > 0) {
    std::memmove(x.buffer.data(), x.buffer.data() + keep, pending);
  } else {
    return;
  }
  x.head_begin -= std::min(x.head_begin, keep);
  x.begin -= keep;
  x.end = pending;
  if (x.phase == Phase::head || x.phase == Phase::body) x.bounds.moved(keep);
}

std::span<char> HttpSession::read_space() {
  Exchange& x = exchange_;
  if (x.buffer.empty()) {
    x.buffer = HeldBytes::small(budget_);
    if (x.buffer.empty() && makes_room_ && makes_room_->make_room(small_buffer))
      x.buffer = HeldBytes::small(budget_);
    if (x.buffer.empty()) {
      exchange_.fault = Fault::no_room;
      return {};
    }
  }
  compact_buffer();
  return {x.buffer.data() + x.end, x.buffer.size() - x.end};
}

void HttpSession::received(std::size_t count) {
  exchange_.end += std::min(count, exchange_.buffer.size() - exchange_.end);
}

void HttpSession::add(std::string_view bytes) {
  out_[out_count_++] = bytes;
  out_bytes_ += bytes.size();
}

HttpSession::Step HttpSession::fail(Fault fault) {
  exchange_.fault = fault;
  return Step::refused;
}

// The one place a refusal's reply is chosen: each reader says what it found wrong, in its own
// terms, and the request is answered with the status that fits.
const PreparedReplies::Refusal& HttpSession::refusal_for(Fault fault) const {
  switch (fault) {
    case Fault::head_too_large: return replies_.too_large;
    case Fault::no_room: return replies_.no_room;
    case Fault::coding_not_decoded: return replies_.not_implemented;
    case Fault::version_not_supported: return replies_.version_not_supported;
    case Fault::none:
    case Fault::malformed: break;
  }
  return replies_.bad_request;
}

HttpSession::Step HttpSession::refuse(const PreparedReplies::Refusal& refusal) {
  add(refusal.head);
  add({date_, http_date_size});
  add(refusal.tail);
  if (first_reply_bytes_ == 0) first_reply_bytes_ = out_bytes_;
  exchange_.phase = Phase::closed;
  return Step::stop;
}

void HttpSession::emit_reply() {
  Request& request = exchange_.request;
  const auto persistence = !request.keep_alive ? PreparedReplies::close
                           : request.http_1_0  ? PreparedReplies::keep_1_0
                                               : PreparedReplies::keep;
  const std::string_view date{date_, http_date_size};
  if (request.answer == Answer::redirect) {
    add(replies_.redirect_head);
    add({request.location.data(), request.location.size()});
    add(replies_.redirect_middle);
    add(date);
    add(replies_.redirect_tail[persistence]);
    exchange_.sent_location = std::move(request.location);
  } else if (request.answer == Answer::options) {
    add(replies_.empty_head);
    add(date);
    add(replies_.empty_tail[persistence]);
  } else {
    add(replies_.page_head);
    add(date);
    add(replies_.page_tail[persistence]);
    if (!request.head_only) add(replies_.page_body);
  }
  if (first_reply_bytes_ == 0) first_reply_bytes_ = out_bytes_;
  exchange_.phase = request.keep_alive ? Phase::between_requests : Phase::closed;
  request = {};
}

// The head is whole: what it says decides the answer, and how its body is passed over.
HttpSession::Step HttpSession::decide() {
  Exchange& x = exchange_;
  const RequestHead& head = x.head;
  x.begin = x.bounds.scanned();
  const Framing framing = head.body().framing(head.http_1_0());
  const std::string_view target(x.buffer.data() + x.head_begin + head.target_at(),
                                head.target_size());
  Routing routing = route(target, head.method() == RequestHead::Method::options);
  // Refused here: a framing that can't be trusted, a missing, doubled or malformed Host, and a
  // target no answer fits (the asterisk form with a method other than OPTIONS among them).
  if (framing.kind == Framing::unknown || !head.host_fits() ||
      routing.answer == Answer::bad_request)
    return fail(Fault::malformed);
  if (framing.kind == Framing::undecoded) return fail(Fault::coding_not_decoded);
  Request& request = x.request;
  request.answer = routing.answer;
  if (routing.answer == Answer::redirect) {
    // The location is held until its reply is written, so it counts like an unfinished head.
    const std::size_t size = location_size(routing.clean);
    request.location = take_budgeted(size);
    if (request.location.empty()) return fail(Fault::no_room);
    write_location(routing.clean, request.location.data());
  }
  request.head_only = head.method() == RequestHead::Method::head;
  request.http_1_0 = head.http_1_0();
  request.keep_alive = head.keep_alive() && !framing.closes_after;
  // A client that waits to be asked for its body would otherwise stall before sending it.
  const bool body_follows = framing.kind == Framing::chunked || framing.length > 0;
  if (head.expects_continue() && body_follows && !request.http_1_0) add(replies_.go_on);
  if (framing.kind == Framing::chunked) x.bounds.chunked_body();
  else x.bounds.body_length(framing.length);
  x.phase = Phase::body;
  return read_body();
}

// Passes over empty lines before a request line, then begins its head.
HttpSession::Step HttpSession::start_request() {
  Exchange& x = exchange_;
  while (x.begin < x.end) {
    const char* at = x.buffer.data() + x.begin;
    std::size_t line = 0;
    if (at[0] == '\n') line = 1;
    else if (at[0] == '\r' && x.begin + 1 < x.end && at[1] == '\n') line = 2;
    if (line == 0) break;  // a request begins, or a CR whose LF has yet to come
    if (++x.empty_lines > most_empty_lines) return fail(Fault::malformed);
    x.begin += line;
  }
  if (x.begin == x.end || (x.end - x.begin == 1 && x.buffer.data()[x.begin] == '\r'))
    return Step::wait;
  x.empty_lines = 0;
  x.phase = Phase::head;
  x.head_begin = x.begin;
  x.bounds = RequestBounds(x.begin);
  x.head = {};
  return read_head();
}

// Each line of the head is judged as it ends; the head is decided once it is whole.
HttpSession::Step HttpSession::read_head() {
  Exchange& x = exchange_;
  for (;;) {
    switch (x.bounds.scan(x.buffer.data(), x.end)) {
      case RequestBounds::Found::bad: return fail(Fault::malformed);
      case RequestBounds::Found::line: break;
      case RequestBounds::Found::head: return decide();
      case RequestBounds::Found::more:
      case RequestBounds::Found::done:
        // A full buffer that can't grow holds a head too large to finish, or one that the
        // budget has no room left for.
        if (x.end == x.buffer.size() && kept_from() == 0) {
          if (x.buffer.size() == max_head_bytes) return fail(Fault::head_too_large);
          if (!grow()) return fail(Fault::no_room);
        }
        return Step::wait;
    }
    const auto [begin, end] = x.bounds.line();
    switch (x.head.read_line({x.buffer.data() + begin, end - begin}, begin - x.head_begin)) {
      case RequestHead::Verdict::read: break;
      case RequestHead::Verdict::malformed: return fail(Fault::malformed);
      case RequestHead::Verdict::version_not_supported:
        return fail(Fault::version_not_supported);
    }
  }
}

// The body is passed over as it comes; the request is answered once it has ended.
HttpSession::Step HttpSession::read_body() {
  Exchange& x = exchange_;
  if (!x.bounds.done()) {
    const RequestBounds::Found found = x.bounds.scan(x.buffer.data(), x.end);
    x.begin = x.bounds.scanned();
    if (found == RequestBounds::Found::bad) return fail(Fault::malformed);
    if (found != RequestBounds::Found::done) return Step::wait;
  }
  emit_reply();
  return exchange_.phase == Phase::closed ? Step::stop : Step::more;
}

HttpSession::Step HttpSession::parse_one() {
  Step step = Step::stop;
  switch (exchange_.phase) {
    case Phase::between_requests: step = start_request(); break;
    case Phase::head: step = read_head(); break;
    case Phase::body: step = read_body(); break;
    case Phase::closed: break;
  }
  return step == Step::refused ? refuse(refusal_for(exchange_.fault)) : step;
}

HttpSession::Batch HttpSession::next() {
  Exchange& x = exchange_;
  out_count_ = out_bytes_ = first_reply_bytes_ = 0;
  if (!x.sent_location.empty()) x.sent_location = {};  // the last batch is written
  if (x.phase == Phase::closed) return {.buffers = {}, .close = true, .wants_read = false};
  std::memcpy(date_, current_http_date(), http_date_size);
  // No read buffer could be had for the request.
  if (x.fault == Fault::no_room) {
    refuse(replies_.no_room);
    return batch(false);
  }
  bool wants_read = true;
  for (;;) {
    // One location a batch: the next request's redirect would need another.
    if (out_count_ + buffers_per_reply > max_buffers ||
        (!x.sent_location.empty() && x.phase == Phase::between_requests)) {
      wants_read = x.begin == x.end;
      break;
    }
    if (parse_one() != Step::more) break;
  }
  return batch(wants_read);
}

HttpSession::Batch HttpSession::refuse_for_room() {
  out_count_ = out_bytes_ = first_reply_bytes_ = 0;
  std::memcpy(date_, current_http_date(), http_date_size);
  exchange_.fault = Fault::no_room;
  refuse(replies_.no_room);
  return batch(false);
}

// The batch made so far; what the exchange no longer needs goes.
HttpSession::Batch HttpSession::batch(bool wants_read) {
  Exchange& x = exchange_;
  const bool closed = x.phase == Phase::closed;
  const Batch batch{.buffers = std::span<const std::string_view>(out_.data(), out_count_),
                    .close = closed,
                    .wants_read = !closed && wants_read,
                    .ends_cleanly = closed && x.fault == Fault::none && x.begin == x.end,
                    .first_reply_bytes = first_reply_bytes_};
  if (closed) {
    // Nothing more is read: the buffer and its share of the budget go at once.
    x.buffer = {};
    x.begin = x.end = x.head_begin = 0;
  } else if (x.phase == Phase::between_requests && x.begin == x.end) {
    x.begin = x.end = x.head_begin = 0;
  }
  // A big buffer whose head is answered goes now, not when the next bytes come: the reply
  // may wait long for room to be written.
  if (x.buffer.size() > small_buffer && x.phase != Phase::head) compact_buffer();
  return batch;
}

}  // namespace kivo
