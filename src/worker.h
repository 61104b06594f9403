// A serving thread: its event loop, the connections it accepted, and what their accepting
// shares with the other threads. Used by the server alone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accept_policy.h"
#include "connection.h"
#include "connection_list.h"
#include "error.h"
#include "event_loop.h"
#include "replies.h"

namespace kivo {

// What every serving thread's accepting shares: the listening socket, its run of failures,
// and what the threads must do together when one of them finds no descriptor.
struct Accepting {
  int listener = -1;    // owned by the server
  std::string where;    // "accept tcp [::]:PORT", which failures are logged with
  AcceptBackoff backoff;
  std::function<void(Error)> end_serving;      // with the error that ends it
  std::function<void()> descriptors_ran_out;   // every thread gives way
};

class Worker {
 public:
  // Fails with the call that failed, when its loop can't be made.
  static Result<std::unique_ptr<Worker>> open(const PreparedReplies& replies, Accepting& accepting);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Serves on the calling thread until stop().
  void run();

  // From any thread.
  void stop();
  // From any thread: a few of the quietest connections close, to give their descriptors to
  // new clients.
  void give_way();

 private:
  Worker(const PreparedReplies& replies, Accepting& accepting, std::unique_ptr<EventLoop> loop);
  void dispatch(const epoll_event& event);
  void settle(Connection& connection, Connection::Progress progress,
              ConnectionList<Connection>& from);
  void run_turns();
  void accept();
  void serve(Descriptor fd);
  void end_overdue_drains();
  void close_quietest();
  int wait_timeout() const;

  Accepting& accepting_;
  std::unique_ptr<EventLoop> loop_;
  SessionPool sessions_;  // outlives the connections, which give theirs back as they go
  ConnectionContext context_{sessions_, *loop_};
  // Every connection is in one of these, which owns it.
  ConnectionList<Connection> waiting_;   // ordered by when bytes last moved on each
  ConnectionList<Connection> turns_;     // to be run again this round, before they wait
  ConnectionList<Connection> draining_;  // in the order their drains began
  Clock::time_point now_;                // as of the last wake-up
  bool listener_ready_ = true;           // accepting may find connections
  std::optional<Clock::time_point> paused_until_;
  std::atomic<bool> stopping_ = false;
  std::atomic<unsigned> give_way_asked_ = 0;
  char listener_tag_ = 0;  // the listening socket's events carry its address
};

}  // namespace kivo
