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

// A Location leads to the page, with nothing left to clean.
bool leads_to_the_page(std::string_view location) {
  return kivo::route(location, false).answer == kivo::Answer::page;
}

// Checks every reply in `written` and blanks the Date values so that two exchanges compare.
// Returns whether the last reply said the connection closes.
bool check_replies(std::string& written) {
  const kivo::RepliesRead read = kivo::read_replies(written, page, leads_to_the_page);
  if (!read.broken.empty()) std::fprintf(stderr, "%s\n", read.broken.c_str());
  FUZZ_CHECK(read.broken.empty());
  return read.closing;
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
