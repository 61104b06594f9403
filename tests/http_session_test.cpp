#include "http_session.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "counted_allocations.h"
#include "leftovers.h"
#include "reply_texts.h"
#include "session_driver.h"

// Counts heap allocations made on this thread while counting is on.
thread_local bool counting_allocations = false;
thread_local std::size_t allocations = 0;

void* counted_allocation(std::size_t size) {
  if (counting_allocations) ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

namespace kivo {
namespace {

const std::string page = "<p>page</p>";

const PreparedReplies& replies() {
  static const PreparedReplies prepared(page);
  return prepared;
}

// The replies to `input` fed to one session at most `chunk` bytes a read, with every Date value
// checked for shape and then written as "D" so replies compare as text.
struct Exchange {
  std::string replies;
  bool closed = false;
  bool waiting = false;  // all the input was read and the session wanted more
  std::size_t largest_buffer = 0;
  std::size_t final_buffer = 0;
};

Exchange converse(std::string_view input, std::size_t chunk = SIZE_MAX) {
  const Conversation got =
      kivo::converse(replies(), input, [chunk](std::size_t, std::size_t) { return chunk; });
  EXPECT_EQ(got.broken, "") << "the session broke the contract of Batch";
  return {without_dates(got.written), got.closed, got.waiting, got.largest_buffer,
          got.final_buffer};
}

const std::string page_ok = page_reply(page);
const std::string head_ok = page_reply(page, stays_open, true);
const std::string page_close = page_reply(page, closes);
const std::string page_1_0 = page_reply(page, keeps_1_0);

struct ReplyCase {
  std::string name, request, reply;
  bool closed;
};

TEST(HttpSession, AnswersEachKindOfRequest) {
  const std::vector<ReplyCase> cases = {
      {"get root", get("/"), page_ok, false},
      {"host forms", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n" + std::string("GET / HTTP/1.1\r\nHost:\r\n\r\n"),
       page_ok + page_ok, false},
      {"post with body and query", "POST /a/b?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
       page_ok, false},
      {"any method name", "BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n", page_ok, false},
      {"head has no body", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", head_ok, false},
      {"trailing slash is clean", get("/a/b/"), page_ok, false},
      {"dots are compared raw", get("/%2e%2e/x"), page_ok, false},
      {"absolute form", get("http://example.com/p?q=1"), page_ok, false},
      {"absolute form without path", get("http://example.com"), page_ok, false},
      {"absolute form, unclean path", get("http://example.com//x?q"), redirect("/x?q"), false},
      {"redirect", get("/a/../b"), redirect("/b"), false},
      {"head redirect", "HEAD //x HTTP/1.1\r\nHost: h\r\n\r\n", redirect("/x"), false},
      {"options asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
       options_reply(), false},
      {"asterisk with get", get("*"), refusal("400 Bad Request"), true},
      {"1.1 with close", get("/", "Connection: close\r\n"), page_close, true},
      {"close among tokens", get("/", "Connection: keep-alive, Close\r\n"), page_close, true},
      {"1.0 closes", "GET / HTTP/1.0\r\n\r\n", page_close, true},
      {"later minor versions read as 1.1", "GET / HTTP/1.2\r\nHost: h\r\n\r\n" + std::string(
           "GET / HTTP/1.9\r\nHost: h\r\n\r\n"), page_ok + page_ok, false},
      {"empty lines before the request line", "\r\n\n\r\n" + get("/"), page_ok, false},
      {"empty line after a body",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx\r\n" + get("/"),
       page_ok + page_ok, false},
      {"too many empty lines first", std::string(9, '\n') + get("/"), refusal("400 Bad Request"),
       true},
      {"1.0 redirect closes", "GET //x HTTP/1.0\r\n\r\n", redirect("/x", closes),
       true},
      {"asked to go on", "PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx",
       go_on() + page_ok, false},
      {"no body to ask for", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", page_ok,
       false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", page_1_0, false},
      {"1.0 keep-alive, then close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       page_close, true},
  };
  for (const auto& c : cases) {
    const Exchange got = converse(c.request);
    EXPECT_EQ(got.replies, c.reply) << c.name;
    EXPECT_EQ(got.closed, c.closed) << c.name;
  }
}

TEST(HttpSession, AnswersPipelinedRequestsInOrder) {
  const std::string input = get("/") + get("//x") + "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n" +
                            "HEAD /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n" +
                            get("/never-answered");
  const Exchange got = converse(input);
  EXPECT_EQ(got.replies,
            page_ok + redirect("/x") + options_reply() + page_reply(page, closes, true));
  EXPECT_TRUE(got.closed);
}

TEST(HttpSession, AnswersMorePipelinedRequestsThanOneWriteHolds) {
  // Redirects point into per-connection storage, so several in one read must not share it.
  std::string input, expected;
  for (int i = 0; i < 200; ++i) {
    const std::string name = std::to_string(i);
    input += i % 3 == 0 ? get("/" + name + "/../r" + name) : get("/" + name);
    expected += i % 3 == 0 ? redirect("/r" + name) : page_ok;
  }
  const Exchange got = converse(input);
  EXPECT_EQ(got.replies, expected);
  EXPECT_FALSE(got.closed);
}

TEST(HttpSession, PassesOverBodiesSoTheNextRequestParses) {
  const std::string smuggled = get("/smuggled");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled},
      {"chunked with extension and trailer",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\n" +
           [&] {
             char size[16];
             std::snprintf(size, sizeof size, "%zx", smuggled.size());
             return std::string(size);
           }() +
           "\r\n" + smuggled + "\r\n0\r\nX-Trailer: t\r\n\r\n"},
      {"equal content lengths", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 2, 2\r\n\r\nab"},
      {"empty chunked body", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunk sizes with leading zeros",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "00000000000000001\r\nx\r\n00000000000000000\r\n\r\n"},
      {"the longest chunk-size line",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;a=" +
           std::string(4092, 'b') + "\r\nx\r\n0\r\n\r\n"},
  };
  for (const auto& [name, request] : cases) {
    for (const std::size_t chunk : {SIZE_MAX, std::size_t{1}}) {
      const Exchange got = converse(request + get("//next"), chunk);
      EXPECT_EQ(got.replies, page_ok + redirect("/next")) << name << ", read size " << chunk;
      EXPECT_FALSE(got.closed) << name;
    }
  }
}

TEST(HttpSession, StreamsALargeBodyThroughTheSmallBuffer) {
  const std::size_t size = 3 * 1024 * 1024;
  const std::string input = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                            std::to_string(size) + "\r\n\r\n" + std::string(size, 'x') + get("/");
  const Exchange got = converse(input);
  EXPECT_EQ(got.replies, page_ok + page_ok);
  EXPECT_EQ(got.largest_buffer, HttpSession::small_buffer);
}

TEST(HttpSession, GivesTheSameRepliesHoweverTheBytesAreSplit) {
  const std::string input =
      get("/a") + "POST //b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n0\r\n\r\n" +
      "GET / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nz" +
      "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n";
  const Exchange whole = converse(input);
  ASSERT_FALSE(whole.closed);
  ASSERT_EQ(whole.replies, page_ok + redirect("/b") + page_1_0 + head_ok);
  EXPECT_EQ(converse(input, 1).replies, whole.replies);
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    HttpSession session(replies());
    std::string out;
    for (const std::string_view part : {std::string_view(input).substr(0, cut),
                                        std::string_view(input).substr(cut)}) {
      const auto space = session.read_space();
      ASSERT_GE(space.size(), part.size());
      std::memcpy(space.data(), part.data(), part.size());
      session.received(part.size());
      for (;;) {
        const auto batch = session.next();
        for (const auto& b : batch.buffers) out.append(static_cast<const char*>(b.data()), b.size());
        if (batch.wants_read || batch.close) break;
      }
    }
    EXPECT_EQ(without_dates(out), whole.replies) << "cut at " << cut;
  }
}

TEST(HttpSession, AnswersPagesWithoutAllocating) {
  if (!allocations_counted) GTEST_SKIP() << "allocations are not counted in this build";
  const std::string requests = get("/a?b") + "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n" +
                               "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "3\r\nabc\r\n0\r\n\r\n" +
                               "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n";
  HttpSession session(replies());
  std::size_t replies_seen = 0;
  for (int round = 0; round < 50; ++round) {
    counting_allocations = round > 0;  // the first round may set up per-thread state
    const auto space = session.read_space();
    std::memcpy(space.data(), requests.data(), requests.size());
    session.received(requests.size());
    const HttpSession::Batch batch = session.next();
    replies_seen += batch.buffers.size();
    if (session.idle()) session.restart();  // as its pool does between requests
    counting_allocations = false;
    ASSERT_TRUE(batch.wants_read);
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(replies_seen, 50u * (4 + 3 + 4 + 3));
}

// A head of exactly `size` bytes.
std::string head_of(std::size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'f') + end;
}

TEST(HttpSession, RefusesAHeadOverTheLimit) {
  const Exchange at_limit = converse(head_of(max_head_bytes) + get("/"));
  EXPECT_EQ(at_limit.replies, page_ok + page_ok);
  EXPECT_FALSE(at_limit.closed);
  EXPECT_EQ(at_limit.final_buffer, HttpSession::small_buffer) << "the big buffer is given back";

  const Exchange over = converse(head_of(max_head_bytes + 1));
  EXPECT_EQ(over.replies, refusal("431 Request Header Fields Too Large"));
  EXPECT_TRUE(over.closed);

  // A head that never ends is refused as soon as the limit is reached.
  const Exchange endless = converse("GET / HTTP/1.1\r\nX: " + std::string(2 * max_head_bytes, 'a'));
  EXPECT_EQ(endless.replies, refusal("431 Request Header Fields Too Large"));
}

TEST(HttpSession, RefusesMalformedRequestsAndStopsReading) {
  const std::string bad = refusal("400 Bad Request");
  const std::vector<ReplyCase> cases = {
      {"1.1 without host", "GET / HTTP/1.1\r\n\r\n", bad, true},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad, true},
      {"two hosts in 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", bad, true},
      {"host with a space", "GET / HTTP/1.1\r\nHost: bad host\r\n\r\n", bad, true},
      {"host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", bad, true},
      {"conflicting lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       bad, true},
      {"length list that conflicts", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1, 2\r\n\r\nab",
       bad, true},
      {"negative length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", bad, true},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       bad, true},
      {"chunked and length",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
       bad, true},
      {"coding other than chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nxx",
       bad, true},
      {"a coding that is not decoded",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       refusal("501 Not Implemented"), true},
      {"a coding that is not decoded, in a field of its own",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       refusal("501 Not Implemented"), true},
      {"a coding with white space around a parameter's =",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: x;a = b, chunked\r\n\r\n0\r\n\r\n",
       refusal("501 Not Implemented"), true},
      {"chunk-size line past its limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;a=" +
           std::string(4093, 'b') + "\r\nx\r\n0\r\n\r\n",
       bad, true},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", bad,
       true},
      {"control byte in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x01z\r\n\r\n", bad, true},
      {"nul in a value", std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\0z\r\n\r\n", 33), bad, true},
      {"delete byte in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x7fz\r\n\r\n", bad, true},
      {"folded field", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", bad, true},
      {"space before the first field", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", bad, true},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", bad, true},
      {"bare line feeds", "GET / HTTP/1.1\nHost: h\n\n", bad, true},
      {"no version", "GET /\r\n\r\n", bad, true},
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", bad, true},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"empty method", " / HTTP/1.1\r\nHost: h\r\n\r\n", bad, true},
      {"version 2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
       refusal("505 HTTP Version Not Supported"), true},
      {"version 0.9", "GET / HTTP/0.9\r\n\r\n", refusal("505 HTTP Version Not Supported"), true},
      {"version not in its form", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", bad, true},
  };
  for (const auto& c : cases) {
    // Whatever follows a refused request is never answered.
    const Exchange got = converse(c.request + get("/"));
    EXPECT_EQ(got.replies, c.reply) << c.name;
    EXPECT_EQ(got.closed, c.closed) << c.name;
  }
}

// Each a whole request, sent alone with nothing after it, whole and a byte at a time: each is
// answered at once, never left waiting for bytes that would only supply what it lacks.
TEST(HttpSession, AnswersEveryWholeRequestSentAlone) {
  const std::string bad = refusal("400 Bad Request");
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<ReplyCase> cases = {
      {"version missing", "GET / \r\n\r\n", bad, true},
      {"version H", "GET / H\r\n\r\n", bad, true},
      {"version HT", "GET / HT\r\n\r\n", bad, true},
      {"version HTTP/1.", "GET / HTTP/1.\r\nHost: h\r\n\r\n", bad, true},
      {"bare LF last line", "GET / HTTP/1.1\r\nHost: h\r\n\n", bad, true},
      {"white space line last", "GET / HTTP/1.1\r\nHost: h\r\n \r\n", bad, true},
      {"tab line before the last", "GET / HTTP/1.1\r\nHost: h\r\n\t\r\n\r\n", bad, true},
      {"CR alone at the end", "GET / HTTP/1.1\r\nHost: h\r\n\r\r", bad, true},
      {"bare LF in a trailer", chunked + "0\r\nT: x\n\r\n", bad, true},
      {"control byte in a trailer", chunked + "0\r\nT: \x01\r\n\r\n", bad, true},
      {"LF-terminated head", "GET / HTTP/1.1\nHost: h\n\n", bad, true},
      {"unterminated quoted extension", chunked + "1;a=\"\r\nx\r\n0\r\n\r\n", bad, true},
      {"chunked x", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked x\r\n\r\n0\r\n\r\n",
       bad, true},
      {"chunked;", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked;\r\n\r\n0\r\n\r\n",
       bad, true},
      {"chunked@", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked@\r\n\r\n0\r\n\r\n",
       bad, true},
      {"major version 2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n",
       refusal("505 HTTP Version Not Supported"), true},
      // HTTP/1.0 can't frame a body by chunks: the message is answered and the connection closes.
      {"1.0 with Transfer-Encoding",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       page_close, true},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : {SIZE_MAX, std::size_t{1}}) {
      const Exchange got = converse(c.request, chunk);
      EXPECT_EQ(got.replies, c.reply) << c.name << ", read size " << chunk;
      EXPECT_EQ(got.closed, c.closed) << c.name << ", read size " << chunk;
      EXPECT_FALSE(got.waiting) << c.name << ", read size " << chunk;
    }
  }
  // HTTP/1.0 with Transfer-Encoding: what follows the message is not read as a request.
  const Exchange after = converse(
      "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + get("/"));
  EXPECT_EQ(after.replies, page_close);
}

// Feeds `bytes` to `session` as a connection would; what it wrote, and whether it closed.
std::pair<std::string, bool> feed(HttpSession& session, std::string_view bytes) {
  std::string written;
  for (std::size_t at = 0;;) {
    const HttpSession::Batch batch = session.next();
    for (const auto& buffer : batch.buffers)
      written.append(static_cast<const char*>(buffer.data()), buffer.size());
    if (batch.close) return {without_dates(written), true};
    if (!batch.wants_read) continue;
    if (at == bytes.size()) return {without_dates(written), false};
    const auto space = session.read_space();
    if (space.size() == 0) continue;  // no room: the next batch refuses
    const std::size_t n = std::min(space.size(), bytes.size() - at);
    std::memcpy(space.data(), bytes.data() + at, n);
    session.received(n);
    at += n;
  }
}

// Unfinished heads share one budget: a head that would take it past its limit is refused with
// 503 while the heads within it are read and answered, and every byte taken is given back.
TEST(HttpSession, RefusesAHeadPastTheSharedBudget) {
  ClientBudget budget(100 * 1024);
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(60 * 1024, 'a');
  {
    HttpSession first(replies(), budget);
    EXPECT_EQ(feed(first, start), std::pair(std::string(), false));
    EXPECT_GT(budget.held(), 60u * 1024);
    {
      HttpSession second(replies(), budget);  // its connection ends with the refusal
      EXPECT_EQ(feed(second, start), std::pair(refusal("503 Service Unavailable"), true));
    }
    EXPECT_EQ(feed(first, "\r\n\r\n"), std::pair(page_ok, false));
    // The big buffer goes with the head it held, and its bytes go back to the budget but for
    // a read buffer's.
    feed(first, get("/"));
    EXPECT_EQ(budget.held(), HeldBytes::small_size);
    HttpSession third(replies(), budget);
    EXPECT_EQ(feed(third, start + "\r\n\r\n"), std::pair(page_ok, false));
  }
  EXPECT_EQ(budget.held(), 0u);
}

// A redirect's long location is held until its batch is written, and counts in the budget that
// unfinished heads share: one that doesn't fit is refused with 503, and none is kept after.
TEST(HttpSession, CountsALocationInTheSharedBudget) {
  ClientBudget budget(48 * 1024);
  // Each byte is three in the Location: 30 KiB with the head's 16 KiB buffer fit, 42 KiB don't.
  const std::string long_path(10 * 1024, '\xff');
  {
    HttpSession session(replies(), budget);
    const auto [written, closed] = feed(session, get("//" + long_path));
    std::string location = "/";
    for (std::size_t i = 0; i < long_path.size(); ++i) location += "%FF";
    EXPECT_EQ(written, redirect(location));
    EXPECT_FALSE(closed);
    EXPECT_GE(budget.held(), 30u * 1024) << "the location is counted while its batch is out";
    EXPECT_TRUE(session.next().wants_read);
    EXPECT_EQ(budget.held(), HeldBytes::small_size)
        << "the location goes once its batch is written, the read buffer stays";
    EXPECT_TRUE(session.idle());
  }
  {
    HttpSession session(replies(), budget);
    const auto [written, closed] = feed(session, get("//" + long_path + long_path.substr(0, 4096)));
    EXPECT_EQ(written, refusal("503 Service Unavailable"));
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(budget.held(), 0u);
}

// Stands for the transport: asked to make room, it gives back what the clients it closes held,
// as `frees` says, and tells whether it freed anything.
class RoomMaker final : public MakesRoom {
 public:
  RoomMaker(std::vector<HeldBytes> holders, bool says_freed)
      : holders_(std::move(holders)), says_freed_(says_freed) {}
  bool make_room(std::size_t bytes) override {
    asked_for.push_back(bytes);
    holders_.clear();
    return says_freed_;
  }
  std::vector<std::size_t> asked_for;

 private:
  std::vector<HeldBytes> holders_;
  bool says_freed_;
};

// When the budget has no room, the session asks once for room to be made and tries again; what
// still doesn't fit is refused with 503, never 431. Every byte held for a client counts: the
// read buffer, and a Location however short.
TEST(HttpSession, AsksForRoomOnceWhenTheBudgetIsFull) {
  const std::string big_head = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(10'000, 'a') + "\r\n\r\n";
  // As Locations: 6,001 bytes, and exactly as many as a small read buffer holds.
  const std::string long_path(2'000, '\xff'), small_path(1'365, '\xff');
  const auto encoded = [](const std::string& path) {
    std::string location = "/";
    for (std::size_t i = 0; i < path.size(); ++i) location += "%FF";
    return location;
  };
  const std::string long_location = encoded(long_path);
  ASSERT_EQ(encoded(small_path).size(), HeldBytes::small_size);
  const std::string no_room = refusal("503 Service Unavailable");
  constexpr std::size_t read_buffer = HeldBytes::small_size;
  const struct {
    std::string name, request;
    std::size_t spare;  // of the budget, besides what others hold
    bool others_hold, room_maker, says_freed;
    std::string reply;
    std::vector<std::size_t> asked_for;
  } cases[] = {
      {"a big head, room made", big_head, read_buffer, true, true, true, page_ok, {16384}},
      {"a big head, no room made", big_head, read_buffer, true, true, false, no_room, {16384}},
      {"a big head, room said to be made but still none", big_head, read_buffer, false, true, true,
       no_room, {16384}},
      {"a big head, no one to ask", big_head, read_buffer, false, false, false, no_room, {}},
      {"a small request within the room left", get("/"), read_buffer, false, true, false, page_ok,
       {}},
      {"a small request, room made for its read buffer", get("/"), 0, true, true, true, page_ok,
       {read_buffer}},
      {"a small request, no room for its read buffer", get("/"), 0, true, true, false, no_room,
       {read_buffer}},
      {"a short location, room made", get("//a/../b"), read_buffer, true, true, true,
       redirect("/b"), {2}},
      {"a short location, no room made", get("//a/../b"), read_buffer, true, true, false, no_room,
       {2}},
      {"a location as long as a small buffer", get("//" + small_path), read_buffer, true, true,
       true, redirect(encoded(small_path)), {read_buffer}},
      {"a long location, room made", get("//" + long_path), read_buffer, true, true, true,
       redirect(long_location), {long_location.size()}},
      {"a long location, no room made", get("//" + long_path), read_buffer, true, true, false,
       no_room, {long_location.size()}},
  };
  for (const auto& c : cases) {
    // The budget is full but for `spare`: others hold the rest, or a stranger that never gives
    // way.
    ClientBudget budget(64 * 1024 + c.spare);
    std::vector<HeldBytes> holders;
    holders.push_back(HeldBytes::budgeted(budget, 64 * 1024));
    HeldBytes stranger = c.others_hold ? HeldBytes() : std::move(holders.back());
    if (!c.others_hold) holders.clear();
    RoomMaker room_maker(std::move(holders), c.says_freed);
    {
      HttpSession session(replies(), budget, c.room_maker ? &room_maker : nullptr);
      const auto [written, closed] = feed(session, c.request);
      EXPECT_EQ(written, c.reply) << c.name;
      EXPECT_EQ(closed, c.reply == no_room) << c.name;
      EXPECT_EQ(room_maker.asked_for, c.asked_for) << c.name;
    }
    stranger = {};
    EXPECT_EQ(budget.held(), 0u) << c.name << ": every share given back";
  }
}

// What a session holds of the budget, by which the transport ranks whom to close for room.
TEST(HttpSession, SaysHowMuchOfTheBudgetItHolds) {
  ClientBudget budget(1024 * 1024);
  HttpSession session(replies(), budget);
  EXPECT_EQ(session.budget_held(), 0u) << "new";
  feed(session, "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(5'000, 'a'));
  EXPECT_EQ(session.budget_held(), 16384u) << "a big head's buffer";
  EXPECT_EQ(session.budget_held(), budget.held());
  feed(session, std::string(20'000, 'a'));
  EXPECT_EQ(session.budget_held(), 65536u) << "grown again";
  feed(session, "\r\n\r\n");
  EXPECT_EQ(session.budget_held(), HeldBytes::small_size) << "answered, back to a read buffer";
  feed(session, get("//a"));
  EXPECT_EQ(session.budget_held(), HeldBytes::small_size + 2) << "a short location";
  const std::string long_path(2'000, '\xff');
  const auto [written, closed] = feed(session, get("//" + long_path));
  ASSERT_FALSE(closed) << written;
  EXPECT_EQ(session.budget_held(), HeldBytes::small_size + 1 + 3 * long_path.size())
      << "a long location being written";
  EXPECT_EQ(session.budget_held(), budget.held());
  session.next();
  EXPECT_EQ(session.budget_held(), HeldBytes::small_size) << "the location goes once written";
  session.restart();
  EXPECT_EQ(budget.held(), 0u) << "a session back in its pool holds nothing";
}

// Read buffers count in the budget whether new or from their thread's pool: past it a session
// gets none, and its request is refused with 503; each given back makes room for another.
TEST(HttpSession, ReadBuffersCountInTheBudget) {
  ClientBudget budget(2 * HeldBytes::small_size);
  const std::string half = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int round = 0; round < 2; ++round) {  // the second takes pooled buffers
    HttpSession first(replies(), budget), second(replies(), budget);
    EXPECT_EQ(feed(first, half), std::pair(std::string(), false));
    EXPECT_EQ(feed(second, half), std::pair(std::string(), false));
    EXPECT_EQ(budget.held(), 2 * HeldBytes::small_size);
    {
      HttpSession third(replies(), budget);
      EXPECT_EQ(feed(third, half), std::pair(refusal("503 Service Unavailable"), true));
    }
    first.restart();
    HttpSession fourth(replies(), budget);
    EXPECT_EQ(feed(fourth, get("/")), std::pair(page_ok, false)) << "round " << round;
  }
  EXPECT_EQ(budget.held(), 0u);
}

// What one connection left in a session never changes what the next one gets: a session handed
// back when idle, or restarted whatever it held, answers as a new one does.
TEST(HttpSession, KeepsNothingOfTheConnectionBefore) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::string> next_sends = {
      std::string(8, '\n') + get("/"),
      get("/"),
      get("//b"),
      "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      chunked + "1\r\nx\r\n0\r\n\r\n" + get("/"),
      "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n" + get("/"),
  };
  for (const std::string& b : next_sends) {
    HttpSession fresh(replies());
    const auto alone = feed(fresh, b);
    for (const auto& [name, a] : leftovers()) {
      HttpSession session(replies());
      feed(session, a);
      session.restart();  // as its pool does when the connection gives the session back
      EXPECT_EQ(feed(session, b), alone) << name << ", then " << b;
    }
  }
  EXPECT_EQ(process_client_budget().held(), 0u);
}

TEST(HttpSession, AnswersWhatCameBeforeARefusal) {
  const Exchange got = converse(get("/") + "GET / HTTP/1.1\r\n\r\n" + get("/"));
  EXPECT_EQ(got.replies, page_ok + refusal("400 Bad Request"));
  EXPECT_TRUE(got.closed);
}

}  // namespace
}  // namespace kivo
