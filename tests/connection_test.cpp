#include "connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "reply_texts.h"

namespace kivo {
namespace {

// A connection on one end of a socket pair, the test being the client on the other.
struct Pair {
  Pair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::runtime_error("socketpair");
    client = Descriptor(ends[0]);
    auto opened = EventLoop::open();
    if (!opened) throw std::runtime_error(opened.error().text);
    loop = std::move(opened.value());
    context = std::make_unique<ConnectionContext>(ConnectionContext{sessions, *loop});
    connection = std::make_unique<Connection>(Descriptor(ends[1]), *context);
  }

  void send(std::string_view bytes) {
    ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  std::string read_all_there_is() {
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    return got;
  }

  PreparedReplies replies{"<p>page</p>"};
  SessionPool sessions{replies};
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<ConnectionContext> context;
  Descriptor client;
  std::unique_ptr<Connection> connection;
};

TEST(Connection, MovesThroughItsStatesFromFirstReadToClose) {
  Pair pair;
  EXPECT_EQ(pair.connection->state(), ConnectionState::first_read);
  pair.send("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\n");
  EXPECT_TRUE(pair.connection->run().bytes_moved);
  EXPECT_EQ(pair.connection->state(), ConnectionState::reading) << "the second request has begun";
  pair.send("Host: h\r\n\r\n");
  pair.connection->run();
  EXPECT_EQ(pair.connection->state(), ConnectionState::between_requests);
  EXPECT_EQ(pair.read_all_there_is().size() % 2, 0u) << "two equal replies";
  ::shutdown(pair.client.get(), SHUT_WR);
  pair.connection->run();
  EXPECT_EQ(pair.connection->state(), ConnectionState::closed);
}

// After a refusal the connection drains what the client still sends, up to drain_bytes, then
// closes; the refusal has gone out whole before it.
TEST(Connection, ADrainEndsAfterItsBytesWithTheReplyWhole) {
  Pair pair;
  pair.send("BAD\r\n\r\n");
  pair.connection->run();
  ASSERT_EQ(pair.connection->state(), ConnectionState::draining);
  EXPECT_EQ(without_dates(pair.read_all_there_is()), refusal("400 Bad Request"));

  const std::string piece(16 * 1024, 'x');
  std::size_t sent = 0;
  while (pair.connection->state() == ConnectionState::draining && sent < 4 * drain_bytes) {
    pair.send(piece);
    sent += piece.size();
    pair.connection->run();
  }
  EXPECT_EQ(pair.connection->state(), ConnectionState::closed);
  EXPECT_GE(sent, drain_bytes);
  EXPECT_LT(sent, drain_bytes + piece.size());
}

// A reply the socket can't take at once waits in `writing` and goes on from where it stopped.
TEST(Connection, AWriteThatWaitsForRoomGoesOnWhereItStopped) {
  Pair pair;
  std::string many;
  for (int i = 0; i < 2000; ++i) many += get("/");
  std::size_t asked = 0;
  while (asked < many.size()) {
    const ssize_t n = ::send(pair.client.get(), many.data() + asked, many.size() - asked, MSG_DONTWAIT);
    if (n <= 0) break;
    asked += static_cast<std::size_t>(n);
  }
  pair.connection->run();
  ASSERT_EQ(pair.connection->state(), ConnectionState::writing);
  std::string got;
  for (int rounds = 0; rounds < 100000 && pair.connection->state() != ConnectionState::between_requests; ++rounds) {
    got += pair.read_all_there_is();
    for (; asked < many.size();) {
      const ssize_t n = ::send(pair.client.get(), many.data() + asked, many.size() - asked, MSG_DONTWAIT);
      if (n <= 0) break;
      asked += static_cast<std::size_t>(n);
    }
    pair.connection->run();
  }
  got += pair.read_all_there_is();
  const std::string one = without_dates(got.substr(0, got.size() / 2000));
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += one;
  EXPECT_EQ(without_dates(got), expected);
}

}  // namespace
}  // namespace kivo
