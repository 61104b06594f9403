// How often kivo's serving threads wake: a new connection wakes one thread, however many there
// are. The test runs the built program pinned to four processors (so it serves on four
// threads) on a free loopback port and kills it by its pid at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "blackbox/served.h"

namespace kivo::blackbox {
namespace {

// Every time a thread of `pid` went to sleep so far. Switches forced on it by other work on
// the same processors are the machine's, not kivo's, and are left out.
long context_switches(pid_t pid) {
  long switches = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:"))
        switches += std::stol(line.substr(line.find(':') + 1));
  }
  return switches;
}

// One connection, one request, the reply read to the close: the status, 0 for none.
int one_request(int port) {
  auto c = Connection::open(AF_INET, port);
  if (!c || !c->send(request("GET", "/", "Connection: close\r\n"))) return 0;
  const auto reply = c->read_response();
  return reply && c->what_next(1s) == After::closed ? reply->status : 0;
}

TEST(Wakeups, ANewConnectionWakesOneOfFourServingThreads) {
  const std::string four = processors(4);
  if (four.empty()) GTEST_SKIP() << "fewer than four processors to run on";
  if (::access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "no taskset on this machine";
  Kivo kivo({"/usr/bin/taskset", "-c", four});
  ASSERT_READY(kivo);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(one_request(kivo.port), 200);

  constexpr int connections = 2000;
  const long before = context_switches(kivo.pid());
  int served = 0;
  for (int i = 0; i < connections; ++i) served += one_request(kivo.port) == 200;
  const long switches = context_switches(kivo.pid()) - before;

  EXPECT_EQ(served, connections);
  // The thread that takes a connection sleeps again after it: one switch. Every thread woken
  // for each would make four.
  EXPECT_LE(switches, connections * 3 / 2) << switches << " switches for " << connections;
  EXPECT_TRUE(kivo.alive()) << kivo.process().err();
}

}  // namespace
}  // namespace kivo::blackbox
