// A serving thread: its event loop, the connections it accepted, and what their accepting
// shares with the other threads. Used by the server alone, and by its own tests.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accept_policy.h"
#include "connection.h"
#include "connection_list.h"
#include "error.h"
#include "event_loop.h"
#include "replies.h"

namespace kivo {

class Worker;

// One accept on `listener`: the new connection's descriptor, non-blocking, or -1 with errno.
int accept_connection(int listener);

// When descriptors run out the threads close, together, the first connections in one order of
// giving way across all of them: each names its own first ones, and the last to name them
// tells each thread how many of its own to close.
struct GivingWay {
  std::mutex lock;
  std::uint64_t shortage = 0;  // the one being decided; a later one replaces it
  std::size_t yet_to_name = 0;
  std::vector<std::pair<Standing, Worker*>> named;
};

// What every serving thread's accepting shares: the listening socket, its run of failures,
// the other threads, and what the threads must do together when one of them finds no
// descriptor.
struct Accepting {
  int listener = -1;    // owned by the server; none (-1) in tests that hand connections in
  std::string where;    // "accept tcp [::]:PORT", which failures are logged with
  AcceptBackoff backoff;
  std::function<int(int listener)> accept = accept_connection;
  std::function<void(Error)> end_serving;      // with the error that ends it
  // Every serving thread, fixed before any of them runs, and what they decide together.
  std::vector<Worker*> workers;
  std::shared_ptr<GivingWay> giving_way = std::make_shared<GivingWay>();
};

class Worker final : public MakesRoom {
 public:
  using ClockSource = Clock::time_point (*)();

  // Fails with the call that failed, when its loop can't be made.
  static Result<std::unique_ptr<Worker>> open(const PreparedReplies& replies, Accepting& accepting,
                                              ClockSource clock = Clock::now);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Serves on the calling thread until stop().
  void run();
  // One wait, up to wait_timeout() or `longest_ms` if that is sooner, and all that follows
  // from what it brought.
  void round(int longest_ms = -1);
  // How long the next wait may last, in milliseconds (-1: until an event comes).
  int wait_timeout() const;

  // From any thread.
  void stop();
  // From any thread: descriptors ran out, and the first connections in the order of giving way
  // across every thread close, one for each thread, to give their descriptors to new clients.
  void give_way();
  // From any thread: counts one more connection as handed to it if it then still holds at
  // least `margin` fewer than `than`; whether it did. The count and the check are one step, so
  // threads placing connections at once see each other's and don't all pick the same thread.
  bool reserve_if_lighter(std::size_t than, std::size_t margin);
  // Serves `fd`, accepted by another thread that holds more than its share and reserved here.
  void take_over(Descriptor fd);
  // The connections it holds, as of its last round, and those handed to it since.
  std::size_t held() const {
    return held_.load(std::memory_order_relaxed) + handed_count_.load(std::memory_order_relaxed);
  }

  // On its own thread: the connections holding the budget close, those that hold most first,
  // until `bytes` of it are back. Whether any closed. When its own holders are not enough, the
  // other threads are asked to close theirs for the rest.
  bool make_room(std::size_t bytes) override;
  // From any thread: closes its holders, in the same order, until `bytes` are back.
  void give_budget_back(std::size_t bytes);

  const ConnectionLists& connections() const { return lists_; }

 private:
  Worker(const PreparedReplies& replies, Accepting& accepting, std::unique_ptr<EventLoop> loop,
         ClockSource clock);
  void dispatch(const epoll_event& event);
  void run_connection(Connection& connection);
  void run_turns();
  void look_at_flushing();
  void end_overdue_drains();
  using Ranked = std::pair<Standing, Connection*>;
  std::vector<Ranked> in_order_of_giving_way(bool holding_budget) const;
  void name_first(std::uint64_t shortage);
  void ask_to_close(const Standing& last);
  void close_first();
  std::size_t close_holders(std::size_t bytes);
  void accept();
  void place(Descriptor fd);
  void serve(Descriptor fd);
  void serve_handed_over();
  Worker* lighter_by(std::size_t margin) const;
  void rejoin_listener_at_the_back();
  std::size_t holding() const;
  std::size_t holding_and_handed() const;
  void free_closed();

  Accepting& accepting_;
  std::unique_ptr<EventLoop> loop_;
  ClockSource clock_;
  SessionPool sessions_;  // outlives the connections, which give theirs back as they go
  ConnectionLists lists_;
  Connection::Context context_{sessions_, *loop_, lists_, Clock::time_point{}};
  Connection* running_ = nullptr;  // the connection whose run is under way
  bool listener_ready_ = true;     // accepting may find connections
  std::optional<Clock::time_point> paused_until_;
  Watched listener_tag_{WatchedKind::listener};
  std::atomic<bool> stopping_ = false;
  std::atomic<std::uint64_t> naming_asked_ = 0;  // the shortage to name its first ones for
  // How many of its first ones to close, none standing after the last of those picked: a
  // thread slow to close them must not close others that have come first since.
  std::atomic<bool> closing_pending_ = false;  // read without the lock every round
  std::mutex closing_lock_;
  std::size_t closing_asked_ = 0;
  Standing closing_last_;
  std::atomic<std::size_t> budget_asked_ = 0;
  std::atomic<std::size_t> held_ = 0;
  std::atomic<std::size_t> handed_count_ = 0;  // handed over and not served yet
  std::mutex handed_lock_;
  std::vector<Descriptor> handed_;  // by other threads, to be served here
};

}  // namespace kivo
