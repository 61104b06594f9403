// A serving thread driven alone: its connections are ends of socket pairs handed in by an
// accept of the test's, and its clock is the test's, so turns, giving way, drains and the
// wait's timeout are checked one round at a time.
#include "worker.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reply_texts.h"
#include "socket_pair.h"

namespace kivo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view page = "<p>page</p>";

Clock::time_point fake_now = Clock::time_point(seconds(1000));
Clock::time_point fake_clock() { return fake_now; }

// A client's end of a socket pair whose other end the worker accepts.
struct Client : PairClient {
  int served_fd = -1;  // the worker's end, as its descriptor number
  // The worker closed its end (no descriptor is opened meanwhile to take the number).
  bool served_end_closed() const { return ::fcntl(served_fd, F_GETFD) == -1 && errno == EBADF; }
};

struct Thread {
  explicit Thread(std::string_view page_text = page) : replies(page_text) {
    fake_now = Clock::time_point(seconds(1000));
    // Stands for the listening socket: readable whenever a connection is queued.
    accepting.listener = listener.get();
    accepting.accept = [this](int) {
      if (queued.empty()) {
        errno = EAGAIN;
        return -1;
      }
      const int fd = queued.front().release();
      queued.pop_front();
      return fd;
    };
    accepting.end_serving = [](Error error) { FAIL() << error.text; };
    auto opened = Worker::open(replies, accepting, fake_clock);
    if (!opened) throw std::runtime_error(opened.error().text);
    worker = std::move(opened.value());
  }

  // A new client, accepted in the worker's next round once it has sent `first`.
  Client& connect(std::string_view first = "") { return connect(socket_pair(), first); }
  // The same over TCP, with the client's receive buffer this small when given.
  Client& connect_tcp(std::string_view first = "", int receive_buffer = 0) {
    return connect(tcp_pair(receive_buffer), first);
  }
  Client& connect(std::pair<Descriptor, Descriptor> ends, std::string_view first) {
    auto [client, served] = std::move(ends);
    clients.push_back({{std::move(client)}, served.get()});
    queued.push_back(std::move(served));
    if (!first.empty()) clients.back().send(first);
    const std::uint64_t one = 1;
    if (::write(listener.get(), &one, sizeof one) != sizeof one) throw std::runtime_error("write");
    return clients.back();
  }
  void round() { worker->round(50); }
  std::size_t in(ConnectionState state) const { return worker->connections()[state].size(); }

  PreparedReplies replies;
  Descriptor listener{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  Accepting accepting;
  std::deque<Descriptor> queued;
  std::deque<Client> clients;
  std::unique_ptr<Worker> worker;
};

// The wait lasts until the nearest thing due: at once while connections wait for their
// turn, until the first drain ends, soon while a connection waits for its client to have the
// last reply, and without end when nothing is due.
TEST(Worker, WaitsUntilTheNearestThingDue) {
  Thread thread;
  thread.round();
  EXPECT_EQ(thread.worker->wait_timeout(), -1) << "nothing to do";

  const Client& refused = thread.connect("BAD\r\n\r\n");
  thread.round();
  ASSERT_EQ(thread.in(ConnectionState::flushing), 1u) << "the refusal is not read yet";
  EXPECT_EQ(thread.worker->wait_timeout(), 2000) << "a look in case the kernel never says";

  EXPECT_EQ(without_dates(refused.read()), refusal("400 Bad Request"));
  thread.round();
  ASSERT_EQ(thread.in(ConnectionState::draining), 1u)
      << "the kernel said the client has the whole refusal, with no time gone";
  EXPECT_EQ(thread.worker->wait_timeout(), 500);
  fake_now += milliseconds(499);
  EXPECT_EQ(thread.worker->wait_timeout(), 1);

  // A body longer than a turn's reads: it waits for its turn with the round's others.
  thread.connect("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n" +
                 std::string(200'000, 'x'));
  thread.round();
  ASSERT_EQ(thread.in(ConnectionState::awaiting_turn), 1u);
  EXPECT_EQ(thread.worker->wait_timeout(), 0);
}

TEST(Worker, ADrainEndsAtItsDeadlineWhateverTheClientSends) {
  Thread thread;
  const Client& client = thread.connect("BAD\r\n\r\n");
  thread.round();
  client.read();
  fake_now += milliseconds(20);
  thread.round();
  ASSERT_EQ(thread.in(ConnectionState::draining), 1u);
  for (int i = 0; i < 5; ++i) {
    client.send("more");
    fake_now += milliseconds(100);
    thread.round();
  }
  EXPECT_EQ(thread.in(ConnectionState::draining), 0u);
  EXPECT_TRUE(client.closed());
}

// A client sending without pause stops after a turn's reads; the others of the round are
// answered before it reads again, and it goes on in the rounds after.
TEST(Worker, AClientThatNeverPausesLetsTheOthersGoFirst) {
  Thread thread;
  const std::size_t body = 300'000;
  const Client& long_body = thread.connect(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n");
  std::string rest(body, 'x');
  thread.round();
  const Client& quick = thread.connect();
  long_body.send(std::string_view(rest).substr(0, 150'000));
  quick.send(get("/"));
  thread.round();
  ASSERT_EQ(thread.in(ConnectionState::awaiting_turn), 1u);
  EXPECT_EQ(without_dates(quick.read()), page_reply(page)) << "answered in the same round";
  long_body.send(std::string_view(rest).substr(150'000));
  for (int rounds = 0; rounds < 100 && thread.in(ConnectionState::between_requests) < 2; ++rounds)
    thread.round();
  EXPECT_EQ(without_dates(long_body.read()), page_reply(page));
}

// Reads what `client` is sent, running the worker's rounds, until `bytes` have come.
std::string take(Thread& thread, const Client& client, std::size_t bytes) {
  std::string got;
  for (int rounds = 0; rounds < 1000 && got.size() < bytes; ++rounds) {
    thread.round();
    got += client.read();
  }
  return got;
}

// When descriptors run out, one connection gives way at a time: idle ones first, the least
// recently answered first, however much they took before; then those never served, the
// oldest first, whatever they send or were sent; then those served, the newest first.
TEST(Worker, GivesWayIdleFirstThenNeverServedOldestFirstThenServedNewestFirst) {
  const std::string big_page(20'000, 'p');
  Thread thread(big_page);
  // As sent: the Date's value in place of "D".
  const std::size_t reply_size =
      page_reply(big_page).size() - 1 + std::string_view("Sat, 26 Dec 2026 09:41:00 GMT").size();
  std::string many;
  for (int i = 0; i < 50; ++i) many += get("/");

  Client& served_old = thread.connect_tcp(get("/"));
  ASSERT_EQ(take(thread, served_old, reply_size).size(), reply_size);
  served_old.send(many);  // and takes none of it
  thread.round();
  fake_now += seconds(1);
  Client& downloaded_then_idle = thread.connect_tcp(many);
  ASSERT_EQ(take(thread, downloaded_then_idle, 50 * reply_size).size(), 50 * reply_size);
  fake_now += seconds(1);
  Client& idle = thread.connect_tcp(get("/"));
  ASSERT_EQ(take(thread, idle, reply_size).size(), reply_size);
  fake_now += seconds(1);
  // Its receive buffer holds less than a reply, and it never reads: 50 replies asked, part of
  // one taken by its kernel.
  Client& never_reading = thread.connect_tcp(many, 2048);
  thread.round();
  fake_now += seconds(1);
  Client& endless_body =
      thread.connect("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000\r\n\r\n");
  thread.round();
  endless_body.send(std::string(60'000, 'b'));
  thread.round();
  fake_now += seconds(1);
  Client& served_new = thread.connect_tcp(get("/"));
  ASSERT_EQ(take(thread, served_new, reply_size).size(), reply_size);
  served_new.send("GET / HTTP/1.1\r\nHo");
  thread.round();
  fake_now += seconds(1);
  Client& newcomer = thread.connect("GET / HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n");
  thread.round();
  ASSERT_EQ(thread.worker->held(), 7u);

  const std::pair<const char*, const Client*> named[] = {
      {"downloaded_then_idle", &downloaded_then_idle}, {"idle_since", &idle},
      {"never_reading", &never_reading}, {"endless_body", &endless_body},
      {"newcomer", &newcomer}, {"served_new", &served_new}, {"served_old", &served_old}};
  std::string order;
  for (int i = 0; i < 7; ++i) {
    if (!endless_body.served_end_closed()) endless_body.send(std::string(1'000, 'b'));
    thread.worker->give_way();
    thread.round();
    for (const auto& [name, client] : named)
      if (order.find(name) == std::string::npos && client->served_end_closed())
        order += std::string(name) + " ";
  }
  EXPECT_EQ(order,
            "downloaded_then_idle idle_since never_reading endless_body newcomer served_new served_old ");
  EXPECT_EQ(thread.worker->held(), 0u);
}

// Threads that give way give way in one order: a thread holding only a client that was served
// long ago keeps it while another thread has idle connections to close.
TEST(Worker, GivesWayInOneOrderAcrossThreads) {
  Thread first, second;
  for (Thread* thread : {&first, &second})
    thread->accepting.workers = {first.worker.get(), second.worker.get()};
  second.accepting.giving_way = first.accepting.giving_way;
  Client& served = first.connect(get("/"));
  first.round();
  EXPECT_EQ(without_dates(served.read()), page_reply(page));
  served.send("GET / HTTP/1.1\r\nHo");
  first.round();
  fake_now += seconds(1);
  std::vector<Client*> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(&second.connect(get("/")));
    second.round();
    idle.back()->read();
  }
  first.worker->give_way();
  for (int i = 0; i < 3; ++i) {
    first.round();
    second.round();
  }
  EXPECT_FALSE(served.served_end_closed()) << "served, and older than every idle one";
  EXPECT_TRUE(idle[0]->served_end_closed());
  EXPECT_TRUE(idle[1]->served_end_closed()) << "two close, one for each thread";
  EXPECT_FALSE(idle[2]->served_end_closed());
}

// A connection closed with a request begun is told why; an idle one just closes.
TEST(Worker, GivingWayWithARequestBegunSays503) {
  Thread thread;
  const Client& idle = thread.connect(get("/"));
  thread.round();
  EXPECT_EQ(without_dates(idle.read()), page_reply(page));
  fake_now += seconds(1);
  const Client& begun = thread.connect("GET / HTTP/1.1\r\nHost: h\r\n");
  thread.round();
  thread.worker->give_way();
  thread.round();
  EXPECT_EQ(idle.read(), "");
  EXPECT_TRUE(idle.closed());
  EXPECT_FALSE(begun.closed());
  thread.worker->give_way();
  thread.round();
  EXPECT_EQ(without_dates(begun.read()), refusal("503 Service Unavailable"));
  EXPECT_TRUE(begun.closed());
}

// When the budget has no room, the holder holding most closes first, whatever its age or
// pace; among equal holders the order of giving way decides. Every read buffer counts.
TEST(Worker, MakesRoomInTheBudgetFromTheBiggestHolders) {
  Thread thread;
  const Client& small_old = thread.connect("GET / HTTP/1.1\r\n");
  thread.round();
  fake_now += seconds(1);
  const Client& cookie = thread.connect("GET / HTTP/1.1\r\nCookie: " + std::string(5'000, 'c'));
  thread.round();
  fake_now += seconds(1);
  const Client& big_head =
      thread.connect("GET / HTTP/1.1\r\nX-Big: " + std::string(100'000, 'b'));
  for (int i = 0; i < 4; ++i) thread.round();
  fake_now += seconds(1);
  const Client& small_new = thread.connect("GET / HTTP/1.1\r\n");
  thread.round();

  EXPECT_TRUE(thread.worker->make_room(1));
  EXPECT_TRUE(big_head.closed()) << "holds the most";
  EXPECT_FALSE(cookie.closed());
  EXPECT_TRUE(thread.worker->make_room(1));
  EXPECT_TRUE(cookie.closed()) << "holds more than a read buffer";
  EXPECT_FALSE(small_old.closed());
  EXPECT_FALSE(small_new.closed());
  EXPECT_TRUE(thread.worker->make_room(1));
  EXPECT_TRUE(small_old.closed()) << "never served, the older of two read buffers";
  EXPECT_FALSE(small_new.closed());
  EXPECT_TRUE(thread.worker->make_room(1));
  EXPECT_TRUE(small_new.closed());
  EXPECT_FALSE(thread.worker->make_room(1)) << "no holder is left";
}

// A thread with no holders of its own to close asks the others, which close theirs.
TEST(Worker, AThreadWithoutHoldersAsksTheOthersToMakeRoom) {
  Thread first, second;
  first.accepting.workers = {first.worker.get(), second.worker.get()};
  const Client& holder = second.connect("GET / HTTP/1.1\r\nCookie: " + std::string(20'000, 'c'));
  second.round();
  EXPECT_FALSE(first.worker->make_room(1));
  EXPECT_FALSE(holder.closed());
  second.round();
  EXPECT_TRUE(holder.closed());
}

// A thread that holds more than the others by a margin hands new connections to the one that
// holds the fewest; a stream of connections that close leaves them where they came.
TEST(Worker, HandsConnectionsThatStayOnToTheLeastLoaded) {
  Thread first, second;
  first.accepting.workers = {first.worker.get(), second.worker.get()};
  // One after another, each read and closed by its client before the next comes.
  for (int i = 0; i < 8; ++i) {
    const Client& client = first.connect(get("/", "Connection: close\r\n"));
    first.round();
    EXPECT_EQ(without_dates(client.read()), page_reply(page, closes));
    ::shutdown(client.fd.get(), SHUT_WR);
    fake_now += milliseconds(20);
    first.round();
  }
  EXPECT_EQ(first.worker->held() + second.worker->held(), 0u) << "each closed after its reply";
  EXPECT_EQ(second.worker->held(), 0u);

  for (int i = 0; i < 8; ++i) first.connect(get("/"));
  first.round();
  EXPECT_LE(first.worker->held(), 5u);
  EXPECT_GE(second.worker->held(), 3u) << "handed on, counted at once";
  second.round();
  EXPECT_EQ(first.worker->held() + second.worker->held(), 8u);
  for (std::size_t i = 8; i < first.clients.size(); ++i)
    EXPECT_EQ(without_dates(first.clients[i].read()), page_reply(page)) << "client " << i;
}

// Threads that accept at the same moment all see the same lightest thread: each hand-over
// is counted as it is decided, so the second sees the first's and looks elsewhere.
TEST(Worker, AHandOverCountsAsItIsDecidedSoBurstsDontPileOnOneThread) {
  Thread lightest;
  const struct {
    std::size_t than, margin;
    bool reserved;
    std::size_t held_after;
  } placings[] = {
      {2, 2, true, 1},   // holding none
      {2, 2, false, 1},  // holding the first: refused, and not counted
      {4, 2, true, 2},
      {4, 2, true, 3},
      {4, 2, false, 3},
  };
  for (const auto& p : placings) {
    EXPECT_EQ(lightest.worker->reserve_if_lighter(p.than, p.margin), p.reserved)
        << "than " << p.than << ", holding " << lightest.worker->held();
    EXPECT_EQ(lightest.worker->held(), p.held_after);
  }
}

// Out of descriptors, accepting pauses for 5ms, then twice as long after each failure that
// follows, up to 1s, and says so each time; a connection taken starts it over. On the thread's
// clock, one failure a round, whatever the pace.
TEST(Worker, AcceptingOutOfDescriptorsPausesLongerAfterEachFailureUpToASecond) {
  Thread thread;
  thread.accepting.where = "accept tcp [::]:1437";
  bool out_of_descriptors = true;
  thread.accepting.accept = [&](int) {
    if (out_of_descriptors || thread.queued.empty()) {
      errno = out_of_descriptors ? EMFILE : EAGAIN;
      return -1;
    }
    const int fd = thread.queued.front().release();
    thread.queued.pop_front();
    return fd;
  };
  // The pauses each round's accept logs, the clock moved past each pause.
  const auto logged_pauses = [&](int rounds) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < rounds; ++i) {
      thread.round();
      fake_now += seconds(1);
    }
    std::vector<std::string> pauses;
    std::istringstream err(testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(err, line);) {
      const std::size_t cause = line.find("http: Accept error: accept tcp [::]:1437: accept4: ");
      const std::size_t at = line.rfind("; retrying in ");
      EXPECT_NE(cause, std::string::npos) << line;
      EXPECT_NE(line.find("too many open files"), std::string::npos) << line;
      if (at != std::string::npos) pauses.push_back(line.substr(at + 14));
    }
    return pauses;
  };
  const Client& client = thread.connect(get("/"));
  EXPECT_EQ(logged_pauses(10), (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms",
                                                         "160ms", "320ms", "640ms", "1s", "1s"}));
  // Descriptors again: the waiting client is served.
  out_of_descriptors = false;
  thread.round();
  EXPECT_EQ(without_dates(client.read()), page_reply(page));
  out_of_descriptors = true;
  thread.connect(get("/"));
  EXPECT_EQ(logged_pauses(2), (std::vector<std::string>{"5ms", "10ms"}));
}

}  // namespace
}  // namespace kivo
