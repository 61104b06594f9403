// kivo ending a connection after its last reply: the reply reaches the client whole, however
// slowly it reads and whatever it still sends, and the connection ends in an orderly close
// rather than a reset. The test runs the built program on a free loopback port and kills it by
// its pid at the end.
#include <gtest/gtest.h>

#include <thread>

#include "blackbox/served.h"
#include "reply_texts.h"

namespace kivo::blackbox {
namespace {

// A client behind a slow link: a receive buffer of 1 KiB, 256 bytes taken every 200 ms, and a
// byte of its next request sent every 200 ms all the while. Dropping what it sends after the
// request that asked to close is fine; ending the connection while reply bytes are still on
// their way is not.
TEST(Drain, ASlowReaderStillSendingGetsTheWholeReplyAndAnOrderlyClose) {
  Kivo kivo;
  ASSERT_READY(kivo);
  const auto page = fetch(kivo.port);
  ASSERT_TRUE(page && page->status == 200);
  const std::string expected = page_reply(page->body, closes);

  auto c = Connection::open(AF_INET, kivo.port, 5s, 1024);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(request("GET", "/", "Connection: close\r\n")));
  const std::string next = request("GET", "/");
  std::string got;
  std::string ending = "still open after 15 s";
  std::size_t sent = 0;
  bool reset = false;  // reported by a send, which the reads then no longer see
  for (const auto deadline = Clock::now() + 15s; Clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
    char chunk[256];
    const ssize_t n = ::recv(c->fd(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
    else if (n == 0) ending = reset ? "a reset" : "end of stream";
    else if (errno != EAGAIN) ending = std::string("recv: ") + std::strerror(errno);
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    // A send refused with EPIPE is the peer gone after its end of stream, which the reads still
    // come to; a reset before it is not.
    if (!reset && ::send(c->fd(), &next[sent++ % next.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
      reset = errno == ECONNRESET;
  }
  std::printf("[ figures  ] a reader of 256 B per 200 ms still sending: %zu of %zu reply bytes, "
              "then %s\n",
              without_dates(got).size(), expected.size(), ending.c_str());
  EXPECT_EQ(without_dates(got).size(), expected.size()) << "reply bytes";
  EXPECT_TRUE(without_dates(got) == expected) << "the reply is not the page's: " << got.substr(0, 300);
  EXPECT_EQ(ending, "end of stream");
  EXPECT_EQ(kivo.status_of_fresh_request(), 200);
}

}  // namespace
}  // namespace kivo::blackbox
