// Every byte held for a client counts toward one bound, and memory goes back to the system when
// the load goes: clients whose targets make long redirects, which they never read, hold no more
// than the shared budget while they stay and nothing once they leave.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/kivo.h"
#include "blackbox/output.h"

namespace kivo::blackbox {
namespace {

// Sanitizer builds keep freed memory in quarantine, so resident size says nothing there.
#ifdef KIVO_SANITIZED
constexpr bool memory_is_measurable = false;
#else
constexpr bool memory_is_measurable = true;
#endif

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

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
  std::vector<std::size_t> sent(clients, 0);
  for (auto deadline = Clock::now() + 60s; Clock::now() < deadline;) {
    bool all = true;
    for (int i = 0; i < clients; ++i) {
      if (sent[i] == request.size()) continue;
      const ssize_t n = ::send(held[i].fd(), request.data() + sent[i],
                               std::min<std::size_t>(65536, request.size() - sent[i]),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent[i] += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN) sent[i] = request.size();  // refused and closed
      all = all && sent[i] == request.size();
    }
    peak = std::max(peak, resident_kib(pid));
    if (all) break;
  }
  for (auto until = Clock::now() + 2s; Clock::now() < until;) {
    peak = std::max(peak, resident_kib(pid));
    std::this_thread::sleep_for(50ms);
  }
  const long holding = resident_kib(pid);
  const auto fresh = fetch(port);
  EXPECT_TRUE(fresh && fresh->status == 200) << "a new client is answered meanwhile";

  for (auto& c : held) c.reset();
  held.clear();
  std::this_thread::sleep_for(2s);
  const long after = resident_kib(pid);
  std::printf("[ figures  ] %d redirects of 3 MB never read: VmRSS %ld KiB resting, %ld KiB at "
              "most while they stay, %ld KiB holding them, %ld KiB 2 s after they leave\n",
              clients, resting, peak, holding, after);
  EXPECT_LT(peak - resting, budget_kib + slack_kib) << "KiB held at the peak";
  EXPECT_LT(after - resting, slack_kib) << "KiB still held after the clients left";
  EXPECT_TRUE(kivo.process->running());
}

}  // namespace
}  // namespace kivo::blackbox
