// The serving threads' side of a connection: each thread's event loop, and a connection on it
// from its first read to its close. Used by the server alone.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "descriptor.h"
#include "free_list.h"
#include "http_session.h"
#include "replies.h"

namespace kivo {

using tcp = boost::asio::ip::tcp;

// Each serving thread runs its own event loop, so a connection's work never crosses threads:
// no locks or wake-ups between threads on the request path.
using Socket = boost::asio::basic_stream_socket<tcp, boost::asio::io_context::executor_type>;

// Sessions hold the output list and the parser, which a connection needs only while it has
// bytes to answer: between requests it gives its session back to its thread's pool.
class SessionPool {
 public:
  explicit SessionPool(const PreparedReplies& replies) : replies_(replies) {}

  std::unique_ptr<HttpSession> take() {
    if (auto session = free_.take()) return session;
    return std::make_unique<HttpSession>(replies_);
  }
  void give(std::unique_ptr<HttpSession> session) { free_.give(std::move(session)); }

 private:
  const PreparedReplies& replies_;
  FreeList<std::unique_ptr<HttpSession>, 8> free_;
};

class Connection;

// One serving thread's event loop and what its connections share.
struct Worker {
  // The loop's event queue is made with its first socket: here, so that a worker that is
  // serving never fails to make it when descriptors run out. Throws as the loop does when a
  // queue can't be made.
  Worker(const PreparedReplies& replies, tcp protocol);
  ~Worker();  // frees the connections still waiting
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Connections still waiting when the loop goes give their sessions back: the pool outlives it.
  SessionPool sessions;
  tcp protocol;  // of the listening socket, and so of every connection
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy =
      boost::asio::make_work_guard(io);
  // Connections waiting for their next request are watched by an event set of this thread's
  // own, which each joins once, and the loop watches that set: a wait costs no call, and a
  // waiting connection is its socket and a small object. They wait in a list, oldest first,
  // which owns them meanwhile.
  boost::asio::posix::basic_stream_descriptor<boost::asio::io_context::executor_type> waiting_set{io};
  bool watching_waiting_set = false;  // or its ready connections are being answered
  Connection* oldest_waiting = nullptr;
  Connection* newest_waiting = nullptr;
};

// Serves the connection on `fd` (non-blocking, just accepted by `worker`'s thread) on that
// thread until it closes.
void serve_connection(Worker& worker, Descriptor fd);

// Closes up to `most` of the thread's connections kept alive after a request and waiting for the
// next with nothing unread, the longest idle first, to give their descriptors to new clients: a
// server may close an idle persistent connection at any time (RFC 9112 9.5). How many it closed.
std::size_t close_idle(Worker& worker, std::size_t most);

}  // namespace kivo
