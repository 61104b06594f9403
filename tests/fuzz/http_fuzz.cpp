// One connection's whole request -> reply path, fed from memory the way the socket loop feeds
// it: next(), write the batch, read when asked. The input is what the client sends; it goes in
// whole, in uneven pieces, and (when short) a byte at a time. Every way must end in replies
// and/or a close within a bounded number of steps, write nothing after the close, and produce
// the same replies however split; each reply is well-formed HTTP/1.1 with a known status. Then
// the client ends the head it was sending: a whole head is answered or closed at once, never
// left waiting for more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "http_session.h"
#include "../reply_texts.h"
#include "../session_driver.h"

namespace {

constexpr std::string_view page = "<!doctype html><title>kivo</title><p>page</p>\n";

const kivo::PreparedReplies& replies() {
  static const kivo::PreparedReplies prepared(page);
  return prepared;
}

struct Exchange {
  std::string written;
  bool closed = false;
  bool waiting_in_head = false;
};

// `piece` bounds each read; 0 asks for uneven pieces drawn from the input's length.
Exchange converse(std::string_view input, std::size_t piece) {
  std::uint32_t state = static_cast<std::uint32_t>(input.size()) * 2654435761u + 1;
  const kivo::Conversation got =
      kivo::converse(replies(), input, [&state, piece](std::size_t, std::size_t most) {
        if (piece != 0) return std::min(most, piece);
        state = state * 1103515245u + 12345u;
        return std::min<std::size_t>(most, 1 + (state >> 16) % 97);
      });
  if (!got.broken.empty()) std::fprintf(stderr, "the session broke: %s\n", got.broken.c_str());
  FUZZ_CHECK(got.broken.empty());
  return {got.written, got.closed, got.waiting_in_head};
}

bool known_status(std::string_view code) {
  for (std::string_view known : kivo::reply_statuses)
    if (code == known) return true;
  return false;
}

bool known_field(std::string_view name) {
  for (std::string_view known : kivo::reply_fields)
    if (name == known) return true;
  return false;
}

bool is_http_date(std::string_view value) {
  if (value.size() != kivo::http_date_size || !value.ends_with(" GMT")) return false;
  return value[3] == ',' && value[4] == ' ' && value[7] == ' ' && value[11] == ' ' &&
         value[16] == ' ' && value[19] == ':' && value[22] == ':';
}

// Checks every reply in `written` and blanks the Date values so that two exchanges compare.
// Returns whether the last reply said the connection closes.
bool check_replies(std::string& written) {
  std::size_t at = 0;
  bool closing = false;
  while (at < written.size()) {
    FUZZ_CHECK(!closing);  // nothing after a reply that closes
    std::string_view rest = std::string_view(written).substr(at);
    FUZZ_CHECK(rest.starts_with("HTTP/1.1 "));
    if (rest.starts_with(kivo::go_on())) {  // before a body the client holds back
      at += kivo::go_on().size();
      continue;
    }
    const std::size_t head_size = rest.find("\r\n\r\n");
    FUZZ_CHECK(head_size != std::string_view::npos);
    const std::string_view head = rest.substr(0, head_size + 2);
    const std::size_t status_end = head.find("\r\n");
    FUZZ_CHECK(known_status(head.substr(9, status_end - 9)));
    const std::string_view status = head.substr(9, 3);

    std::size_t length = SIZE_MAX, dates = 0, lengths = 0;
    bool has_location = false;
    for (std::size_t line = status_end + 2; line < head.size();) {
      const std::size_t end = head.find("\r\n", line);
      const std::string_view field = head.substr(line, end - line);
      const std::size_t colon = field.find(": ");
      FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
      const std::string_view name = field.substr(0, colon), value = field.substr(colon + 2);
      if (name == "Date") {
        ++dates;
        FUZZ_CHECK(is_http_date(value));
        std::memset(written.data() + at + line + colon + 2, 'D', value.size());
      } else if (name == "Content-Length") {
        ++lengths;
        FUZZ_CHECK(!value.empty() && value.size() < 10 &&
                   value.find_first_not_of("0123456789") == std::string_view::npos);
        length = std::stoul(std::string(value));
      } else if (name == "Connection") {
        FUZZ_CHECK(value == "close" || value == "keep-alive");
        closing = value == "close";
      } else if (name == "Location") {
        has_location = true;
        FUZZ_CHECK(value.starts_with('/'));
        FUZZ_CHECK(kivo::route(value, false).answer == kivo::Answer::page);
      } else {
        FUZZ_CHECK(known_field(name));
      }
      line = end + 2;
    }
    FUZZ_CHECK(dates == 1 && lengths == 1);
    FUZZ_CHECK(has_location == (status == "307"));
    at += head_size + 4;
    const std::string_view body = std::string_view(written).substr(at);
    if (status == "200" && length == page.size()) {
      if (body.starts_with(page)) at += page.size();  // not a HEAD request
    } else {
      FUZZ_CHECK(status != "200" || length == 0);
      FUZZ_CHECK(status == "200" || status == "307" || closing);  // refusals close
      FUZZ_CHECK(body.size() >= length);
      at += length;
    }
  }
  return closing;
}

// The same client bytes must get the same replies however the reads split them.
void check_same(const Exchange& expected, const Exchange& got, const char* how) {
  if (got.written == expected.written && got.closed == expected.closed) return;
  std::fprintf(stderr, "fed whole (%s):\n%s\nfed %s (%s):\n%s\n",
               expected.closed ? "closed" : "open", expected.written.c_str(), how,
               got.closed ? "closed" : "open", got.written.c_str());
  FUZZ_CHECK(!"replies depend on how the reads split the bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Exchange whole = converse(input, SIZE_MAX);
  const bool closing = check_replies(whole.written);
  FUZZ_CHECK(closing == whole.closed);

  Exchange uneven = converse(input, 0);
  check_replies(uneven.written);
  check_same(whole, uneven, "in uneven pieces");

  if (size <= 4096) {
    Exchange bytewise = converse(input, 1);
    check_replies(bytewise.written);
    check_same(whole, bytewise, "a byte at a time");
  }

  // The client ends the head: the blank line after what it sent.
  if (whole.waiting_in_head) {
    Exchange ended = converse(std::string(input) + "\r\n\r\n", SIZE_MAX);
    check_replies(ended.written);
    if (ended.waiting_in_head) std::fprintf(stderr, "a whole head is left waiting\n");
    FUZZ_CHECK(!ended.waiting_in_head);
  }
  return 0;
}
