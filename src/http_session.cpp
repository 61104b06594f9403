#include "http_session.h"

#include <algorithm>
#include <cstring>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "ascii.h"
#include "transfer_codings.h"

namespace kivo {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

bool is_host_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return is_in(c, byte_class::host); });
}

// Empty lines before a request line are passed over (RFC 9112 2.2), up to this many in a row.
constexpr int most_empty_lines = 8;

// The most buffers one request's replies take (a redirect after "100 Continue").
constexpr std::size_t buffers_per_reply = 6;

// Reads a whole head, given at once, keeping only what the reply depends on. The body is
// framed by the request's bounds, never given to it.
class HeadParser final : public http::basic_parser<true> {
 public:
  explicit HeadParser(const char* head) : head_(head) {
    header_limit(static_cast<std::uint32_t>(max_head_bytes));
    body_limit(boost::none);  // a body of any length is passed over
  }

  std::size_t target_at = 0, target_size = 0;  // where the target is in the head
  http::verb method = http::verb::unknown;
  int version = 0;
  int hosts = 0;
  bool bad_host_value = false;
  TransferCodings codings;
  bool expects_continue = false;

 private:
  using bstring = boost::beast::string_view;

  void on_request_impl(http::verb verb, bstring, bstring request_target,
                       int request_version, error_code&) override {
    method = verb;
    target_at = static_cast<std::size_t>(request_target.data() - head_);
    target_size = request_target.size();
    version = request_version;
  }
  void on_response_impl(int, bstring, int, error_code&) override {}
  void on_field_impl(http::field name, bstring, bstring value, error_code&) override {
    if (name == http::field::host) {
      ++hosts;
      if (!is_host_value(value)) bad_host_value = true;
    }
    if (name == http::field::transfer_encoding) codings.add_field(value);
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

  const char* head_;
};

}  // namespace

HttpSession::HttpSession(const PreparedReplies& replies, ClientBudget& budget)
    : replies_(replies), budget_(budget) {}

bool HttpSession::idle() const {
  const Exchange& x = exchange_;
  return x.phase == Phase::between_requests && x.begin == x.end && x.empty_lines == 0;
}

std::size_t HttpSession::kept_from() const {
  return exchange_.phase == Phase::head ? exchange_.head_begin : exchange_.begin;
}

// A full buffer holding one unfinished head grows, by four at a time up to the largest head,
// while the budget of all sessions allows.
bool HttpSession::grow() {
  Exchange& x = exchange_;
  HeldBytes bigger =
      HeldBytes::budgeted(budget_, std::min(x.buffer.size() * 4, max_head_bytes));
  if (bigger.empty()) return false;
  std::memcpy(bigger.data(), x.buffer.data(), x.end);
  x.buffer = std::move(bigger);
  return true;
}

void HttpSession::make_room() {
  Exchange& x = exchange_;
  const std::size_t keep = kept_from();
  const std::size_t pending = x.end - keep;
  if (x.buffer.counted() && pending <= small_buffer / 2) {
    // A big head has been read: its buffer goes, so an idle connection stays small.
    HeldBytes small = HeldBytes::small();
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

asio::mutable_buffer HttpSession::read_space() {
  Exchange& x = exchange_;
  if (x.buffer.empty()) x.buffer = HeldBytes::small();
  make_room();
  return {x.buffer.data() + x.end, x.buffer.size() - x.end};
}

void HttpSession::received(std::size_t count) {
  exchange_.end += std::min(count, exchange_.buffer.size() - exchange_.end);
}

void HttpSession::add(std::string_view bytes) { out_[out_count_++] = {bytes.data(), bytes.size()}; }

HttpSession::Step HttpSession::refuse(const PreparedReplies::Refusal& refusal) {
  add(refusal.head);
  add({date_, http_date_size});
  add(refusal.tail);
  exchange_.phase = Phase::closed;
  exchange_.refused = true;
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
    add(replies_.empty_tail[persistence]);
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
  exchange_.phase = request.keep_alive ? Phase::between_requests : Phase::closed;
  request = {};
}

template <class Parser>
HttpSession::Step HttpSession::decide(std::string_view head, const Parser& parser) {
  const CodedBody coded = parser.codings.body();
  // A body framed by codings the parser doesn't read as chunked can't be passed over safely.
  const bool unframed =
      coded == CodedBody::unframed || (coded != CodedBody::none && !parser.chunked());
  const bool bad_host = parser.hosts > 1 || (parser.version == 11 && parser.hosts == 0) ||
                        parser.bad_host_value;
  Routing routing =
      route(head.substr(parser.target_at, parser.target_size), parser.method == http::verb::options);
  // Refused here: a framing that can't be trusted, a missing, doubled or malformed Host, and a
  // target no answer fits (the asterisk form with a method other than OPTIONS among them).
  if (unframed || bad_host || routing.answer == Answer::bad_request)
    return refuse(replies_.bad_request);
  if (coded == CodedBody::undecoded) return refuse(replies_.not_implemented);
  Request& request = exchange_.request;
  request.answer = routing.answer;
  if (routing.answer == Answer::redirect) {
    // The location is held until its reply is written, so it counts like an unfinished head.
    request.location = HeldBytes::budgeted(budget_, location_size(routing.clean));
    if (request.location.empty()) return refuse(replies_.too_large);
    write_location(routing.clean, request.location.data());
  }
  request.head_only = parser.method == http::verb::head;
  request.http_1_0 = parser.version == 10;
  // HTTP/1.0 has no chunked framing: such a message's framing is faulty, so the connection
  // closes after it (RFC 9112 6.1).
  request.keep_alive = parser.keep_alive() && !(request.http_1_0 && coded != CodedBody::none);
  // A client that waits to be asked for its body would otherwise stall before sending it.
  const bool body_follows = parser.chunked() || parser.content_length().value_or(0) > 0;
  if (parser.expects_continue && body_follows && !request.http_1_0) add(replies_.go_on);
  if (parser.chunked()) exchange_.bounds.chunked_body();
  else exchange_.bounds.body_length(parser.content_length().value_or(0));
  exchange_.phase = Phase::body;
  return Step::more;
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
    if (++x.empty_lines > most_empty_lines) return refuse(replies_.bad_request);
    x.begin += line;
  }
  if (x.begin == x.end || (x.end - x.begin == 1 && x.buffer.data()[x.begin] == '\r'))
    return Step::wait;
  x.empty_lines = 0;
  x.phase = Phase::head;
  x.head_begin = x.begin;
  x.bounds = RequestBounds(x.begin);
  return read_head();
}

HttpSession::Step HttpSession::read_head() {
  Exchange& x = exchange_;
  switch (x.bounds.scan(x.buffer.data(), x.end)) {
    case RequestBounds::Found::bad: return refuse(replies_.bad_request);
    case RequestBounds::Found::bad_version: return refuse(replies_.version_not_supported);
    case RequestBounds::Found::head: break;
    case RequestBounds::Found::more:
    case RequestBounds::Found::done:
      // A full buffer that can't grow holds a head too large to finish, or one that all the
      // unfinished heads together have no room left for.
      if (x.end == x.buffer.size() && kept_from() == 0 &&
          (x.buffer.size() == max_head_bytes || !grow()))
        return refuse(replies_.too_large);
      return Step::wait;
  }
  // The head is whole: the parser's answer can't depend on any byte to come.
  const std::string_view head(x.buffer.data() + x.head_begin, x.bounds.scanned() - x.head_begin);
  HeadParser parser(head.data());
  error_code ec;
  const std::size_t used = parser.put(asio::const_buffer(head.data(), head.size()), ec);
  if (ec) return refuse(ec == http::error::header_limit ? replies_.too_large : replies_.bad_request);
  if (used != head.size() || !parser.is_header_done()) return refuse(replies_.bad_request);
  x.begin = x.bounds.scanned();
  const Step decided = decide(head, parser);
  return decided == Step::more ? read_body() : decided;
}

// The body is passed over as it comes; the request is answered once it has ended.
HttpSession::Step HttpSession::read_body() {
  Exchange& x = exchange_;
  if (!x.bounds.done()) {
    const RequestBounds::Found found = x.bounds.scan(x.buffer.data(), x.end);
    x.begin = x.bounds.scanned();
    if (found == RequestBounds::Found::bad) return refuse(replies_.bad_request);
    if (found != RequestBounds::Found::done) return Step::wait;
  }
  emit_reply();
  return exchange_.phase == Phase::closed ? Step::stop : Step::more;
}

HttpSession::Step HttpSession::parse_one() {
  switch (exchange_.phase) {
    case Phase::between_requests: return start_request();
    case Phase::head: return read_head();
    case Phase::body: return read_body();
    case Phase::closed: break;
  }
  return Step::stop;
}

HttpSession::Batch HttpSession::next() {
  Exchange& x = exchange_;
  out_count_ = 0;
  if (!x.sent_location.empty()) x.sent_location = {};  // the last batch is written
  if (x.phase == Phase::closed) return {.buffers = {}, .close = true, .wants_read = false};
  std::memcpy(date_, current_http_date(), http_date_size);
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
  const bool closed = x.phase == Phase::closed;
  const Batch batch{.buffers = std::span<const asio::const_buffer>(out_.data(), out_count_),
                    .close = closed,
                    .wants_read = !closed && wants_read,
                    .ends_cleanly = closed && !x.refused && x.begin == x.end};
  if (closed) {
    // Nothing more is read: the buffer and its share of the budget go at once.
    x.buffer = {};
    x.begin = x.end = x.head_begin = 0;
  } else if (x.phase == Phase::between_requests && x.begin == x.end) {
    x.begin = x.end = x.head_begin = 0;
  }
  // A big buffer whose head is answered goes now, not when the next bytes come: the reply
  // may wait long for room to be written.
  if (x.buffer.counted() && x.phase != Phase::head) make_room();
  return batch;
}

}  // namespace kivo
