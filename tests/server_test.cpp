#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Counts heap allocations made on this thread while counting is on.
thread_local bool counting_allocations = false;
thread_local std::size_t allocations = 0;

void* counted_allocation(std::size_t size) {
  if (counting_allocations) ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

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
  std::size_t largest_buffer = 0;
  std::size_t final_buffer = 0;
};

std::string without_dates(const std::string& text) {
  static const std::regex date(
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
  return std::regex_replace(text, date, "Date: D\r\n");
}

Exchange converse(std::string_view input, std::size_t chunk = SIZE_MAX) {
  HttpSession session(replies());
  Exchange result;
  std::size_t at = 0;
  for (;;) {
    const HttpSession::Batch batch = session.next();
    for (const auto& buffer : batch.buffers)
      result.replies.append(static_cast<const char*>(buffer.data()), buffer.size());
    if (batch.close) {
      result.closed = true;
      break;
    }
    if (!batch.wants_read) continue;
    if (at == input.size()) break;
    const auto space = session.read_space();
    result.largest_buffer = std::max(result.largest_buffer, session.buffer_capacity());
    const std::size_t n = std::min({space.size(), chunk, input.size() - at});
    std::memcpy(space.data(), input.data() + at, n);
    session.received(n);
    at += n;
  }
  result.final_buffer = session.buffer_capacity();
  result.replies = without_dates(result.replies);
  return result;
}

const std::string page_reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                               "Date: D\r\nContent-Length: 11\r\n\r\n" + page;
const std::string head_reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                               "Date: D\r\nContent-Length: 11\r\n\r\n";
const std::string page_close = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                               "Date: D\r\nContent-Length: 11\r\nConnection: close\r\n\r\n" + page;

std::string redirect(std::string_view location, std::string_view connection = "") {
  return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + std::string(location) +
         "\r\nDate: D\r\nContent-Length: 0\r\n" + std::string(connection) + "\r\n";
}

std::string refusal(std::string_view status) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: D\r\n"
         "Content-Length: " + std::to_string(status.size()) + "\r\n\r\n" + std::string(status);
}

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n" + std::string(extra) + "\r\n";
}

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
      {"version 2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", bad, true},
      {"version 0.9", "GET / HTTP/0.9\r\n\r\n", bad, true},
      {"version 1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", bad, true},
  };
  for (const auto& c : cases) {
    // Whatever follows a refused request is never answered.
    const Exchange got = converse(c.request + get("/"));
    EXPECT_EQ(got.replies, c.reply) << c.name;
    EXPECT_EQ(got.closed, c.closed) << c.name;
  }
}

TEST(HttpSession, AnswersWhatCameBeforeARefusal) {
  const Exchange got = converse(get("/") + "GET / HTTP/1.1\r\n\r\n" + get("/"));
  EXPECT_EQ(got.replies, page_reply + refusal("400 Bad Request"));
  EXPECT_TRUE(got.closed);
}

TEST(AcceptPause, DoublesFromFiveMillisecondsToOneSecond) {
  std::vector<std::string> printed;
  for (int failures = 1; failures <= 10; ++failures)
    printed.push_back(pause_text(accept_pause(failures)));
  EXPECT_EQ(printed, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                               "320ms", "640ms", "1s", "1s"}));
}

// ---- Listening ----

// A TCP socket bound to 127.0.0.1 on a free port, held for the test.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  HeldPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port = ntohs(address.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

TEST(OpenListener, NamesTheFailure) {
  const HeldPort held;
  ASSERT_NE(held.port, 0);
  const std::string taken = ":" + std::to_string(held.port);
  const auto result = open_listener(taken);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "listen tcp " + taken + ": bind: address already in use");

  for (const std::string port : {"-1", "-5", "65536", "70000"}) {
    const auto invalid = open_listener(":" + port);
    ASSERT_FALSE(invalid) << port;
    EXPECT_EQ(invalid.error().text, "listen tcp: address " + port + ": invalid port");
  }
}

TEST(OpenListener, PrivilegedPortNeedsPrivileges) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may bind any port";
  const auto result = open_listener(":1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "listen tcp :1: bind: permission denied");
}

TEST(OpenListener, PortZeroTakesAFreePortOnAllAddresses) {
  const auto result = open_listener(":0");
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_NE(result.value().port, 0);
  int reuse = 0;
  socklen_t size = sizeof reuse;
  ::getsockopt(result.value().fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &size);
  EXPECT_EQ(reuse, 1);
  ::close(result.value().fd);
}

// ---- Real sockets on loopback ----

int connect_to(std::uint16_t port, bool ipv6 = false) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int result = -1;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (result != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything until the server closes, or until `limit` bytes, waiting at most 5 s in all.
std::string read_until_closed(int fd, std::size_t limit = SIZE_MAX) {
  std::string got;
  char buffer[65536];
  for (int waits = 0; got.size() < limit && waits < 50;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) {
      ++waits;
      continue;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// A server on a free port, run on its own thread for the test and stopped at the end.
class RunningServer {
 public:
  explicit RunningServer(const PageHandler& handler) {
    auto opened = Server::open(":0", handler);
    if (!opened) throw std::runtime_error(opened.error().text);
    server_ = std::move(opened.value());
    thread_ = std::thread([this] { server_->run(2); });
  }
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

PageHandler handler_with(std::size_t body_size) {
  auto page_template = prepare_template("kivo", std::string(body_size, 'k') + "{{.OS}}");
  return PageHandler::make(page_template.value(), KivoData{"", ""}).value();
}

TEST(Server, AnswersOnLoopbackForBothFamilies) {
  const PageHandler handler = handler_with(100);
  const RunningServer server(handler);
  for (const bool ipv6 : {false, true}) {
    const int fd = connect_to(server.port(), ipv6);
    if (fd < 0 && ipv6) continue;  // a host without IPv6
    ASSERT_GE(fd, 0);
    send_all(fd, get("/") + "GET //x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string got = without_dates(read_until_closed(fd));
    ::close(fd);
    EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: D\r\n"
                   "Content-Length: 100\r\n\r\n" + std::string(100, 'k') +
                       redirect("/x", "Connection: close\r\n"))
        << (ipv6 ? "IPv6" : "IPv4");
  }
}

TEST(Server, ServesClientsSideBySide) {
  const PageHandler handler = handler_with(200 * 1024);
  const RunningServer server(handler);
  const std::string request = get("/"), last = get("/", "Connection: close\r\n");
  std::vector<std::string> got(8);
  std::vector<std::thread> clients;
  for (auto& replies_got : got)
    clients.emplace_back([&, port = server.port()] {
      const int fd = connect_to(port);
      if (fd < 0) return;
      for (int i = 0; i < 4; ++i) send_all(fd, request);
      send_all(fd, last);
      replies_got = read_until_closed(fd);
      ::close(fd);
    });
  for (auto& client : clients) client.join();
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                           "Date: D\r\nContent-Length: 204800\r\n";
  const std::string body(200 * 1024, 'k');
  std::string expected;
  for (int i = 0; i < 4; ++i) expected += head + "\r\n" + body;
  expected += head + "Connection: close\r\n\r\n" + body;
  for (const auto& replies_got : got) EXPECT_TRUE(without_dates(replies_got) == expected);
}

TEST(Server, ARefusalArrivesWholeThoughTheClientKeepsSending) {
  const PageHandler handler = handler_with(10);
  const RunningServer server(handler);
  const int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  // The refused request is followed by bytes the server never reads as requests; closing
  // with them unread would reset the connection under the reply.
  send_all(fd, "GET / HTTP/1.1\r\n\r\n" + std::string(100000, 'x'));
  const std::string got = without_dates(read_until_closed(fd));
  ::close(fd);
  EXPECT_EQ(got, refusal("400 Bad Request"));
}

TEST(Server, AClientResettingMidPageLeavesOthersServed) {
  // A page far larger than the socket buffers, so the server is still writing at the reset;
  // the write must fail quietly instead of raising the broken-pipe signal.
  const PageHandler handler = handler_with(16 * 1024 * 1024);
  const RunningServer server(handler);
  for (int round = 0; round < 5; ++round) {
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    send_all(fd, get("/"));
    read_until_closed(fd, 100000);
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  const int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "HEAD / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string got = read_until_closed(fd);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
}

}  // namespace
}  // namespace kivo
