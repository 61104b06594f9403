// Every byte held for a client counts toward one bound, and memory goes back to the system when
// the load goes: clients whose targets make long redirects, which they never read, hold no more
// than the shared budget while they stay and nothing once they leave.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/served.h"
#include "blackbox/output.h"

namespace kivo::blackbox {
namespace {

// A client that takes a few bytes at most: its receive buffer is made small before it connects,
// so that a reply it never reads stays with kivo rather than in the kernel's buffers.
Connection narrow_client(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return Connection();
  }
  return Connection(fd);
}

constexpr long budget_kib = 256 * 1024;
constexpr long slack_kib = 64 * 1024;

TEST(Memory, LongRedirectsNeverReadStayWithinTheBudgetAndGoBackWhenTheClientsLeave) {
  if (!memory_is_measurable) GTEST_SKIP() << "resident size is not measured under sanitizers";
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1024) {
    files.rlim_cur = std::min<rlim_t>(1024, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const Home home("[user]\n\temail = memory@kivo.test\n");
  const int port = free_port();
  ASSERT_GT(port, 0);
  Running kivo = start(kivo_spawn({"-p", port_arg(port)}, environment(home.path())));
  ASSERT_TRUE(kivo.ready) << kivo.process->err();
  ASSERT_TRUE(fetch(port));
  std::this_thread::sleep_for(200ms);
  const pid_t pid = kivo.process->pid();
  const long resting = resident_kib(pid);

  // Each byte past ASCII is three in the Location: about 3 MB a redirect, on top of its 1 MB
  // head, for 250 clients that never read a byte.
  constexpr int clients = 250;
  const std::string request =
      "GET //" + std::string(1'040'000, '\xff') + " HTTP/1.1\r\nHost: memory\r\n\r\n";
  std::vector<Connection> held;
  for (int i = 0; i < clients; ++i) {
    held.push_back(narrow_client(port));
    ASSERT_TRUE(held.back().valid()) << "connection " << i;
  }
  long peak = resting;
  send_to_each(held, request, 60s, [&] { peak = std::max(peak, resident_kib(pid)); });
  for (auto until = Clock::now() + 2s; Clock::now() < until;) {
    peak = std::max(peak, resident_kib(pid));
    std::this_thread::sleep_for(50ms);
  }
  const long holding = resident_kib(pid);
  const auto fresh = fetch(port);
  EXPECT_TRUE(fresh && fresh->status == 200) << "a new client is answered meanwhile";

  for (auto& c : held) c.reset();
  held.clear();
  wait_until([&] { return resident_kib(pid) - resting < slack_kib; }, 30s);
  const long after = resident_kib(pid);
  std::printf("[ figures  ] %d redirects of 3 MB never read: VmRSS %ld KiB resting, %ld KiB at "
              "most while they stay, %ld KiB holding them, %ld KiB after they leave\n",
              clients, resting, peak, holding, after);
  EXPECT_LT(peak - resting, budget_kib + slack_kib) << "KiB held at the peak";
  EXPECT_LT(after - resting, slack_kib) << "KiB still held after the clients left";
  EXPECT_TRUE(kivo.process->running());
}

// Unfinished heads sent once and then left, holding every byte of the budget that big heads
// and long redirects share: the holders don't keep everyone else's big heads and redirects
// refused for as long as they stay; some of them give their share back instead.
TEST(Memory, AFullHeadBudgetIsTakenBackForOtherClients) {
  raise_descriptor_limit(1024);
  Kivo kivo;
  ASSERT_READY(kivo);
  // 255 heads whose buffers have grown to 1 MiB, 63 of just over 4 KiB whose buffers have grown
  // to 16 KiB, and 3 begun heads in read buffers of 4 KiB: 256 MiB but for one read buffer's
  // 4 KiB. Each goes once kivo has read all of the one before, so that no two buffers grow at
  // once and none is refused on the way.
  const std::string big = "GET / HTTP/1.1\r\nHost: memory\r\nX-Big: " + std::string(1'040'000, 'a');
  const std::string small = "GET / HTTP/1.1\r\nHost: memory\r\nCookie: " + std::string(5'000, 'c');
  const std::string begun = "GET / HTTP/1.1\r\nHost: memory\r\n";
  constexpr int big_heads = 255, small_heads = 63, begun_heads = 3;
  std::vector<Connection> holders;
  for (int i = 0; i < big_heads + small_heads + begun_heads; ++i) {
    auto c = Connection::open(AF_INET, kivo.port, 5s, 4096);
    ASSERT_TRUE(c) << "holder " << i;
    const std::string& head = i < big_heads ? big : i < big_heads + small_heads ? small : begun;
    ASSERT_TRUE(c->send(head, 10s)) << "holder " << i;
    // Read by kivo: its socket for this client holds nothing unread.
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ASSERT_EQ(::getsockname(c->fd(), reinterpret_cast<sockaddr*>(&local), &size), 0);
    const int client_port = ntohs(local.sin_port);
    const auto unread = [&] {
      for (const TcpSocket& s : tcp_sockets(kivo.port))
        if (s.remote_port == client_port) return s.rx_queue;
      return 1L;
    };
    wait_until([&] { return unread() == 0; }, 30s);
    holders.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(200ms);
  const auto answered = [&] {
    return std::count_if(holders.begin(), holders.end(), [](const Connection& c) {
      pollfd p{c.fd(), POLLIN, 0};
      return ::poll(&p, 1, 0) == 1;
    });
  };
  ASSERT_EQ(answered(), 0) << "holders refused: the budget is not all theirs";
  const long holding = resident_kib(kivo.pid());

  // The redirect's read buffer takes the last of the budget, and its Location needs room: the
  // biggest holder gives way. The Cookie then finds room.
  const struct {
    const char* what;
    std::string request;
    int status;
  } newcomers[] = {
      {"a redirect", "GET //x HTTP/1.1\r\nHost: memory\r\nConnection: close\r\n\r\n", 307},
      {"a head over 4 KiB", small + "\r\nConnection: close\r\n\r\n", 200},
  };
  for (const auto& newcomer : newcomers) {
    auto c = Connection::open(AF_INET, kivo.port);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(newcomer.request));
    const auto reply = c->read_response(false, 10s);
    const int status = reply ? reply->status : 0;
    std::printf("[ figures  ] %d heads of 1 MiB and %d of 5 KB held (VmRSS %ld KiB): %s "
                "gets %d\n",
                big_heads, small_heads, holding, newcomer.what, status);
    EXPECT_EQ(status, newcomer.status) << newcomer.what;
  }
  const auto stayed = std::count_if(holders.begin(), holders.end(), [](Connection& c) {
    return c.what_next(0ms) == After::open;
  });
  std::printf("[ figures  ] %ld of the %zu holders still open\n", static_cast<long>(stayed),
              holders.size());
  EXPECT_EQ(static_cast<std::size_t>(stayed), holders.size() - 1)
      << "one of the biggest holders gave way, and no more";
  EXPECT_TRUE(kivo.alive()) << kivo.process().err();
}

// A client that asks for far more than it reads leaves the rest with kivo, which writes it as
// room comes: what kivo has handed the kernel for such a client and the kernel still holds is
// kernel memory the client pins without ever reading it, so each keeps little of it.
TEST(Memory, ClientsThatNeverReadParkLittleInTheKernel) {
  raise_descriptor_limit(1024);
  Kivo kivo;
  ASSERT_READY(kivo);
  constexpr int clients = 100;
  std::string pipelined;
  for (int i = 0; i < 2000; ++i) pipelined += request("GET", "/");
  std::vector<Connection> held;
  for (int i = 0; i < clients; ++i) {
    auto c = Connection::open(AF_INET, kivo.port, 5s, 4096);
    ASSERT_TRUE(c) << "connection " << i;
    held.push_back(std::move(*c));
  }
  send_to_each(held, pipelined, 5s, [] {});
  std::set<int> client_ports;
  for (const Connection& c : held) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ASSERT_EQ(::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &size), 0);
    client_ports.insert(ntohs(local.sin_port));
  }

  // kivo's sockets for them, once what they hold stops growing: those for these clients alone,
  // whatever else connects to the machine meanwhile.
  std::vector<long> queued;
  long total = -1;
  for (auto [deadline, steady_since] = std::pair(Clock::now() + 15s, Clock::now());
       Clock::now() < deadline && Clock::now() - steady_since < 1s;) {
    std::this_thread::sleep_for(200ms);
    queued.clear();
    for (const TcpSocket& s : tcp_sockets(kivo.port))
      if (s.state == 1 && client_ports.contains(s.remote_port)) queued.push_back(s.tx_queue);
    const long now = std::accumulate(queued.begin(), queued.end(), 0L);
    if (now != total) steady_since = Clock::now();
    total = now;
  }
  const long most = queued.empty() ? 0 : *std::max_element(queued.begin(), queued.end());
  std::printf("[ figures  ] %d clients pipelining 2000 GETs, never reading: kivo's sockets hold "
              "%ld KiB unsent in all, %ld KiB at most for one, over %zu sockets\n",
              clients, total / 1024, most / 1024, queued.size());
  EXPECT_EQ(queued.size(), static_cast<std::size_t>(clients));
  EXPECT_LE(most, 1024 * 1024) << "bytes one never-reading client holds in kivo's socket";
  EXPECT_LE(total, 100L * 1024 * 1024) << "bytes they hold in all";
  EXPECT_EQ(kivo.status_of_fresh_request(), 200);
}

}  // namespace
}  // namespace kivo::blackbox
