// No connection sees another's state: on a kivo with one serving thread, where every
// connection's session comes from the same pool, whatever one client left behind (empty lines,
// half a request, a body in progress, an HTTP/1.0 request, a refusal) never changes the
// answer another client gets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "blackbox/kivo.h"
#include "blackbox/output.h"
#include "reply_texts.h"

namespace kivo::blackbox {
namespace {

// Starts kivo on one processor, so that it serves on one thread: the child takes this
// process's processor mask, which is put back at once.
Running start_on_one_processor(const Spawn& spawn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ::sched_setaffinity(0, sizeof one, &one);
  Running running = start(spawn);
  ::sched_setaffinity(0, sizeof allowed, &allowed);
  return running;
}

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
    port_ = free_port();
    ASSERT_GT(port_, 0);
    kivo_ = start_on_one_processor(kivo_spawn({"-p", port_arg(port_)}, environment(home_.path())));
    ASSERT_TRUE(kivo_.ready) << kivo_.process->err();
    const auto first = fetch(port_);
    ASSERT_TRUE(first && first->status == 200);
    page_ = first->body;
  }

  void TearDown() override {
    if (kivo_.process) EXPECT_TRUE(kivo_.process->running()) << kivo_.process->err();
  }

  // The replies with the page's bytes as "<page>", so that a difference reads at a glance.
  std::string shown(std::string replies) const {
    for (std::size_t at; (at = replies.find(page_)) != std::string::npos;)
      replies.replace(at, page_.size(), "<page>");
    return replies;
  }

  Connection connect() {
    auto c = Connection::open(AF_INET, port_);
    EXPECT_TRUE(c) << "cannot connect to port " << port_;
    return c ? std::move(*c) : Connection();
  }

  const Home home_{"[user]\n\temail = isolation@kivo.test\n"};
  int port_ = -1;
  Running kivo_;
  std::string page_;
};

TEST_F(Isolation, WhatOneConnectionLeftBehindNeverChangesAnothersAnswer) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> left_behind = {
      {"an empty line", "\r\n"},
      {"empty lines and a CR", "\r\n\n\r\n\r"},
      {"half a request line", "GET /hal"},
      {"a big head unfinished", "GET / HTTP/1.1\r\nX: " + std::string(100'000, 'a')},
      {"a body in progress", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc"},
      {"chunks in progress", chunked + "5\r\nab"},
      {"an HTTP/1.0 request", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
      {"a redirect", get("//a")},
      {"a refused request", "GET / HTTP/1.1\r\n\r\n"},
  };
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
    for (const auto& [name, a_sent] : left_behind) {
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
