// No connection sees another's state: on a kivo with one serving thread, where every
// connection's session comes from the same pool, whatever one client left behind (empty lines,
// half a request, a body in progress, an HTTP/1.0 request, a refusal) never changes the
// answer another client gets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "blackbox/output.h"
#include "blackbox/served.h"
#include "leftovers.h"
#include "reply_texts.h"

namespace kivo::blackbox {
namespace {

// Everything kivo sends on `c` until it closes (or three seconds pass), dates as "D".
std::string everything_until_close(Connection& c) {
  std::string got;
  const auto deadline = Clock::now() + 3s;
  for (;;) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms(deadline)) <= 0) break;
    char chunk[65536];
    const ssize_t n = ::recv(c.fd(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return without_dates(got);
}

class Isolation : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_READY(kivo_);
    const auto first = fetch(kivo_.port);
    ASSERT_TRUE(first && first->status == 200);
    page_ = first->body;
  }

  void TearDown() override { EXPECT_TRUE(kivo_.alive()) << kivo_.process().err(); }

  // The replies with the page's bytes as "<page>", so that a difference reads at a glance.
  std::string shown(std::string replies) const {
    for (std::size_t at; (at = replies.find(page_)) != std::string::npos;)
      replies.replace(at, page_.size(), "<page>");
    return replies;
  }

  Connection connect() {
    auto c = Connection::open(AF_INET, kivo_.port);
    EXPECT_TRUE(c) << "cannot connect to port " << kivo_.port;
    return c ? std::move(*c) : Connection();
  }

  Kivo kivo_{{}, Kivo::one_processor};
  std::string page_;
};

TEST_F(Isolation, WhatOneConnectionLeftBehindNeverChangesAnothersAnswer) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string closing = get("/end", "Connection: close\r\n");
  const std::string end = page_reply(page_, closes);
  const struct {
    std::string name, bytes, expected;
  } next_sends[] = {
      {"8 empty lines and a GET", std::string(8, '\n') + get("/") + closing, page_reply(page_) + end},
      {"a GET", get("/x") + closing, page_reply(page_) + end},
      {"a redirect", get("//b") + closing, redirect("/b") + end},
      {"a HEAD", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n" + closing,
       page_reply(page_, stays_open, true) + end},
      {"a chunked POST", chunked + "1\r\nx\r\n0\r\n\r\n" + closing, page_reply(page_) + end},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n" + closing, options_reply() + end},
      {"an HTTP/1.0 GET", "GET / HTTP/1.0\r\n\r\n", page_reply(page_, closes)},
  };
  for (const auto& b : next_sends) {
    Connection alone = connect();
    ASSERT_TRUE(alone.send(b.bytes));
    ASSERT_EQ(shown(everything_until_close(alone)), shown(b.expected)) << b.name << ", sent alone";
    for (const auto& [name, a_sent] : leftovers()) {
      Connection a = connect();
      ASSERT_TRUE(a.send(a_sent)) << name;
      std::this_thread::sleep_for(20ms);  // kivo reads it, answers it if it is whole, and waits
      Connection c = connect();
      ASSERT_TRUE(c.send(b.bytes));
      EXPECT_EQ(shown(everything_until_close(c)), shown(b.expected)) << name << ", then " << b.name;
    }
  }
}

}  // namespace
}  // namespace kivo::blackbox
