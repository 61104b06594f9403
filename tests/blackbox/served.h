// kivo run for a black-box suite: on a free loopback port with a home of its own, killed by its
// pid when the test ends; and what the suites read of it (its memory, descriptors, output).
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kivo.h"

namespace kivo::blackbox {

// The sanitizers kivo is built with ("address,undefined", "thread"), or none.
#ifdef KIVO_SANITIZED
inline constexpr std::string_view sanitizers = KIVO_SANITIZED;
#else
inline constexpr std::string_view sanitizers;
#endif
// Sanitizer builds keep freed memory in quarantine, so resident size says nothing there.
inline constexpr bool memory_is_measurable = sanitizers.empty();

// Raises this process's soft descriptor limit (children inherit it); the limit now in force.
inline rlim_t raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// A size in KiB from /proc/PID/status ("VmRSS" now, "VmHWM" at its peak); 0 when unreadable.
inline long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string start = std::string(field) + ":";
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(start, 0) == 0) return std::stol(line.substr(start.size()));
  return 0;
}

inline long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

inline long open_descriptors(pid_t pid) {
  long count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++count;
  return count;
}

// The first `count` processors this process may run on, as taskset lists them; empty when
// there are fewer.
inline std::string processors(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "";
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    list += (list.empty() ? "" : ",") + std::to_string(cpu);
    --count;
  }
  return count == 0 ? list : "";
}

// Waits until `done()` holds, looking again after a pause that doubles from 1 ms to 10 ms:
// soon after a condition that comes soon, and at little cost in processor time for one that
// takes long; whether it held before `bound` passed.
template <class Condition>
bool wait_until(Condition done, Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  for (Clock::duration pause = 1ms;; pause = std::min<Clock::duration>(2 * pause, 10ms)) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

// Every TCP socket of every process whose local port is `port`.
inline std::vector<TcpSocket> tcp_sockets(int port) {
  std::vector<TcpSocket> found;
  for (const TcpSocket& socket : tcp_table())
    if (socket.local_port == port) found.push_back(socket);
  return found;
}

// Lets the child's output collect for `wait`: the harness reads it only while waiting for text.
inline void collect_output(Process& process, Clock::duration wait) {
  process.wait_for_out("\x01 never printed \x01", wait);
}

// Starts `spawn` on this process's first allowed processor alone, so that kivo serves on one
// thread: the child takes this process's processor mask, which is put back at once.
inline Running start_on_one_processor(const Spawn& spawn) {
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

// kivo on a free port with a home of its own, or `prefix` (a program and its options) before it;
// on every allowed processor, or on one alone.
struct Kivo {
  enum Processors { all_processors, one_processor };
  explicit Kivo(std::vector<std::string> prefix = {}, Processors processors = all_processors)
      : port(free_port()) {
    Spawn spawn = kivo_spawn({"-p", std::to_string(port)}, environment(home.path()));
    if (!prefix.empty()) {
      spawn.file = prefix.front();
      spawn.argv.insert(spawn.argv.begin(), prefix.begin(), prefix.end());
    }
    running = processors == one_processor ? start_on_one_processor(spawn) : start(spawn);
  }
  ~Kivo() {
    if (running.process) running.process->kill_and_reap();
  }
  Process& process() { return *running.process; }
  pid_t pid() { return running.process->pid(); }
  bool alive() { return running.process->running(); }

  // GET / on a connection of its own; the status, or 0 when no reply came within `bound`.
  int status_of_fresh_request(Clock::duration bound = 5s) {
    auto c = Connection::open(AF_INET, port, bound);
    if (!c || !c->send(request("GET", "/", "Connection: close\r\n"))) return 0;
    const auto reply = c->read_response(false, bound);
    return reply ? reply->status : 0;
  }

  const Home home{"[user]\n\temail = fault@kivo.test\n"};
  const int port;
  Running running;
};

#define ASSERT_READY(kivo)          \
  ASSERT_TRUE((kivo).running.ready) \
      << "stdout: " << (kivo).process().out() << "\nstderr: " << (kivo).process().err()

// A keep-alive GET on an open connection; the status, 0 for none.
inline int status_on(Connection& c, Clock::duration bound = 5s) {
  if (!c.send(request("GET", "/"))) return 0;
  const auto reply = c.read_response(false, bound);
  return reply ? reply->status : 0;
}

// Sends `bytes` on every connection, as much as each socket takes at a time, round them all,
// until each has sent it whole or been closed, or `bound` has passed; `after_each_round` runs
// after every round.
template <class AfterEachRound>
void send_to_each(std::vector<Connection>& connections, std::string_view bytes,
                  Clock::duration bound, AfterEachRound after_each_round) {
  std::vector<std::size_t> sent(connections.size(), 0);
  for (auto deadline = Clock::now() + bound; Clock::now() < deadline;) {
    bool all = true;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (sent[i] == bytes.size()) continue;
      const ssize_t n = ::send(connections[i].fd(), bytes.data() + sent[i],
                               std::min<std::size_t>(65536, bytes.size() - sent[i]),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent[i] += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN) sent[i] = bytes.size();  // refused and closed
      all = all && sent[i] == bytes.size();
    }
    after_each_round();
    if (all) return;
  }
}

}  // namespace kivo::blackbox
