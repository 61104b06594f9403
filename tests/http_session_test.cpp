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

const std::string page_reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                               "Date: D\r\nContent-Length: 11\r\n\r\n" + page;
const std::string head_reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                               "Date: D\r\nContent-Length: 11\r\n\r\n";
const std::string page_close = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                               "Date: D\r\nContent-Length: 11\r\nConnection: close\r\n\r\n" + page;

struct ReplyCase {
  std::string name, request, reply;
  bool closed;
};

TEST(HttpSession, AnswersEachKindOfRequest) {
  const std::vector<ReplyCase> cases = {
      {"get root", get("/"), page_reply, false},
      {"host forms", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n" + std::string("GET / HTTP/1.1\r\nHost:\r\n\r\n"),
       page_reply + page_reply, false},
      {"post with body and query", "POST /a/b?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
       page_reply, false},
      {"any method name", "BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n", page_reply, false},
      {"head has no body", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", head_reply, false},
      {"trailing slash is clean", get("/a/b/"), page_reply, false},
      {"dots are compared raw", get("/%2e%2e/x"), page_reply, false},
      {"absolute form", get("http://example.com/p?q=1"), page_reply, false},
      {"absolute form without path", get("http://example.com"), page_reply, false},
      {"absolute form, unclean path", get("http://example.com//x?q"), redirect("/x?q"), false},
      {"redirect", get("/a/../b"), redirect("/b"), false},
      {"head redirect", "HEAD //x HTTP/1.1\r\nHost: h\r\n\r\n", redirect("/x"), false},
      {"options asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n", false},
      {"asterisk with get", get("*"), refusal("400 Bad Request"), true},
      {"1.1 with close", get("/", "Connection: close\r\n"), page_close, true},
      {"close among tokens", get("/", "Connection: keep-alive, Close\r\n"), page_close, true},
      {"1.0 closes", "GET / HTTP/1.0\r\n\r\n", page_close, true},
      {"later minor versions read as 1.1", "GET / HTTP/1.2\r\nHost: h\r\n\r\n" + std::string(
           "GET / HTTP/1.9\r\nHost: h\r\n\r\n"), page_reply + page_reply, false},
      {"empty lines before the request line", "\r\n\n\r\n" + get("/"), page_reply, false},
      {"empty line after a body",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx\r\n" + get("/"),
       page_reply + page_reply, false},
      {"too many empty lines first", std::string(9, '\n') + get("/"), refusal("400 Bad Request"),
       true},
      {"1.0 redirect closes", "GET //x HTTP/1.0\r\n\r\n", redirect("/x", "Connection: close\r\n"),
       true},
      {"asked to go on", "PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 100 Continue\r\n\r\n" + page_reply, false},
      {"no body to ask for", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", page_reply,
       false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: D\r\n"
       "Content-Length: 11\r\nConnection: keep-alive\r\n\r\n" + page,
       false},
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
  EXPECT_EQ(got.replies, page_reply + redirect("/x") +
                             "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n" +
                             "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                             "Date: D\r\nContent-Length: 11\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.closed);
}

TEST(HttpSession, AnswersMorePipelinedRequestsThanOneWriteHolds) {
  // Redirects point into per-connection storage, so several in one read must not share it.
  std::string input, expected;
  for (int i = 0; i < 200; ++i) {
    const std::string name = std::to_string(i);
    input += i % 3 == 0 ? get("/" + name + "/../r" + name) : get("/" + name);
    expected += i % 3 == 0 ? redirect("/r" + name) : page_reply;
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
  };
  for (const auto& [name, request] : cases) {
    for (const std::size_t chunk : {SIZE_MAX, std::size_t{1}}) {
      const Exchange got = converse(request + get("//next"), chunk);
      EXPECT_EQ(got.replies, page_reply + redirect("/next")) << name << ", read size " << chunk;
      EXPECT_FALSE(got.closed) << name;
    }
  }
}

TEST(HttpSession, StreamsALargeBodyThroughTheSmallBuffer) {
  const std::size_t size = 3 * 1024 * 1024;
  const std::string input = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                            std::to_string(size) + "\r\n\r\n" + std::string(size, 'x') + get("/");
  const Exchange got = converse(input);
  EXPECT_EQ(got.replies, page_reply + page_reply);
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
  ASSERT_EQ(whole.replies, page_reply + redirect("/b") +
                               "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                               "Date: D\r\nContent-Length: 11\r\nConnection: keep-alive\r\n\r\n" +
                               page + head_reply);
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
    session.release_buffer();  // as between requests on a real connection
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
  EXPECT_EQ(at_limit.replies, page_reply + page_reply);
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
    const std::size_t n = std::min(space.size(), bytes.size() - at);
    std::memcpy(space.data(), bytes.data() + at, n);
    session.received(n);
    at += n;
  }
}

// Unfinished heads share one budget: a head that would take it past its limit is refused with
// 431 while the heads within it are read and answered, and every byte taken is given back.
TEST(HttpSession, RefusesAHeadPastTheSharedBudget) {
  HeadBudget budget(100 * 1024);
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(60 * 1024, 'a');
  {
    HttpSession first(replies(), budget);
    EXPECT_EQ(feed(first, start), std::pair(std::string(), false));
    EXPECT_GT(budget.held(), 60u * 1024);
    {
      HttpSession second(replies(), budget);  // its connection ends with the refusal
      EXPECT_EQ(feed(second, start),
                std::pair(refusal("431 Request Header Fields Too Large"), true));
    }
    EXPECT_EQ(feed(first, "\r\n\r\n"), std::pair(page_reply, false));
    // The big buffer goes with the head it held, and its bytes go back to the budget.
    feed(first, get("/"));
    EXPECT_EQ(budget.held(), 0u);
    HttpSession third(replies(), budget);
    EXPECT_EQ(feed(third, start + "\r\n\r\n"), std::pair(page_reply, false));
  }
  EXPECT_EQ(budget.held(), 0u);
}

TEST(HttpSession, AnswersWhatCameBeforeARefusal) {
  const Exchange got = converse(get("/") + "GET / HTTP/1.1\r\n\r\n" + get("/"));
  EXPECT_EQ(got.replies, page_reply + refusal("400 Bad Request"));
  EXPECT_TRUE(got.closed);
}

}  // namespace
}  // namespace kivo
