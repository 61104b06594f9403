// kivo when descriptors run out: accepting pauses and recovers, and connections that hold
// descriptors without bytes moving give way to new clients, oldest first, whatever they wait
// for, while a connection whose bytes are moving keeps going. Each test runs the built program
// under a lowered descriptor limit on a free loopback port and kills it by its pid at the end.
#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "blackbox/served.h"

namespace kivo::blackbox {
namespace {

bool skipped_for_descriptors(std::string& why) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) why = "no prlimit on this machine";
  // UBSan's vptr check probes memory through a pipe, which it can't make once descriptors have
  // run out, and then takes every object for a bad one and stops the program.
  else if (sanitizers.find("undefined") != std::string_view::npos)
    why = "UBSan's vptr check can't run without a spare descriptor";
  return !why.empty();
}

#define SKIP_UNLESS_DESCRIPTORS_CAN_RUN_OUT()              \
  do {                                                     \
    std::string why;                                       \
    if (skipped_for_descriptors(why)) GTEST_SKIP() << why; \
    raise_descriptor_limit(4096);                          \
  } while (false)

// Reads what is there now, without waiting, up to `most` bytes; false once the peer closed.
bool read_ready(int fd, std::string& into, std::size_t most) {
  char buffer[16384];
  while (most > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, most), 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    most -= static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// Connections kept busy: each sends a request again as soon as its last reply is in, so bytes
// keep moving on every one kivo has accepted. `replies` holds what each has read.
void keep_busy(std::vector<Connection>& connections, std::vector<std::string>& replies,
               Clock::duration how_long) {
  for (auto until = Clock::now() + how_long; Clock::now() < until;) {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      read_ready(connections[i].fd(), replies[i], SIZE_MAX);
      if (!replies[i].ends_with("</html>\n")) continue;
      replies[i].clear();
      connections[i].send(request("GET", "/"));
    }
    std::this_thread::sleep_for(20ms);
  }
}

// How long each pause lasts is the worker's, checked on its own clock (worker_test.cpp); seen
// from outside, kivo says why it stopped accepting and serves everyone once descriptors come back.
TEST(Descriptors, RunningOutPausesAcceptingAndRecovers) {
  SKIP_UNLESS_DESCRIPTORS_CAN_RUN_OUT();
  Kivo kivo({"/usr/bin/prlimit", "--nofile=32:32"});
  ASSERT_READY(kivo);

  // Far more clients than 32 descriptors hold, each with a request: the kernel completes their
  // handshakes, and kivo accepts until it runs out. Each is served all the same: those served
  // and idle give way to those waiting in the kernel's queue.
  std::vector<Connection> crowd;
  for (int i = 0; i < 60; ++i) {
    auto c = Connection::open(AF_INET, kivo.port);
    ASSERT_TRUE(c) << "connection " << i;
    ASSERT_TRUE(c->send(request("GET", "/")));
    crowd.push_back(std::move(*c));
  }
  std::vector<std::string> replies(crowd.size());
  const auto answered = [&] {
    return std::count_if(replies.begin(), replies.end(), [](const std::string& reply) {
      return reply.starts_with("HTTP/1.1 200 OK") && reply.ends_with("</html>\n");
    });
  };
  for (auto until = Clock::now() + 20s; Clock::now() < until && answered() < 60;) {
    for (std::size_t i = 0; i < crowd.size(); ++i) read_ready(crowd[i].fd(), replies[i], SIZE_MAX);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answered(), 60);

  // The pause is logged with its cause, from the shortest; how it doubles while nothing can
  // give way is the worker's test, on its own clock.
  const std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: Accept error: (.*); retrying in (\S+))");
  std::string cause, pause;
  for (auto until = Clock::now() + 5s; Clock::now() < until && pause.empty();) {
    collect_output(kivo.process(), 10ms);
    std::istringstream lines(kivo.process().err());
    std::smatch first;
    for (std::string text; pause.empty() && std::getline(lines, text);)
      if (std::regex_match(text, first, line)) {
        cause = first.str(1);
        pause = first.str(2);
      }
  }
  ASSERT_FALSE(pause.empty()) << kivo.process().err();
  EXPECT_NE(cause.find("too many open files"), std::string::npos) << cause;
  EXPECT_EQ(pause, "5ms");
  for (auto& c : crowd) c.close();
  EXPECT_EQ(kivo.status_of_fresh_request(), 200);
  EXPECT_TRUE(kivo.alive()) << kivo.process().err();
}

// One client holding every descriptor with idle keep-alive connections doesn't lock the others
// out: when accepting finds no descriptor, the longest idle of them close to make room.
TEST(Descriptors, IdleConnectionsGiveWayWhenDescriptorsRunOut) {
  SKIP_UNLESS_DESCRIPTORS_CAN_RUN_OUT();
  Kivo kivo({"/usr/bin/prlimit", "--nofile=48:48"});
  ASSERT_READY(kivo);
  // Kept-alive connections, one request each, more than 48 descriptors hold: each new one is
  // served once the longest idle have closed.
  std::vector<Connection> idle;
  for (int i = 0; i < 80; ++i) {
    auto c = Connection::open(AF_INET, kivo.port);
    ASSERT_TRUE(c) << "connection " << i;
    ASSERT_EQ(status_on(*c, 5s), 200) << "connection " << i;
    idle.push_back(std::move(*c));
  }
  EXPECT_EQ(kivo.status_of_fresh_request(5s), 200);
  EXPECT_EQ(idle.front().what_next(2s), After::closed) << "the longest idle gave way";
  EXPECT_EQ(idle.back().what_next(100ms), After::open) << "the newest stayed";
  collect_output(kivo.process(), 200ms);
  EXPECT_NE(kivo.process().err().find("too many open files"), std::string::npos)
      << kivo.process().err();
  EXPECT_TRUE(kivo.alive());
}

// What a connection holding a descriptor does after it connects.
struct Holder {
  const char* name;
  void (*hold)(Connection&);
  friend void PrintTo(const Holder& holder, std::ostream* out) { *out << holder.name; }
};

void send_nothing(Connection&) {}
void send_half_a_head(Connection& c) { c.send("GET / HTTP/1.1\r\nHost: x\r\nAccept: "); }
void send_half_a_body(Connection& c) {
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nsome of it");
}
void ask_once_and_idle(Connection& c) { c.send(request("GET", "/")); }
// Asks for far more than the sockets' buffers hold, and never reads. Its receive buffer is kept
// small, so that the replies backed up for a hundred such clients don't press on the kernel's
// memory for every socket.
void ask_without_reading(Connection& c) {
  const int small = 16 * 1024;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string many;
  for (int i = 0; i < 2000; ++i) many += request("GET", "/");
  ::send(c.fd(), many.data(), many.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

class HoldersGiveWay : public ::testing::TestWithParam<Holder> {};

// More holders than the descriptors hold, all kept open: a client that comes after them is
// served within a few seconds, and a client reading a long pipelined reply at a steady pace
// all the while, its bytes moving, gets every reply whole.
TEST_P(HoldersGiveWay, ANewClientIsServedAndAMovingConnectionKeepsGoing) {
  SKIP_UNLESS_DESCRIPTORS_CAN_RUN_OUT();
  Kivo kivo({"/usr/bin/prlimit", "--nofile=96:96"});
  ASSERT_READY(kivo);

  constexpr int asked = 1500;
  auto reader = Connection::open(AF_INET, kivo.port);
  ASSERT_TRUE(reader);
  std::string many;
  for (int i = 0; i < asked; ++i) many += request("GET", "/");
  ASSERT_TRUE(reader->send(many));
  std::string read;
  read_ready(reader->fd(), read, 16384);

  std::vector<Connection> holders;
  for (int i = 0; i < 140; ++i) {
    auto c = Connection::open(AF_INET, kivo.port);
    ASSERT_TRUE(c) << "holder " << i;
    GetParam().hold(*c);
    holders.push_back(std::move(*c));
  }
  // The new client comes once the holders have every descriptor: silent ones are accepted only
  // when the deferral of their accept ends, after a second or more.
  for (auto until = Clock::now() + 10s; Clock::now() < until && open_descriptors(kivo.pid()) < 90;)
    std::this_thread::sleep_for(20ms);

  auto newcomer = Connection::open(AF_INET, kivo.port);
  ASSERT_TRUE(newcomer);
  ASSERT_TRUE(newcomer->send(request("GET", "/", "Connection: close\r\n")));
  std::string answer;
  bool newcomer_open = true, reader_open = true;
  std::size_t replies_read = 0, counted_to = 0;
  constexpr std::string_view status_line = "HTTP/1.1 200 OK";
  // The reader takes 8 KiB every 5 ms, about as fast as a slow link.
  for (auto until = Clock::now() + 20s; Clock::now() < until && reader_open;) {
    reader_open = read_ready(reader->fd(), read, 8192);
    for (std::size_t at; (at = read.find(status_line, counted_to)) != std::string::npos;) {
      ++replies_read;
      counted_to = at + status_line.size();
    }
    if (newcomer_open) newcomer_open = read_ready(newcomer->fd(), answer, SIZE_MAX);
    const bool all_read = replies_read == asked && read.ends_with("</html>\n");
    if (all_read && !newcomer_open) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos)
      << "the new client got " << answer.size() << " bytes";
  EXPECT_EQ(replies_read, static_cast<std::size_t>(asked));
  EXPECT_EQ(count_of(read, "</html>"), static_cast<std::size_t>(asked));
  EXPECT_TRUE(kivo.alive()) << kivo.process().err();
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, HoldersGiveWay,
    ::testing::Values(Holder{"Silent", send_nothing}, Holder{"HalfAHead", send_half_a_head},
                      Holder{"HalfABody", send_half_a_body}, Holder{"Idle", ask_once_and_idle},
                      Holder{"NeverReading", ask_without_reading}),
    [](const ::testing::TestParamInfo<Holder>& info) { return std::string(info.param.name); });

// What a trickler sends at once when it connects; then, a byte at a time, the start of what it
// drips and the one byte that repeats without end.
struct Trickle {
  const char* name;
  const char* at_once;
  const char* dripped;
  char endless;
  friend void PrintTo(const Trickle& trickle, std::ostream* out) { *out << trickle.name; }
};

class TricklersGiveWay : public ::testing::TestWithParam<Trickle> {};

// Clients each sending a byte of a request that never ends, often enough that none of them is
// ever a second without a byte moving, hold every descriptor: a client that comes after them is
// still served within a few seconds. The slowest give way, not whatever moves faster than they
// do: a client reading pipelined pages at about 20 KB/s and a client sending its requests in
// pieces at a normal pace are never cut and keep getting their replies all the while.
TEST_P(TricklersGiveWay, ANewClientIsServedAndFasterConnectionsKeepGoing) {
  SKIP_UNLESS_DESCRIPTORS_CAN_RUN_OUT();
  Kivo kivo({"/usr/bin/prlimit", "--nofile=64:64"});
  ASSERT_READY(kivo);

  auto reader = Connection::open(AF_INET, kivo.port);
  ASSERT_TRUE(reader);
  std::string pipelined;
  for (int i = 0; i < 400; ++i) pipelined += request("GET", "/");
  ASSERT_TRUE(reader->send(pipelined));
  std::string from_reader;
  pollfd first_bytes{reader->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&first_bytes, 1, 5000), 1);
  read_ready(reader->fd(), from_reader, 2048);
  // The paced client sends its requests one after another as one stream, a tenth of a request
  // every 100 ms, so that each of its requests is under way as soon as the one before is sent.
  // It is served once before the tricklers come, and is under way again before they do.
  auto paced = Connection::open(AF_INET, kivo.port);
  ASSERT_TRUE(paced);
  ASSERT_EQ(status_on(*paced), 200);
  const std::string one_paced = request("GET", "/", "User-Agent: paced\r\nAccept: text/html\r\n");
  const std::size_t piece = one_paced.size() / 10 + 1;
  ASSERT_TRUE(paced->send(std::string_view(one_paced).substr(0, piece)));
  std::size_t paced_sent = piece;

  std::vector<Connection> tricklers;
  std::vector<std::size_t> trickled;
  for (int i = 0; i < 80; ++i) {
    auto c = Connection::open(AF_INET, kivo.port);
    ASSERT_TRUE(c) << "trickler " << i;
    ASSERT_TRUE(c->send(GetParam().at_once));
    tricklers.push_back(std::move(*c));
    trickled.push_back(0);
  }

  std::string from_paced, answer;
  bool reader_open = true, paced_open = true, newcomer_open = true;
  std::optional<Connection> newcomer;
  std::optional<Clock::duration> newcomer_waited;
  std::size_t replies_read = 0, counted_to = 0, paced_replies = 0, paced_counted_to = 0;
  constexpr std::string_view status_line = "HTTP/1.1 200 OK";
  const auto began = Clock::now();
  Clock::time_point newcomer_came{}, last_trickle = began - 1s, last_step = began;
  for (;;) {
    const auto now = Clock::now();
    if (newcomer && now - newcomer_came > 10s) break;
    if (!newcomer && now - began > 15s) break;
    if (now - last_trickle >= 800ms) {
      last_trickle = now;
      for (std::size_t i = 0; i < tricklers.size(); ++i) {
        if (!tricklers[i].valid()) continue;
        std::string ignored;
        if (!read_ready(tricklers[i].fd(), ignored, SIZE_MAX)) {
          tricklers[i].close();  // given way
          continue;
        }
        const std::string_view dripped = GetParam().dripped;
        const char next = trickled[i] < dripped.size() ? dripped[trickled[i]] : GetParam().endless;
        if (::send(tricklers[i].fd(), &next, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++trickled[i];
      }
    }
    if (now - last_step >= 100ms) {
      last_step = now;
      // About 20 KB/s: 2 KB every 100 ms.
      if (reader_open) reader_open = read_ready(reader->fd(), from_reader, 2048);
      if (paced_open) {
        const std::size_t at = paced_sent % one_paced.size();
        const std::string_view next = std::string_view(one_paced).substr(at, std::min(piece, one_paced.size() - at));
        if (::send(paced->fd(), next.data(), next.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
          paced_sent += next.size();
      }
    }
    if (paced_open) paced_open = read_ready(paced->fd(), from_paced, SIZE_MAX);
    for (std::size_t at; (at = from_reader.find(status_line, counted_to)) != std::string::npos;) {
      ++replies_read;
      counted_to = at + status_line.size();
    }
    for (std::size_t at; (at = from_paced.find(status_line, paced_counted_to)) != std::string::npos;) {
      ++paced_replies;
      paced_counted_to = at + status_line.size();
    }
    // The new client comes once the tricklers and the two others hold every descriptor.
    if (!newcomer && open_descriptors(kivo.pid()) >= 60) {
      newcomer = Connection::open(AF_INET, kivo.port);
      ASSERT_TRUE(newcomer);
      ASSERT_TRUE(newcomer->send(request("GET", "/", "Connection: close\r\n")));
      newcomer_came = Clock::now();
    }
    if (newcomer && newcomer_open) {
      newcomer_open = read_ready(newcomer->fd(), answer, SIZE_MAX);
      if (!newcomer_waited && answer.find("</html>\n") != std::string::npos)
        newcomer_waited = Clock::now() - newcomer_came;
    }
    std::this_thread::sleep_for(10ms);
  }
  const auto given_way = std::count_if(tricklers.begin(), tricklers.end(),
                                       [](const Connection& c) { return !c.valid(); });
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::printf("[ figures  ] 80 tricklers (%s) under 64 descriptors: the new client %s; %ld "
              "tricklers closed; the reader got %zu replies, the paced client %zu of %zu sent\n",
              GetParam().name,
              newcomer_waited ? ("answered after " + std::to_string(ms(*newcomer_waited)) + " ms").c_str()
                              : ("got " + std::to_string(answer.size()) + " bytes").c_str(),
              static_cast<long>(given_way), replies_read, paced_replies, paced_sent / one_paced.size());
  ASSERT_TRUE(newcomer) << "kivo never held 60 descriptors";
  EXPECT_TRUE(newcomer_waited) << "the new client got " << answer.size() << " bytes in 10 s";
  EXPECT_NE(answer.find(status_line), std::string::npos);
  EXPECT_TRUE(reader_open) << "the reader was cut after " << replies_read << " replies";
  EXPECT_TRUE(paced_open) << "the paced client was cut after " << paced_replies << " replies";
  // Each of the paced client's requests is answered; the last may still be on its way.
  EXPECT_GE(paced_replies + 1, paced_sent / one_paced.size());
  EXPECT_TRUE(kivo.alive()) << kivo.process().err();
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, TricklersGiveWay,
    ::testing::Values(Trickle{"EndlessHead", "", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: ", 'a'},
                      Trickle{"EndlessBody",
                              "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n",
                              "", 'b'}),
    [](const ::testing::TestParamInfo<Trickle>& info) { return std::string(info.param.name); });

// What an attacking client does from its connection on: its opening, and what it does at each
// step of 100 ms after that.
struct Attack {
  const char* name;
  int receive_buffer;  // 0: the system's
  std::string (*opening)();
  // At each step, with what it has read so far and how many steps it has been open.
  void (*step)(Connection&, std::string& read, int steps);
  friend void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }
};

std::string pipelined(int count) {
  std::string many;
  for (int i = 0; i < count; ++i) many += request("GET", "/");
  return many;
}
std::string endless_body() {
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n";
}
void never_read(Connection&, std::string&, int) {}
void read_all(Connection& c, std::string& read, int) {
  read_ready(c.fd(), read, SIZE_MAX);
  read.clear();
}
void body_at_10_kib_a_second(Connection& c, std::string&, int) {
  const std::string some(1024, 'b');
  ::send(c.fd(), some.data(), some.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}
// Another GET each second, each reply read.
void a_get_a_second(Connection& c, std::string& read, int steps) {
  read_ready(c.fd(), read, SIZE_MAX);
  read.clear();
  if (steps % 10 == 0) c.send(request("GET", "/"), 0s);
}

class ReconnectingHoldersGiveWay : public ::testing::TestWithParam<Attack> {};

// Attackers hold every descriptor and open another connection as soon as one is closed, each
// buying what a rate would have bought it: replies asked for and never taken, a download
// taken once before idling, a body at 10 KiB/s, or a GET a second. However they do it, each
// new client is answered, and a client taking a long reply at about 20 KB/s keeps its place.
TEST_P(ReconnectingHoldersGiveWay, EveryNewClientIsAnsweredAndASlowReaderKeepsItsPlace) {
  SKIP_UNLESS_DESCRIPTORS_CAN_RUN_OUT();
  Kivo kivo({"/usr/bin/prlimit", "--nofile=64:64"});
  ASSERT_READY(kivo);
  const Attack& attack = GetParam();

  auto reader = Connection::open(AF_INET, kivo.port);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->send(pipelined(400)));
  std::string from_reader;

  struct Attacker {
    std::optional<Connection> connection;
    int port = 0;  // its own
    std::string read;
    int steps = 0;
  };
  std::vector<Attacker> attackers(80);
  int reconnected = 0;
  const auto connect = [&](Attacker& a) {
    a.read.clear();
    a.steps = 0;
    a.connection = Connection::open(AF_INET, kivo.port, 200ms, attack.receive_buffer);
    if (!a.connection) return;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(a.connection->fd(), reinterpret_cast<sockaddr*>(&local), &size);
    a.port = ntohs(local.sin_port);
    const std::string opening = attack.opening();
    ::send(a.connection->fd(), opening.data(), opening.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  for (Attacker& a : attackers) connect(a);

  constexpr int newcomers = 8;
  std::vector<Clock::duration> waited;
  std::optional<Connection> newcomer;
  std::string answer;
  Clock::time_point newcomer_came{}, next_step = Clock::now();
  bool reader_open = true;
  const auto began = Clock::now();
  while (static_cast<int>(waited.size()) < newcomers && Clock::now() - began < 120s) {
    const auto now = Clock::now();
    if (now >= next_step) {
      next_step = now + 100ms;
      // About 20 KB/s: 2 KB every 100 ms.
      if (reader_open) reader_open = read_ready(reader->fd(), from_reader, 2048);
      collect_output(kivo.process(), 1ms);  // the accept errors' log, which a full pipe would stop
      // An attacker that reads nothing can't see its close behind the replies it never took:
      // kivo's end of each, as the kernel's table has it, says whether kivo still holds it.
      std::set<int> held;
      for (const TcpSocket& socket : tcp_sockets(kivo.port))
        if (socket.state == 1) held.insert(socket.remote_port);
      for (Attacker& a : attackers) {
        if (a.connection && held.contains(a.port)) {
          attack.step(*a.connection, a.read, ++a.steps);
          continue;
        }
        ++reconnected;  // closed, or never connected: another at once
        connect(a);
      }
    }
    // A new client once the attackers hold every descriptor (kivo has said it ran out), the
    // next a second after it came and once it is answered.
    if (!newcomer && now - newcomer_came >= 1s &&
        kivo.process().err().find("too many open files") != std::string::npos) {
      newcomer = Connection::open(AF_INET, kivo.port, 10s);
      ASSERT_TRUE(newcomer) << "new client " << waited.size();
      ASSERT_TRUE(newcomer->send(request("GET", "/", "Connection: close\r\n")));
      newcomer_came = Clock::now();
      answer.clear();
    }
    if (newcomer) {
      read_ready(newcomer->fd(), answer, SIZE_MAX);
      if (answer.ends_with("</html>\n")) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 200);
        waited.push_back(Clock::now() - newcomer_came);
        newcomer.reset();
      } else if (Clock::now() - newcomer_came > 30s) {
        break;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  const auto ms = [](Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  const Clock::duration longest = waited.empty() ? Clock::duration{} : *std::max_element(waited.begin(), waited.end());
  std::printf("[ figures  ] 80 attackers (%s) under 64 descriptors, reconnecting %d times: %zu of "
              "%d new clients answered, the longest after %ld ms; the reader took %zu bytes%s\n",
              attack.name, reconnected, waited.size(), newcomers, ms(longest), from_reader.size(),
              reader_open ? "" : " and was cut");
  EXPECT_EQ(static_cast<int>(waited.size()), newcomers);
  EXPECT_TRUE(reader_open) << "the reader was cut after " << from_reader.size() << " bytes";
  for (Attacker& a : attackers) a.connection.reset();
  EXPECT_TRUE(kivo.alive()) << kivo.process().err();
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ReconnectingHoldersGiveWay,
    ::testing::Values(
        Attack{"UnreadReplies", 2048, [] { return pipelined(60); }, never_read},
        Attack{"IdleAfterADownload", 0, [] { return pipelined(200); }, read_all},
        Attack{"BodyAt10KiBASecond", 0, endless_body, body_at_10_kib_a_second},
        Attack{"AGetASecond", 0, [] { return request("GET", "/"); }, a_get_a_second}),
    [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

// At start-up kivo takes every descriptor the system allows it: the soft limit is raised to the
// hard one.
TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOne) {
  SKIP_UNLESS_DESCRIPTORS_CAN_RUN_OUT();
  Kivo kivo({"/usr/bin/prlimit", "--nofile=64:2048"});
  ASSERT_READY(kivo);
  // The ready lines come before serving begins, and the limit is raised as it begins: once a
  // request is answered it has been.
  ASSERT_EQ(kivo.status_of_fresh_request(), 200);
  std::ifstream limits("/proc/" + std::to_string(kivo.pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {}
  std::istringstream fields(line.substr(std::string_view("Max open files").size()));
  long soft = 0, hard = 0;
  fields >> soft >> hard;
  EXPECT_EQ(soft, 2048) << line;
  EXPECT_EQ(hard, 2048) << line;
}

}  // namespace
}  // namespace kivo::blackbox
