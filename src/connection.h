// The serving threads' side of a connection: each thread's event loop, and a connection on it
// from its first read to its close. Used by the server alone.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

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

// One serving thread's event loop and what its connections share.
struct Worker {
  // The loop's event queue is made with its first socket: here, so that a worker that is
  // serving never fails to make it when descriptors run out.
  Worker(const PreparedReplies& replies, tcp protocol)
      : sessions(replies), protocol(protocol), io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO) {
    Socket early(io);
  }
  // Connections still waiting when the loop goes give their sessions back: the pool outlives it.
  SessionPool sessions;
  tcp protocol;  // of the listening socket, and so of every connection
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy =
      boost::asio::make_work_guard(io);
};

// Serves the connection on `fd` (non-blocking, just accepted by `worker`'s thread) on that
// thread until it closes.
void serve_connection(Worker& worker, Descriptor fd);

}  // namespace kivo
