/*
 * Drives a Connection by hand over a socket pair and checks its state after each step. Client and
 * server share one thread: the test sends or reads on the client's end, then calls run() to let
 * the connection act on what it finds. Nothing happens on the connection's side between those
 * calls, so each state change can be pinned to one run().
 */
#include "connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "reply_texts.h"
#include "socket_pair.h"

namespace kivo {
namespace {

constexpr std::string_view page = "<p>page</p>";

// A connection on one end of a socket pair, the test being the client on the other.
struct Pair {
  Pair() {
    auto [client_end, served] = socket_pair();
    client.fd = std::move(client_end);
    auto opened = EventLoop::open();
    // Throws because gtest's fatal assertions need a function returning void, which a constructor
    // is not.
    if (!opened) throw std::runtime_error(opened.error().text);
    loop = std::move(opened.value());
    context = std::make_unique<Connection::Context>(
        Connection::Context{sessions, *loop, lists, Clock::time_point{}});
    connection = &Connection::open(std::move(served), *context);
  }

  void send(std::string_view bytes) const { client.send(bytes); }
  std::string read_all_there_is() const { return client.read(); }
  // The list of its state holds it, and no other list does.
  bool listed_by_state_alone() const {
    // Relies on the states being numbered from 0 to connection_states - 1 without gaps.
    for (std::size_t i = 0; i < connection_states; ++i) {
      const auto state = static_cast<ConnectionState>(i);
      bool found = false;
      for (Connection* at = lists[state].earliest(); at; at = lists[state].later_than(*at))
        found = found || at == connection;
      // Fails both ways: when the connection is missing from its own state's list, and when it
      // turns up in another's.
      if (found != (state == connection->state())) return false;
    }
    return true;
  }

  // The order matters: members are built from the top down, and sessions is given replies, which
  // is given page.
  PreparedReplies replies{page};
  SessionPool sessions{replies};
  ConnectionLists lists;
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<Connection::Context> context;
  PairClient client;
  // Not owned here. It is still read after the connection has closed, while the list for the
  // closed state holds it.
  Connection* connection;
};

TEST(Connection, MovesThroughItsStatesFromFirstReadToClose) {
  Pair pair;
  EXPECT_EQ(pair.connection->state(), ConnectionState::first_read);
  EXPECT_TRUE(pair.listed_by_state_alone());
  // One whole request and the first line of a second arrive together, so a single run() must
  // answer the one and keep the start of the other.
  pair.send(get("/") + "GET / HTTP/1.1\r\n");
  pair.connection->run();
  EXPECT_EQ(pair.connection->state(), ConnectionState::reading) << "the second request has begun";
  EXPECT_TRUE(pair.listed_by_state_alone());
  pair.send("Host: h\r\n\r\n");
  pair.connection->run();
  EXPECT_EQ(pair.connection->state(), ConnectionState::between_requests);
  EXPECT_TRUE(pair.listed_by_state_alone());
  EXPECT_EQ(without_dates(pair.read_all_there_is()), page_reply(page) + page_reply(page));
  ::shutdown(pair.client.fd.get(), SHUT_WR);
  // The client has shut down its sending side only. The connection reads the end of input between
  // two requests, and closes.
  pair.connection->run();
  EXPECT_EQ(pair.connection->state(), ConnectionState::closed);
  EXPECT_TRUE(pair.listed_by_state_alone());
}

// After a refusal the connection waits until the client has it, then drains what the client
// still sends, up to drain_bytes, then closes.
TEST(Connection, ADrainBeginsWhenTheClientHasTheReplyAndEndsAfterItsBytes) {
  Pair pair;
  pair.send("BAD\r\n\r\n");
  pair.connection->run();
  ASSERT_EQ(pair.connection->state(), ConnectionState::flushing) << "the refusal is not read yet";
  // Running again changes nothing while the refusal still sits unread in the client's socket.
  pair.connection->run();
  ASSERT_EQ(pair.connection->state(), ConnectionState::flushing);
  EXPECT_EQ(without_dates(pair.read_all_there_is()), refusal("400 Bad Request"));
  pair.connection->run();
  ASSERT_EQ(pair.connection->state(), ConnectionState::draining);
  EXPECT_TRUE(pair.listed_by_state_alone());

  const std::string piece(16 * 1024, 'x');
  std::size_t sent = 0;
  // The cap of 4 * drain_bytes ends the loop even if the connection never closes.
  while (pair.connection->state() == ConnectionState::draining && sent < 4 * drain_bytes) {
    pair.send(piece);
    sent += piece.size();
    pair.connection->run();
  }
  EXPECT_EQ(pair.connection->state(), ConnectionState::closed);
  EXPECT_GE(sent, drain_bytes);
  // The connection must close on the first piece that brings the total to drain_bytes, so the
  // overshoot is less than one piece.
  EXPECT_LT(sent, drain_bytes + piece.size());
}

// A reply the socket can't take at once waits in `writing` and goes on from where it stopped.
TEST(Connection, AWriteThatWaitsForRoomGoesOnWhereItStopped) {
  Pair pair;
  constexpr int requests = 2000;
  std::string many;
  for (int i = 0; i < requests; ++i) many += get("/");
  std::size_t asked = 0;
  // Sends without blocking, since a blocked client could never get to run() and the server would
  // never make room. `asked` outlives each call, so the next one resumes after the last byte
  // taken.
  const auto send_what_fits = [&] {
    while (asked < many.size()) {
      const ssize_t n =
          ::send(pair.client.fd.get(), many.data() + asked, many.size() - asked, MSG_DONTWAIT);
      if (n <= 0) break;
      asked += static_cast<std::size_t>(n);
    }
  };
  send_what_fits();
  pair.connection->run();
  ASSERT_EQ(pair.connection->state(), ConnectionState::writing);
  EXPECT_TRUE(pair.listed_by_state_alone());
  std::string got;
  for (int rounds = 0;
       rounds < 100000 && pair.connection->state() != ConnectionState::between_requests; ++rounds) {
    // Reading first makes room for the waiting replies, then more requests go in, then the
    // connection runs on both.
    got += pair.read_all_there_is();
    send_what_fits();
    pair.connection->run();
  }
  // Takes what the last run() wrote after the loop's last read.
  got += pair.read_all_there_is();
  std::string expected;
  for (int i = 0; i < requests; ++i) expected += page_reply(page);
  // Comparing the whole stream catches any byte lost, repeated or out of place where a write
  // stopped and resumed.
  EXPECT_EQ(without_dates(got), expected);
}

}  // namespace
}  // namespace kivo
