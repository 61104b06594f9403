#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "counted_allocations.h"
#include "reply_texts.h"

// Counts heap allocations made by any thread while counting is on.
std::atomic<bool> counting_allocations = false;
std::atomic<std::size_t> allocations = 0;

void* counted_allocation(std::size_t size) {
  if (counting_allocations.load(std::memory_order_relaxed)) ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

namespace kivo {
namespace {

using namespace std::chrono_literals;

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
  explicit RunningServer(std::string_view page, unsigned threads = 2) {
    auto opened = Server::open(":0", page);
    if (!opened) throw std::runtime_error(opened.error().text);
    server_ = std::move(opened.value());
    thread_ = std::thread([this, threads] { server_->run(threads); });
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

std::string page_of(std::size_t size) { return std::string(size, 'k'); }

// Whether the server still holds its end of the loopback connection from `client_port` open,
// as the kernel's table shows it: a socket a process has closed has no inode there. Read into
// a fixed buffer, so that looking allocates nothing.
bool server_end_open(std::uint16_t server_port, std::uint16_t client_port) {
  static char table[8 << 20];
  const int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t size = 0;
  for (ssize_t n; size < sizeof table && (n = ::read(fd, table + size, sizeof table - size)) > 0;)
    size += static_cast<std::size_t>(n);
  ::close(fd);
  char ends[32];
  std::snprintf(ends, sizeof ends, "0100007F:%04X 0100007F:%04X ", server_port, client_port);
  const std::string_view text(table, size);
  const std::size_t at = text.find(ends);
  if (at == std::string_view::npos) return false;
  // After the two addresses: state, queues, timer, retransmits, uid, timeout, then the inode.
  std::string_view rest = text.substr(at + std::strlen(ends));
  for (int field = 0; field < 6; ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    rest.remove_prefix(std::min(rest.find(' '), rest.size()));
  }
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  return !rest.empty() && rest[0] != '0';
}

TEST(Server, AnswersOnLoopbackForBothFamilies) {
  const RunningServer server(page_of(100));
  for (const bool ipv6 : {false, true}) {
    const int fd = connect_to(server.port(), ipv6);
    if (fd < 0 && ipv6) continue;  // a host without IPv6
    ASSERT_GE(fd, 0);
    send_all(fd, get("/") + "GET //x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string got = without_dates(read_until_closed(fd));
    ::close(fd);
    EXPECT_EQ(got, page_reply(page_of(100)) + redirect("/x", closes)) << (ipv6 ? "IPv6" : "IPv4");
  }
}

TEST(Server, ServesClientsSideBySide) {
  const RunningServer server(page_of(200 * 1024));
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
  const std::string page = page_of(200 * 1024);
  std::string expected;
  for (int i = 0; i < 4; ++i) expected += page_reply(page);
  expected += page_reply(page, closes);
  for (const auto& replies_got : got) EXPECT_TRUE(without_dates(replies_got) == expected);
}

TEST(Server, ARefusalArrivesWholeThoughTheClientKeepsSending) {
  const RunningServer server(page_of(10));
  const int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  // The refused request is followed by bytes the server never reads as requests; closing
  // with them unread would reset the connection under the reply.
  send_all(fd, "GET / HTTP/1.1\r\n\r\n" + std::string(100000, 'x'));
  const std::string got = without_dates(read_until_closed(fd));
  ::close(fd);
  EXPECT_EQ(got, refusal("400 Bad Request"));
}

// The drain after a refusal is bounded in time too: a client that keeps sending a little at a
// time is closed, its reply whole, well before it stops.
TEST(Server, ADrainEndsOnTimeThoughTheClientKeepsSending) {
  const RunningServer server(page_of(10));
  const int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "GET / HTTP/1.1\r\n\r\n");
  std::string got;
  bool closed = false;
  char buffer[4096];
  for (int sent = 0; sent < 250 && !closed; ++sent) {  // 10 s of sending at most
    ::send(fd, "x", 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    while (!closed && ::poll(&p, 1, 40) > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
      closed = n <= 0;
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed) << "still draining after 10 s";
  EXPECT_EQ(without_dates(got), refusal("400 Bad Request"));
}

TEST(Server, AClientResettingMidPageLeavesOthersServed) {
  // A page far larger than the socket buffers, so the server is still writing at the reset;
  // the write must fail quietly instead of raising the broken-pipe signal.
  const RunningServer server(page_of(16 * 1024 * 1024));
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
  EXPECT_EQ(without_dates(got), page_reply(page_of(16 * 1024 * 1024), closes, true));
}

// A new connection for one request, from the accept through the reply to the close, costs
// the server no allocation once its thread has served a few. The client allocates nothing
// either, so every allocation counted is the server's. Each connection comes once the server
// has closed the one before, so that what is counted is one connection's cost, whatever the
// pace of the two threads: a connection still closing when the next comes would take a block
// of its own.
TEST(Server, AcceptServeCloseAllocatesNothing) {
  if (!allocations_counted) GTEST_SKIP() << "allocations are not counted in this build";
  const RunningServer server(page_of(5000), 1);
  static constexpr std::string_view request =
      "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  std::size_t received_in_all = 0;
  int closed_by_server = 0;
  for (int round = 0; round < 300; ++round) {
    counting_allocations = round >= 100;  // the first ones may set up per-thread state
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
    send_all(fd, request);
    char buffer[16384];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received_in_all += n;
    closed_by_server += n == 0;
    ::close(fd);
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (auto pause = 1ms; server_end_open(server.port(), ntohs(local.sin_port));
         pause = std::min(2 * pause, 50ms)) {
      ASSERT_TRUE(std::chrono::steady_clock::now() < until) << "connection " << round << " stays open";
      std::this_thread::sleep_for(pause);
    }
  }
  counting_allocations = false;
  EXPECT_EQ(allocations.load(), 0u);
  EXPECT_EQ(closed_by_server, 300);
  EXPECT_GT(received_in_all, 300u * 5000);
}

}  // namespace
}  // namespace kivo
