// kivo seen from outside: its HTTP side, driven over raw loopback sockets.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <ctime>
#include <sstream>
#include <thread>

#include "blackbox/kivo.h"
#include "blackbox/output.h"

namespace kivo::blackbox {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Drives a running kivo with raw request bytes over loopback TCP and checks the replies that come
// back. Http starts a new server for each test, fetches the page once and keeps it as the
// reference that expect_page compares later replies with. Many tests send several requests on one
// connection and then ask what_next whether it is open or closed, so a stray or missing byte
// upsets the next check. TearDown requires kivo to be running still. AcceptErrors stands outside
// the fixture because it needs a server started with a low descriptor limit.
class Http : public testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    ASSERT_GT(port_, 0);
    kivo_ = start(kivo_spawn({"-p", port_arg(port_)}, environment(home_.path())));
    ASSERT_TRUE(kivo_.ready) << kivo_.process->err();
    const auto first = fetch(port_);
    ASSERT_TRUE(first && first->status == 200);
    page_ = first->body;
  }

  void TearDown() override {
    // Google Test calls TearDown even when SetUp stopped at a failed assertion, and process is
    // still empty if no free port was found, hence the test before the call.
    if (kivo_.process) EXPECT_TRUE(kivo_.process->running()) << "kivo ended; stderr: " << kivo_.process->err();
  }

  Connection connect(int family = AF_INET) {
    auto c = Connection::open(family, port_);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one
    // to return. After a failure the caller goes on with a default Connection.
    EXPECT_TRUE(c) << "cannot connect to port " << port_;
    return c ? std::move(*c) : Connection();
  }

  // Checks one reply to be the page, and says which one in a failure.
  void expect_page(const std::optional<Response>& r, const std::string& what, bool head = false) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller goes on
    // to its next read.
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 200) << what;
    EXPECT_EQ(r->header("content-type"), "text/html; charset=utf-8") << what;
    EXPECT_TRUE(r->header("date")) << what;
    if (head) {
      EXPECT_EQ(r->body, "") << what;
      // A reply to HEAD may leave Content-Length out, but when it is given it has to be the size
      // of the page that GET would have sent.
      if (const auto length = r->header("content-length")) EXPECT_EQ(*length, std::to_string(page_.size())) << what;
    } else {
      EXPECT_EQ(r->body, page_) << what;
    }
  }

  // Declared before kivo_, so it is destroyed after it and the HOME given to the server outlives
  // the object that holds the process.
  const Home home_{"[user]\n\temail = http@kivo.test\n"};
  int port_ = -1;
  Running kivo_;
  std::string page_;
};

TEST_F(Http, PageCarriesTheFacts) {
  // rfind with position 0 can match only at the very start, so this is a starts-with test.
  EXPECT_EQ(page_.rfind("<!doctype html>", 0), 0u);
  const auto facts = page_facts(page_);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->email, "http@kivo.test");
  EXPECT_FALSE(facts->os.empty());
}

TEST_F(Http, EveryMethodAndCleanPathGetsThePage) {
  // All 45 requests (6 methods by 7 targets, then 3 special ones) share this connection, so a
  // reply of the wrong length would spoil the ones after it.
  Connection c = connect();
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "BREW"}) {
    for (const char* target : {"/", "/favicon.ico", "/a/b/c", "/a/b/", "/?q=x%20y", "/a?b=c&d", "/index.html"}) {
      const std::string what = std::string(method) + " " + target;
      ASSERT_TRUE(c.send(request(method, target, "Content-Length: 0\r\n"))) << what;
      expect_page(c.read_response(), what);
    }
  }
  const std::vector<std::pair<const char*, std::string>> others = {
      {"another host", "GET / HTTP/1.1\r\nHost: elsewhere.invalid:99\r\n\r\n"},
      {"header names in any case", "GET / HTTP/1.1\r\nhOsT: a\r\ncontent-length: 0\r\n\r\n"},
      {"absolute-form target", "GET http://localhost/abs?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n"},
  };
  for (const auto& [what, bytes] : others) {
    ASSERT_TRUE(c.send(bytes)) << what;
    expect_page(c.read_response(), what);
  }
}

TEST_F(Http, UncleanPathsRedirectToTheCleanOne) {
  // Only the path is cleaned. Dots after the question mark stay, as in "//x?q=a/../b", and a
  // trailing slash survives "/a/./" but is not added for "/a/b/..".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/../b", "/b"},         {"//x", "/x"},         {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},         {"/a/..", "/"},        {"/..", "/"},
      {"/../x", "/x"},           {"/.", "/"},           {"//", "/"},
      {"/a//b/", "/a/b/"},       {"/a/./", "/a/"},      {"/a/../b/", "/b/"},
      {"/a/../b?x=1&y", "/b?x=1&y"}, {"//x?q=a/../b", "/x?q=a/../b"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    const auto r = fetch(port_, target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(r->header("location"), location);
  }
}

TEST_F(Http, HeadGetsHeadersWithoutBody) {
  Connection c = connect();
  // Both requests go out together. If the HEAD reply carried a body, its bytes would stand where
  // the status line of the GET reply is expected.
  ASSERT_TRUE(c.send(request("HEAD", "/") + request("GET", "/after-head")));
  expect_page(c.read_response(true), "HEAD", true);
  expect_page(c.read_response(), "GET after HEAD");
}

TEST_F(Http, OptionsAsteriskGetsAnEmptyReply) {
  Connection c = connect();
  ASSERT_TRUE(c.send(request("OPTIONS", "*") + request("GET", "/")));
  const auto r = c.read_response();
  ASSERT_TRUE(r) << c.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  expect_page(c.read_response(), "GET after OPTIONS *");
}

// Date may lag by up to a second, never more.
TEST_F(Http, DateHeaderFollowsTheClock) {
  Connection c = connect();
  for (int round = 0; round < 2; ++round) {
    // The pause outlasts the one second of lag allowed below. The clock moves on by at least 2 s,
    // so a date frozen at the first round's value falls under before - 1 in the second.
    if (round > 0) std::this_thread::sleep_for(2500ms);
    const time_t before = std::time(nullptr);
    ASSERT_TRUE(c.send(request("GET", "/")));
    const auto r = c.read_response();
    const time_t after = std::time(nullptr);
    ASSERT_TRUE(r && r->header("date"));
    std::tm tm{};
    const std::string date = *r->header("date");
    const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // strptime stops where the format ends, so the check for the terminating zero is what rejects
    // trailing text. timegm then reads the fields as UTC, whatever the time zone of the test
    // machine.
    ASSERT_TRUE(end && *end == '\0') << date;
    const time_t when = timegm(&tm);
    EXPECT_GE(when, before - 1) << date;
    EXPECT_LE(when, after) << date;
  }
}

TEST_F(Http, Http10ClosesUnlessKeepAliveIsAsked) {
  {
    Connection c = connect();
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
    expect_page(c.read_response(), "HTTP/1.0 without Host");
    EXPECT_STREQ(to_string(c.what_next()), "closed");
  }
  {
    Connection c = connect();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      expect_page(c.read_response(), "HTTP/1.0 keep-alive #" + std::to_string(i));
    }
    // An open connection can be shown only by waiting and seeing no close, so this check costs up
    // to 200 ms.
    EXPECT_STREQ(to_string(c.what_next(200ms)), "open");
  }
}

TEST_F(Http, Http11KeepsTheConnectionUntilCloseIsAsked) {
  Connection c = connect();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(c.send(request("GET", "/n" + std::to_string(i))));
    const auto r = c.read_response();
    // Asserted here and not through expect_page, so that the first bad reply ends the test instead
    // of repeating the failure for the rest of the 200 requests.
    ASSERT_TRUE(r && r->status == 200 && r->body == page_) << "request " << i << ": " << c.error();
  }
  EXPECT_STREQ(to_string(c.what_next(200ms)), "open");
  ASSERT_TRUE(c.send(request("GET", "/", "Connection: close\r\n")));
  expect_page(c.read_response(), "Connection: close");
  EXPECT_STREQ(to_string(c.what_next()), "closed");
}

TEST_F(Http, PipelinedRequestsAreAnsweredInOrder) {
  Connection c = connect();
  // The POST body "x=1" is exactly the 3 bytes announced. Were it left unread, the next request
  // line would begin "x=1GET /last" and the sixth reply would not be the page.
  ASSERT_TRUE(c.send(request("GET", "/one") + request("HEAD", "/") + request("GET", "/a/../b") +
                     request("OPTIONS", "*") + request("POST", "/", "Content-Length: 3\r\n") + "x=1" +
                     request("GET", "/last", "Connection: close\r\n")));
  expect_page(c.read_response(), "1: GET");
  expect_page(c.read_response(true), "2: HEAD", true);
  const auto redirect = c.read_response();
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 307);
  EXPECT_EQ(redirect->header("location"), "/b");
  const auto options = c.read_response();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->body, "");
  expect_page(c.read_response(), "5: POST");
  expect_page(c.read_response(), "6: GET");
  EXPECT_STREQ(to_string(c.what_next()), "closed");
}

// A body that looks like a request must be read past, not answered.
TEST_F(Http, RequestBodiesAreReadPast) {
  const std::string smuggled = request("GET", "/smuggled");
  // Chunk sizes are written in hexadecimal: a body of 26 bytes is announced as "1a".
  const auto hex = [](size_t n) { return in_format("%x", static_cast<int>(n)); };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"Content-Length", request("POST", "/", "Content-Length: " + std::to_string(smuggled.size()) + "\r\n") + smuggled},
      {"chunked", request("POST", "/", "Transfer-Encoding: chunked\r\n") + "5;ext=1\r\nhello\r\n" +
                      hex(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\nX-Trailer: t\r\n\r\n"},
      {"chunked, upper-case hex, no trailer", request("PUT", "/", "Transfer-Encoding: chunked\r\n") + "A\r\n0123456789\r\n0\r\n\r\n"},
  };
  for (const auto& [name, first] : cases) {
    SCOPED_TRACE(name);
    Connection c = connect();
    // A HEAD follows because its reply differs from a GET's. If the embedded request were answered
    // as well, a reply with a page would come where the bodiless one is due, and the closing check
    // would not hold.
    ASSERT_TRUE(c.send(first + request("HEAD", "/", "Connection: close\r\n")));
    expect_page(c.read_response(), "the request with a body");
    expect_page(c.read_response(true), "the HEAD after it", true);
    EXPECT_STREQ(to_string(c.what_next()), "closed");
  }
}

TEST_F(Http, LargeBodyStillGetsThePage) {
  Connection c = connect();
  const std::string body(4 << 20, 'b');
  ASSERT_TRUE(c.send(request("POST", "/", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body, 10s))
      << c.error();
  expect_page(c.read_response(), "POST of 4 MiB");
}

// A request head of exactly `size` bytes, blank line included.
std::string head_of_size(size_t size, bool close = true) {
  // request ends its text with a blank line, so the unfinished "X-Fill: " header comes back
  // followed by one CRLF. Cutting those 2 bytes leaves the header value open for the filler.
  const std::string start = request("GET", "/", close ? "Connection: close\r\nX-Fill: " : "X-Fill: ");
  const std::string end = "\r\n\r\n";
  const std::string prefix = start.substr(0, start.size() - 2);  // drop the blank line's CRLF
  // The filler takes what is left: with a prefix of 50 bytes, size 4,097 gives 4,097 - 50 - 4 =
  // 4,043 bytes. size must be at least the prefix plus 4, because the subtraction is unsigned and
  // would wrap round to a huge count.
  return prefix + std::string(size - prefix.size() - end.size(), 'f') + end;
}

// Large heads are served, and the connection goes on with the next request.
TEST_F(Http, RequestHeadsUpToOneMebibyteAreServed) {
  for (size_t size : {4'097, 65'536, 1'048'576}) {
    SCOPED_TRACE(size);
    Connection c = connect();
    ASSERT_TRUE(c.send(head_of_size(size, false) + request("GET", "/", "Connection: close\r\n")));
    expect_page(c.read_response(), "the large head");
    expect_page(c.read_response(), "the request after it");
  }
}

TEST_F(Http, OversizedRequestHeadGets431AndTheClientReceivesIt) {
  Connection c = connect();
  // The result of send is left unchecked, since the server may refuse and close before it has
  // taken all 1,052,673 bytes. What counts is that the 431 can still be read.
  c.send(head_of_size(1'048'576 + 4'096 + 1), 10s);
  const auto r = c.read_response();
  ASSERT_TRUE(r) << c.error();
  EXPECT_EQ(r->status, 431);
  EXPECT_STREQ(to_string(c.what_next()), "closed");
}

TEST_F(Http, MalformedRequestsGet400ThenClose) {
  // The cases are string_views made with the sv suffix because some contain NUL, at which a plain
  // C string would end. A hex escape takes in every hex digit after it, so "\x01c" is the single
  // byte 0x1C, which is still a control byte.
  const std::vector<std::pair<const char*, std::string_view>> cases = {
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n"sv},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"sv},
      {"two Host headers, cased apart", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n"sv},
      {"invalid Host value", "GET / HTTP/1.1\r\nHost: bad host\r\n\r\n"sv},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"sv},
      {"chunk longer than its size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n"sv},
      {"conflicting Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"sv},
      {"Content-Length list that disagrees", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 4\r\n\r\nabcd"sv},
      {"non-numeric Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n"sv},
      {"negative Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n"sv},
      {"control byte in a header value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\x01c\r\n\r\n"sv},
      {"NUL in a header value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\0c\r\n\r\n"sv},
      {"control byte in the target", "GET /a\x01z HTTP/1.1\r\nHost: a\r\n\r\n"sv},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n"sv},
      {"space in a header name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n"sv},
      {"header line without colon", "GET / HTTP/1.1\r\nHost: a\r\nBogus\r\n\r\n"sv},
      {"no target", "GET  HTTP/1.1\r\nHost: a\r\n\r\n"sv},
      {"bad version", "GET / HTTQ/1.1\r\nHost: a\r\n\r\n"sv},
      {"text garbage", "HELLO\r\n\r\n"sv},
      {"binary garbage", "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n"sv},
  };
  // Bytes the server will never parse are still in flight when it refuses; they must not
  // turn its close into a reset that destroys the reply.
  const std::string unread_tail(256 << 10, 'z');
  for (const auto& [name, bytes] : cases) {
    for (const bool tail : {false, true}) {
      SCOPED_TRACE(std::string(name) + (tail ? ", then 256 KiB more" : ""));
      Connection c = connect();
      // Send may fail here when the server closes while the 262,144 extra bytes are still being
      // written, so only the reply is asserted.
      c.send(std::string(bytes) + (tail ? unread_tail : ""));
      const auto r = c.read_response();
      ASSERT_TRUE(r) << c.error();
      EXPECT_EQ(r->status, 400);
      EXPECT_STREQ(to_string(c.what_next()), "closed");
    }
  }
  expect_page(fetch(port_), "a clean request after all of them");
}

TEST_F(Http, AnswersOnIpv4AndIpv6Loopback) {
  expect_page(fetch(port_, "/", AF_INET), "127.0.0.1");
  // The IPv4 check comes first, so it is made even on machines where the rest of the test is
  // skipped.
  if (!have_ipv6()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  expect_page(fetch(port_, "/", AF_INET6), "::1");
}

// Resets land while the server is still writing the pipelined replies.
TEST_F(Http, ClientsResettingMidPageLeaveTheServerServing) {
  std::string burst;
  for (int i = 0; i < 50; ++i) burst += request("GET", "/");
  for (int round = 0; round < 40; ++round) {
    Connection c = connect();
    ASSERT_TRUE(c.send(burst));
    // The amount asked for grows by round: 16 bytes in round 0, and in round 39 those 16 plus 50 *
    // 39 / 80, about 24 of the 50 pages. Each reset therefore comes before the replies have been
    // read to the end.
    c.read_some(16 + page_.size() * 50 * static_cast<size_t>(round) / 80);
    c.reset();
  }
  std::this_thread::sleep_for(200ms);
  expect_page(fetch(port_), "a client after the resets");
}

TEST_F(Http, ConcurrentClientsEachGetTheWholePage) {
  {
    Connection a = connect();
    Connection b = connect();
    ASSERT_TRUE(a.send(request("GET", "/")) && b.send(request("GET", "/")));
    // The second connection is read first although it sent last, so its reply must not depend on
    // the first client having taken its own.
    expect_page(b.read_response(), "second browser");
    expect_page(a.read_response(), "first browser");
  }
  constexpr int kClients = 8;
  constexpr int kRequests = 25;
  std::atomic<int> whole{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto c = Connection::open(AF_INET, port_);
      // A failed connection, send or reply raises no assertion in the thread. It only leaves the
      // total short of 8 * 25 = 200, which is checked after the joins.
      for (int n = 0; c && n < kRequests && c->send(request("GET", "/")); ++n) {
        const auto r = c->read_response();
        if (r && r->status == 200 && r->body == page_) ++whole;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(whole.load(), kClients * kRequests);
}

// Idle, half-sent and never-reading connections hold no one else up.
TEST_F(Http, IdleAndStalledConnectionsDoNotDelayANewClient) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1024) {
    // The test process holds over 300 sockets at once, so its soft limit is raised as far as the
    // hard limit allows. kivo was started in SetUp and is not affected; the new limit stays for
    // later tests in this process.
    files.rlim_cur = std::min<rlim_t>(1024, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  constexpr int kIdle = 300;
  std::vector<Connection> idle;
  std::vector<Connection> half_sent;
  for (int i = 0; i < kIdle; ++i) {
    Connection c = connect();
    ASSERT_TRUE(c.valid()) << "connection " << i;
    if (i % 2 == 0) {
      idle.push_back(std::move(c));
    } else {
      // The request stops inside the Host value, "lo", and the loop further down completes it with
      // "calhost" after the new client has been served.
      ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: lo"));
      half_sent.push_back(std::move(c));
    }
  }
  Connection stalled = connect();
  std::string flood;
  for (int i = 0; i < 4000; ++i) flood += request("GET", "/");
  stalled.send(flood, 1s);  // the server's replies pile up unread

  expect_page(fetch(port_), "a new client");
  for (size_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(half_sent[i].send("calhost\r\nConnection: close\r\n\r\n"));
    expect_page(half_sent[i].read_response(), "completed request " + std::to_string(i));
  }
  size_t still_open = 0;
  // Each comparison adds 0 or 1. With a limit of 0 ms the 150 idle connections are looked at
  // without waiting on them.
  for (auto& c : idle) still_open += c.what_next(0ms) == After::open;
  EXPECT_EQ(still_open, idle.size());
}

// With its descriptors used up, kivo cannot accept: it logs, pauses, doubles the pause,
// and serves again once descriptors are free.
TEST(AcceptErrors, RunningOutOfDescriptorsIsRetried) {
  const Home home("email = accept@kivo.test\n");
  const int port = free_port();
  Spawn spawn = kivo_spawn({"-p", port_arg(port)}, environment(home.path()));
  spawn.max_files = 48;
  Running k = start(spawn);
  ASSERT_TRUE(k.ready) << k.process->err();
  ASSERT_TRUE(fetch(port));
  {
    // 80 connections against a limit of 48 descriptors. The kernel completes the handshake for
    // connections waiting in the listen queue, so opening one can succeed although kivo has not
    // accepted it.
    std::vector<Connection> hogs;
    for (int i = 0; i < 80; ++i)
      if (auto c = Connection::open(AF_INET, port, 1s)) hogs.push_back(std::move(*c));
    const auto deadline = Clock::now() + 5s;
    // Stops once a 20ms pause is logged, which takes two doublings from 5ms, or after 5 s. The
    // wait for text that is not expected serves as a delay of up to 50 ms between looks.
    while (k.process->err().find("retrying in 20ms") == std::string::npos && Clock::now() < deadline)
      k.process->wait_for_out("never printed", 50ms);
  }
  const auto reply = fetch(port, "/", AF_INET);
  EXPECT_TRUE(reply && reply->status == 200);
  EXPECT_TRUE(k.process->running());
  const std::string err = k.process->err();
  ASSERT_FALSE(err.empty()) << "no accept error was logged";
  const std::string pause = "(5ms|10ms|20ms|40ms|80ms|160ms|320ms|640ms|1s)";
  std::istringstream lines(err);
  std::vector<std::string> pauses;
  for (std::string line; std::getline(lines, line);) {
    // getline removes the line feed that the dated pattern ends with, so it is put back before
    // matching.
    EXPECT_TRUE(matches(line + "\n", dated("http: Accept error: .+; retrying in " + pause))) << line;
    pauses.push_back(line.substr(line.rfind(' ') + 1));
  }
  // "1s" stands twice at the end because the pause stops growing there. find returns the first
  // "1s", so the entry after it exists and is "1s" again.
  const std::vector<std::string> doubling = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
  ASSERT_FALSE(pauses.empty());
  EXPECT_EQ(pauses.front(), "5ms");
  EXPECT_NE(std::find(pauses.begin(), pauses.end(), "20ms"), pauses.end()) << "the pause never doubled twice";
  for (size_t i = 1; i < pauses.size(); ++i) {
    // A pause starts again at 5ms after a success, or doubles the one before it.
    const auto before = std::find(doubling.begin(), doubling.end(), pauses[i - 1]);
    EXPECT_TRUE(pauses[i] == "5ms" || (before != doubling.end() && pauses[i] == *(before + 1)))
        << pauses[i - 1] << " then " << pauses[i];
  }
}

}  // namespace
}  // namespace kivo::blackbox
