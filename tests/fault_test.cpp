// kivo under faults: slow and idle clients by the thousand, clients
// that reset mid-reply or stop reading, oversized heads and garbage. Each test runs the built
// program on a free loopback port, bounds every wait and every loop, and kills the program by
// its pid at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <latch>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "blackbox/served.h"
#include "reply_texts.h"

namespace kivo::blackbox {
namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------- slow and idle clients

TEST(SlowClients, HundredsTricklingHeadsLeaveOthersAnswered) {
  raise_descriptor_limit(4096);
  Kivo kivo;
  ASSERT_READY(kivo);
  const std::string head = request("GET", "/slow");
  std::vector<Connection> slow;
  for (int i = 0; i < 300; ++i) {
    auto c = Connection::open(AF_INET, kivo.port);
    ASSERT_TRUE(c) << "connection " << i;
    slow.push_back(std::move(*c));
  }
  for (std::size_t at = 0; at < head.size(); ++at) {
    for (auto& c : slow) ASSERT_TRUE(c.send(head.substr(at, 1)));
    if (at == head.size() / 2) EXPECT_EQ(kivo.status_of_fresh_request(), 200) << "mid-trickle";
    std::this_thread::sleep_for(10ms);
  }
  int answered = 0;
  for (auto& c : slow) {
    const auto reply = c.read_response();
    if (reply && reply->status == 200) ++answered;
  }
  EXPECT_EQ(answered, 300);
  EXPECT_EQ(kivo.status_of_fresh_request(), 200);
}

TEST(IdleClients, TenThousandKeptOpenWhileNewClientsAreServed) {
  constexpr int idle = 10'000;
  // This process holds every client end, kivo every server end, each with room to spare.
  const rlim_t limit = raise_descriptor_limit(idle + 1024);
  if (limit < idle + 1024)
    GTEST_SKIP() << "the descriptor hard limit is " << limit << "; " << idle + 1024
                 << " are needed";
  Kivo kivo;
  ASSERT_READY(kivo);
  const long resting = resident_kib(kivo.pid());

  std::vector<Connection> held;
  held.reserve(idle);
  for (int i = 0; i < idle; ++i) {
    auto c = Connection::open(AF_INET, kivo.port);
    ASSERT_TRUE(c) << "connection " << i;
    held.push_back(std::move(*c));
  }
  // One request on each, so every connection is a kept-alive one between requests.
  int answered = 0;
  for (auto& c : held) answered += status_on(c) == 200;
  ASSERT_EQ(answered, idle);

  EXPECT_GE(open_descriptors(kivo.pid()), idle);
  EXPECT_EQ(kivo.status_of_fresh_request(), 200);
  for (const int i : {0, idle / 2, idle - 1})
    EXPECT_EQ(status_on(held[i]), 200) << "connection " << i;
  const long holding = resident_kib(kivo.pid());
  std::printf("[ figures  ] %d idle connections: VmRSS %ld KiB resting, %ld KiB holding them\n",
              idle, resting, holding);
  EXPECT_TRUE(kivo.alive());
}

// ---------------------------------------------------------------- resets and big heads

// A client that asks for more pages at once than the socket buffers hold and resets after the
// first bytes, so kivo is still writing when the connection goes.
void reset_mid_reply(int port) {
  static const std::string many = [] {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += request("GET", "/");
    return text;
  }();
  auto c = Connection::open(AF_INET, port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(many));
  c->read_some(1);
  c->reset();
}

TEST(Resets, ClientsResettingMidReplyLeaveMemoryFlat) {
  Kivo kivo;
  ASSERT_READY(kivo);
  for (int i = 0; i < 100; ++i) reset_mid_reply(kivo.port);  // warm up the allocator
  const long before = resident_kib(kivo.pid());
  for (int i = 0; i < 1000; ++i) reset_mid_reply(kivo.port);
  // kivo may still be closing the last of them.
  if (memory_is_measurable)
    wait_until([&] { return resident_kib(kivo.pid()) - before < 16 * 1024; }, 30s);
  const long after = resident_kib(kivo.pid());
  std::printf("[ figures  ] 1000 resets mid-reply: VmRSS %ld KiB before, %ld KiB after\n", before,
              after);

  ASSERT_TRUE(kivo.alive());
  EXPECT_EQ(kivo.status_of_fresh_request(), 200);
  if (memory_is_measurable) EXPECT_LT(after - before, 16 * 1024) << "KiB grown over 1000 resets";
}

TEST(BigHeads, EachOversizedHeadGets431AndMemoryReturns) {
  raise_descriptor_limit(1024);
  Kivo kivo;
  ASSERT_READY(kivo);
  ASSERT_EQ(kivo.status_of_fresh_request(), 200);
  const long resting = resident_kib(kivo.pid());

  // Just past the limit and its slack: kivo has read all of it when it refuses.
  constexpr std::size_t head_size = 1'048'576 + 4'096 + 4'096;
  const std::string big =
      "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(head_size, 'a');
  constexpr int clients = 48;
  std::vector<int> statuses(clients, 0);
  // Every client sends all but the last bytes, and only then the rest, so that kivo holds all
  // the heads at once.
  constexpr std::size_t last = 8192;
  std::latch all_sent_most(clients), go(1);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto c = Connection::open(AF_INET, kivo.port);
      const bool sent = c && c->send(std::string_view(big).substr(0, big.size() - last), 20s);
      all_sent_most.count_down();
      go.wait();
      if (!sent || !c->send(std::string_view(big).substr(big.size() - last), 20s)) return;
      const auto reply = c->read_response(false, 20s);
      if (reply) statuses[i] = reply->status;
    });
  }
  all_sent_most.wait();
  // Until kivo has read what the kernel holds for it.
  if (memory_is_measurable)
    wait_until([&] { return resident_kib(kivo.pid()) - resting > clients * 512; }, 30s);
  const long holding = resident_kib(kivo.pid());
  go.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 431), clients);

  // The refused connections close within their drain time; their buffers go with them.
  if (memory_is_measurable)
    wait_until([&] { return resident_kib(kivo.pid()) - resting < (holding - resting) / 4; }, 30s);
  const long after = resident_kib(kivo.pid());
  std::printf(
      "[ figures  ] %d heads of %zu bytes at once: VmRSS %ld KiB resting, %ld KiB holding them, "
      "%ld KiB after\n",
      clients, big.size(), resting, holding, after);
  EXPECT_EQ(kivo.status_of_fresh_request(), 200);
  if (memory_is_measurable) {
    EXPECT_GT(holding - resting, clients * 512) << "KiB: kivo never held the heads at once";
    EXPECT_LT(after - resting, (holding - resting) / 4) << "KiB kept after the heads";
  }
}

// ---------------------------------------------------------------- garbage

// Everything the peer sends until it closes (or resets), or nothing if it is still open at `bound`.
std::optional<std::string> read_until_closed(int fd, Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  std::string got;
  for (;;) {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      got.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms(deadline)) == 0) return std::nullopt;
  }
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// A request from a few parts chosen at random, then mutated a few bytes at a time.
std::string random_request(std::mt19937& random) {
  static const std::vector<std::string> methods = {"GET",     "GET", "HEAD", "POST",
                                                   "OPTIONS", "PUT", "get",  "G\x01T"};
  static const std::vector<std::string> targets = {
      "/", "/",    "/a/../b", "//x",       "*",   "/a?b=c", "http://h/./x",
      "",  "/%00", "x",       "/\xff\xfe", "/..", "/a b"};
  static const std::vector<std::string> versions = {"HTTP/1.1", "HTTP/1.1", "HTTP/1.0",
                                                    "HTTP/2.0", "HTTP/1.",  "http/1.1"};
  static const std::vector<std::string> fields = {
      "Host: i\r\n",
      "Connection: close\r\n",
      "Connection: keep-alive\r\n",
      "Accept: */*\r\n",
      "Content-Length: 5\r\n\r\nhello",
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Content-Length: -1\r\n",
      " folded\r\n",
      "X: \x7f\r\n",
      "\r\n"};
  const auto pick = [&random](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  std::string text = pick(methods) + " " + pick(targets) + " " + pick(versions) + "\r\n";
  if (random() % 5 != 0) text += "Host: h\r\n";
  for (int i = std::uniform_int_distribution<int>(0, 3)(random); i > 0; --i) text += pick(fields);
  text += "\r\n";
  // Half the requests go as built; the rest have a few bytes changed, added, lost or repeated.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = random() % 2 ? 0 : std::uniform_int_distribution<int>(1, 3)(random); i > 0; --i) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random);
    switch (random() % 4) {
      case 0:
        text[at] = static_cast<char>(byte(random));
        break;
      case 1:
        text.insert(at, 1, static_cast<char>(byte(random)));
        break;
      case 2:
        text.erase(at, 1);
        break;
      case 3:
        text.insert(at, text.substr(at, 40));
        break;
    }
  }
  return text;
}

TEST(Garbage, RandomAndMutatedRequestsGetWellFormedReplies) {
  Kivo kivo;
  ASSERT_READY(kivo);
  const auto page = fetch(kivo.port);
  ASSERT_TRUE(page && page->status == 200);

  std::mt19937 random(1437);
  constexpr int requests = 3000;
  std::map<std::string, int> tally;  // replies by status
  for (int i = 0; i < requests; ++i) {
    // One to three requests in a row; the client then says it has no more, so an unfinished
    // head ends in a close rather than a wait.
    std::string sent;
    for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) sent += random_request(random);
    auto c = Connection::open(AF_INET, kivo.port);
    ASSERT_TRUE(c) << "request " << i;
    c->send(sent);
    c->shutdown_send();
    const std::optional<std::string> received = read_until_closed(c->fd(), 5s);
    ASSERT_TRUE(received) << "no close after request " << i << ": " << testing::PrintToString(sent);
    std::string replies = *received;
    ASSERT_EQ(read_replies(replies, page->body).broken, "")
        << "request " << i << ": " << testing::PrintToString(sent);
    for (const std::string_view status : reply_statuses)
      tally[std::string(status.substr(0, 3))] +=
          static_cast<int>(count_of(*received, "HTTP/1.1 "s + std::string(status)));
    ASSERT_TRUE(kivo.alive()) << "after request " << i << ": " << testing::PrintToString(sent);
  }
  std::string statuses;
  for (const auto& [status, count] : tally) statuses += " " + std::to_string(count) + "x" + status;
  std::printf("[ figures  ] %d random and mutated requests, all replies well-formed:%s\n", requests,
              statuses.c_str());
  EXPECT_EQ(kivo.status_of_fresh_request(), 200);
}


// ---------------------------------------------------------------- dripped bytes, held heads

// The processor time kivo has used so far, all its threads, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // utime and stime are fields 14 and 15
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return user + system;
}

// What kivo spends on a request sent in pieces of `piece` bytes, a short pause after each so
// that it reads them one by one, and the status it answers with; -1 ticks for no answer.
std::pair<long, int> ticks_for(Kivo& kivo, std::string_view request, std::size_t piece) {
  const long before = cpu_ticks(kivo.pid());
  auto c = Connection::open(AF_INET, kivo.port);
  if (!c) return {-1, 0};
  for (std::size_t at = 0; at < request.size(); at += piece) {
    if (!c->send(request.substr(at, piece), 20s)) break;  // refused and closed: the reply tells
    if (piece < request.size()) std::this_thread::sleep_for(20us);
  }
  const auto reply = c->read_response(false, 20s);
  if (!reply) return {-1, 0};
  return {cpu_ticks(kivo.pid()) - before, reply->status};
}

TEST(Drips, ADrippedRequestCostsLittleMoreThanOneSentWhole) {
  if (!sanitizers.empty()) GTEST_SKIP() << "sanitizer builds spend time of their own per read";
  Kivo kivo;
  ASSERT_READY(kivo);
  const std::string chunked =
      "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A head of 1 MB; chunk-size lines with extensions, 1 MB of them; one quoted extension
  // that never ends, 1 MB of it (refused once it is longer than a chunk-size line may be).
  const std::string head =
      "GET / HTTP/1.1\r\nHost: localhost\r\nX-Long: " + std::string(1'000'000, 'a') + "\r\n\r\n";
  std::string lines = chunked;
  while (lines.size() < 1'000'000)
    lines += "1;name=\"" + std::string(2'000, 'v') + "\";x\r\nx\r\n";
  lines += "0\r\n\r\n";
  const std::string unended = chunked + "1;a=\"" + std::string(1'000'000, 'q');
  const struct {
    const char* name;
    const std::string& request;
    int status;
  } cases[] = {
      {"head", head, 200}, {"chunk lines", lines, 200}, {"unended extension", unended, 400}};
  for (const auto& c : cases) {
    const auto [whole, whole_status] = ticks_for(kivo, c.request, c.request.size());
    const auto [dripped, dripped_status] = ticks_for(kivo, c.request, 256);
    EXPECT_EQ(whole_status, c.status) << c.name;
    EXPECT_EQ(dripped_status, c.status) << c.name;
    std::printf("[ figures  ] 1 MB of %s: %ld ticks in one piece, %ld in pieces of 256 bytes\n",
                c.name, whole, dripped);
    // Looking at what came before again on each read would take seconds; reading each piece
    // once costs the reads themselves.
    EXPECT_LE(dripped, 4 * whole + 40) << c.name << ": ticks of " << sysconf(_SC_CLK_TCK) << "/s";
  }
}

// A client that asks for pages far faster than it reads them: kivo's write waits for room with
// the client's next requests unread behind it. The wait costs kivo nothing, and once the client
// reads, every reply arrives whole and in order. Most of the requests are HEADs, so that many
// batches of replies are small ones, which are written from one block, and some of those writes
// are cut short when the buffers fill.
TEST(StalledReaders, AWriteWaitingForRoomCostsNothingAndEveryReplyArrivesWhole) {
  Kivo kivo;
  ASSERT_READY(kivo);
  auto c = Connection::open(AF_INET, kivo.port);
  ASSERT_TRUE(c);
  // One page first, so that the connection has waited for its next request as others do.
  ASSERT_TRUE(c->send(request("GET", "/")));
  const auto first = c->read_response();
  ASSERT_TRUE(first);
  const std::string page = first->body;
  // 20,000 replies, a tenth of them pages: about 14 MB, more than the socket buffers on both
  // sides hold.
  constexpr int replies = 20000;
  std::string requests;
  for (int i = 0; i < replies; ++i) requests += request(i % 10 == 0 ? "GET" : "HEAD", "/");
  std::size_t sent = 0;
  // Sends what the socket takes now: false once it takes nothing more, or failed.
  const auto send_more = [&] {
    const ssize_t n = ::send(c->fd(), requests.data() + sent, requests.size() - sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += static_cast<std::size_t>(n);
    return n > 0;
  };
  for (auto deadline = Clock::now() + 10s; sent < requests.size() && Clock::now() < deadline;) {
    if (send_more()) continue;
    ASSERT_EQ(errno, EAGAIN) << "send: " << std::strerror(errno);
    break;  // kivo has stopped reading, as it should
  }
  // What kivo had read when its write began to wait takes it a while to answer on a busy
  // machine: the second measured starts once a fifth of one has passed with no tick spent.
  // Kivo kept busy by the wait never gets there, and the second shows it.
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
    const long at = cpu_ticks(kivo.pid());
    std::this_thread::sleep_for(200ms);
    if (cpu_ticks(kivo.pid()) == at) break;
  }
  const long before = cpu_ticks(kivo.pid());
  std::this_thread::sleep_for(1s);
  const long waiting = cpu_ticks(kivo.pid()) - before;
  std::printf("[ figures  ] %zu of %zu request bytes sent before the client stopped reading; "
              "kivo then spent %ld ticks of %ld in a second\n",
              sent, requests.size(), waiting, sysconf(_SC_CLK_TCK));
  EXPECT_LE(waiting, sysconf(_SC_CLK_TCK) / 10) << "kivo kept busy while its write waited";

  // The client reads now; what it had no room to send goes from a thread of its own.
  std::thread rest([&] {
    for (auto deadline = Clock::now() + 60s; sent < requests.size() && Clock::now() < deadline;) {
      pollfd p{c->fd(), POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (!send_more() && errno != EAGAIN) break;
    }
  });
  int whole = 0;
  for (int i = 0; i < replies; ++i) {
    const bool head = i % 10 != 0;
    const auto reply = c->read_response(head, 30s);
    if (!reply) {
      ADD_FAILURE() << "no reply " << i;
      break;
    }
    const bool right = reply->status == 200 && (head ? reply->body.empty() : reply->body == page) &&
                       reply->header("content-length") == std::to_string(page.size());
    if (!right) {
      ADD_FAILURE() << "reply " << i << " is not the page's: status " << reply->status;
      break;
    }
    ++whole;
  }
  rest.join();
  EXPECT_EQ(whole, replies);
  EXPECT_EQ(kivo.status_of_fresh_request(), 200);
}

// Past the budget, a head either closes an older holder that moved less (which gets nothing
// more) or, with none left on its thread, gets a 503; the budget holds either way.
TEST(ClientBudget, HeadsPastTheBudgetEndOlderHoldersOrGet503AndTheRestCarryOn) {
  if (!memory_is_measurable) GTEST_SKIP() << "sanitizer builds hold freed memory back";
  raise_descriptor_limit(1024);
  Kivo kivo;
  ASSERT_READY(kivo);
  const long resting = resident_kib(kivo.pid());
  // 320 unfinished heads of 1 MB: more than the 256 MiB that unfinished heads may hold.
  constexpr int clients = 320;
  const std::string most =
      "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(1'040'000, 'a');
  std::vector<Connection> held;
  for (int i = 0; i < clients; ++i) {
    auto c = Connection::open(AF_INET, kivo.port);
    ASSERT_TRUE(c) << "connection " << i;
    held.push_back(std::move(*c));
  }
  send_to_each(held, most, 60s, [] {});
  // Kivo reads what the kernel holds for it; those it refuses have a reply waiting.
  const auto replied = [&] {
    int count = 0;
    for (auto& c : held) {
      pollfd p{c.fd(), POLLIN, 0};
      count += ::poll(&p, 1, 0) == 1;
    }
    return count;
  };
  for (auto deadline = Clock::now() + 20s; Clock::now() < deadline && replied() < clients - 256;)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(200ms);
  const long holding = resident_kib(kivo.pid());
  // While they are held, a new client is answered.
  EXPECT_EQ(kivo.status_of_fresh_request(), 200);
  // A head refused, or closed to make room for another, gets a 503; a close without one would be
  // a holder cut off where its socket did not take the 503 at once.
  int refused = 0, given_way = 0, other = 0;
  Connection* kept = nullptr;
  for (auto& c : held) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      const auto reply = c.read_response(false, 2s);
      if (reply && reply->status == 503) ++refused;
      else if (!reply && c.what_next(1s) != After::open) ++given_way;
      else ++other;
    } else if (!kept) {
      kept = &c;
    }
  }
  std::printf("[ figures  ] %d unfinished heads of 1 MB: %d refused or closed for room with 503, "
              "%d closed without one; VmRSS %ld KiB resting, %ld KiB holding the rest\n",
              clients, refused, given_way, resting, holding);
  EXPECT_GE(refused + given_way, clients - 256);
  EXPECT_EQ(other, 0) << "a reply other than 503, or a connection neither answered nor closed";
  EXPECT_LT(holding - resting, (256 + 32) * 1024) << "KiB held";
  // A head held can still be finished and answered.
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->send("\r\n\r\n"));
  const auto finished = kept->read_response(false, 10s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, 200);
}

}  // namespace
}  // namespace kivo::blackbox
