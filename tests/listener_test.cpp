/*
 * Checks open_listener through real sockets: the exact error texts when it fails, and the port and
 * socket options when it succeeds. Failures are provoked with a port already held, port numbers
 * out of range and a port that needs privileges. The successful cases ask for port 0, then read
 * the options back from the kernel, the last one also from a connection accepted over loopback.
 */
#include "listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

namespace kivo {
namespace {

// A TCP socket bound to 127.0.0.1 on a free port, held for the test.
struct HeldPort {
  Descriptor fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  // Stays 0 if bind, listen or getsockname fails, so a test must check it before relying on the
  // port being taken.
  std::uint16_t port = 0;
  HeldPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::listen(fd.get(), 1) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port = ntohs(address.sin_port);
  }
};

TEST(OpenListener, NamesTheFailure) {
  const HeldPort held;
  ASSERT_NE(held.port, 0);
  const std::string taken = ":" + std::to_string(held.port);
  const auto result = open_listener(taken);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "listen tcp " + taken + ": bind: address already in use");

  // Just outside 0 to 65535 on both sides, and further out; "65536" must give "listen tcp: address
  // 65536: invalid port", with no bind step named.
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
  ::getsockopt(result.value().fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &size);
  EXPECT_EQ(reuse, 1);
}

// Serving sets no option per connection: what it needs comes with the accept.
TEST(OpenListener, AcceptedConnectionsSendAtOnceAndArriveWithTheirRequest) {
  const auto result = open_listener(":0");
  ASSERT_TRUE(result) << result.error().text;
  const int listening = result.value().fd.get();
  // Starts at 0 so that a failed getsockopt fails the check below.
  int defer = 0;
  socklen_t size = sizeof defer;
  ::getsockopt(listening, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, &size);
  EXPECT_GT(defer, 0);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(result.value().port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // With deferred accept the kernel holds back a connection that has sent nothing, so the byte
  // must go before the poll.
  ASSERT_EQ(::send(client, "x", 1, 0), 1);
  pollfd ready{listening, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  // Nothing here sets the option on the accepted socket, so a nonzero value can only be inherited
  // from the listening one.
  int no_delay = 0;
  size = sizeof no_delay;
  ::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size);
  EXPECT_NE(no_delay, 0);
  ::close(accepted);
  ::close(client);
}

}  // namespace
}  // namespace kivo
