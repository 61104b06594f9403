// How kivo's connections spread over its serving threads: a thread serves the connections it
// accepted for as long as they last, so each thread has to take its share of them as they come,
// one after another or many at once. Each test runs the built program pinned to a few
// processors (one serving thread each) on a free loopback port and kills it by its pid at the
// end; which thread holds a connection shows in the thread's epoll set, as /proc lists it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <thread>

#include "blackbox/served.h"

namespace kivo::blackbox {
namespace {

#define SKIP_UNLESS_PROCESSORS(count)                                                      \
  do {                                                                                     \
    if (processors(count).empty()) GTEST_SKIP() << "fewer than " << (count) << " processors"; \
    if (::access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "no taskset on this machine"; \
  } while (false)

std::string link_of(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::read_symlink(path, ignored).string();
}

// For each of kivo's epoll sets (one a serving thread), how many of `clients` it watches: the
// client's local port leads to kivo's socket for it, that socket to kivo's descriptor, and the
// descriptor to the set whose `tfd:` lines name it. In the order of the sets' descriptors.
std::vector<int> connections_per_thread(Kivo& kivo, const std::vector<Connection>& clients) {
  const std::string proc = "/proc/" + std::to_string(kivo.pid());
  std::map<std::string, int> descriptor_of_inode;
  std::map<int, int> set_of_descriptor;
  std::map<int, int> held_by_set;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const std::string target = link_of(entry.path());
    if (target.starts_with("socket:["))
      descriptor_of_inode[target.substr(8, target.size() - 9)] = fd;
    if (target != "anon_inode:[eventpoll]") continue;
    held_by_set[fd] = 0;
    std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("tfd:")) set_of_descriptor[std::stoi(line.substr(4))] = fd;
  }
  std::map<int, std::string> inode_of_remote_port;
  for (const TcpSocket& s : tcp_sockets(kivo.port))
    if (s.state == 1) inode_of_remote_port[s.remote_port] = s.inode;
  for (const Connection& c : clients) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &size) != 0) continue;
    const int port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    const auto inode = inode_of_remote_port.find(port);
    if (inode == inode_of_remote_port.end()) continue;
    const auto fd = descriptor_of_inode.find(inode->second);
    if (fd == descriptor_of_inode.end()) continue;
    const auto set = set_of_descriptor.find(fd->second);
    if (set != set_of_descriptor.end()) ++held_by_set[set->second];
  }
  std::vector<int> counts;
  for (const auto& [set, held] : held_by_set) counts.push_back(held);
  return counts;
}

// As above, once every client shows in a set: a connection joins its thread's set only after
// its reply is written, which may be a moment after the client has read it.
std::vector<int> settled_connections_per_thread(Kivo& kivo, const std::vector<Connection>& clients) {
  std::vector<int> counts;
  for (auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    counts = connections_per_thread(kivo, clients);
    if (std::accumulate(counts.begin(), counts.end(), std::size_t{0}) == clients.size()) break;
  }
  return counts;
}

std::string listed(const std::vector<int>& counts) {
  std::string text;
  for (const int n : counts) text += (text.empty() ? "[" : ", ") + std::to_string(n);
  return text + "]";
}

TEST(Spread, ConnectionsOneAfterAnotherSpreadOverThreeThreads) {
  SKIP_UNLESS_PROCESSORS(3);
  raise_descriptor_limit(1024);
  Kivo kivo({"/usr/bin/taskset", "-c", processors(3)});
  ASSERT_READY(kivo);
  constexpr int connections = 300;
  std::vector<Connection> kept;
  for (int i = 0; i < connections; ++i) {
    auto c = Connection::open(AF_INET, kivo.port);
    ASSERT_TRUE(c) << "connection " << i;
    ASSERT_EQ(status_on(*c), 200) << "connection " << i;
    kept.push_back(std::move(*c));
  }
  const std::vector<int> counts = settled_connections_per_thread(kivo, kept);
  std::printf("[ figures  ] %d connections one after another, kept open: %s on the threads\n",
              connections, listed(counts).c_str());
  ASSERT_EQ(counts.size(), 3u) << "serving threads";
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), connections) << listed(counts);
  for (const int held : counts) EXPECT_GE(held, connections / 5) << listed(counts);
}

// Connections that come at once: all of them connect, then all send their request, and the
// thread woken first could take them all.
TEST(Spread, ConnectionsComingAtOnceSpreadOverFourThreads) {
  SKIP_UNLESS_PROCESSORS(4);
  raise_descriptor_limit(1024);
  Kivo kivo({"/usr/bin/taskset", "-c", processors(4)});
  ASSERT_READY(kivo);
  constexpr int burst = 64, bursts = 9, threads = 4;
  for (int round = 0; round < bursts; ++round) {
    std::vector<Connection> at_once;
    for (int i = 0; i < burst; ++i) {
      auto c = Connection::open(AF_INET, kivo.port);
      ASSERT_TRUE(c) << "burst " << round << ", connection " << i;
      at_once.push_back(std::move(*c));
    }
    for (auto& c : at_once) ASSERT_TRUE(c.send(request("GET", "/")));
    for (auto& c : at_once) {
      const auto reply = c.read_response();
      ASSERT_TRUE(reply && reply->status == 200) << "burst " << round;
    }
    const std::vector<int> counts = settled_connections_per_thread(kivo, at_once);
    std::printf("[ figures  ] burst %d of %d connections at once: %s on the threads\n", round + 1,
                burst, listed(counts).c_str());
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(threads)) << "serving threads";
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), burst) << listed(counts);
    EXPECT_GT(*std::min_element(counts.begin(), counts.end()), 0)
        << "burst " << round + 1 << ": " << listed(counts);
    EXPECT_LE(*std::max_element(counts.begin(), counts.end()), burst * 3 / 2 / threads)
        << "burst " << round + 1 << ": " << listed(counts);
    // The next burst comes once kivo has seen these go, as a burst of new tabs would.
    at_once.clear();
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      const auto sockets = tcp_sockets(kivo.port);
      if (std::none_of(sockets.begin(), sockets.end(), [](const TcpSocket& s) { return s.state != 10; }))
        break;
    }
  }
}

}  // namespace
}  // namespace kivo::blackbox
