#include "server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "console.h"
#include "descriptor.h"
#include "facts.h"
#include "ascii.h"
#include "http_date.h"
#include "accept_policy.h"
#include "http_session.h"
#include "listener.h"
#include "path.h"
#include "replies.h"
#include "route.h"

namespace kivo {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

Result<PageHandler> PageHandler::make(const Template& page, const KivoData& data) {
  StringSink sink;
  if (auto failed = page.render(data, sink)) return *failed;
  return PageHandler(std::move(sink.text));
}

namespace {

constexpr auto drain_time = std::chrono::milliseconds(500);
constexpr std::size_t drain_bytes = 256 * 1024;

// After the last reply the sending side is shut and what the client still sends is read and
// dropped for a short while: closing with unread bytes would reset the connection and could
// destroy the reply before the client reads it. The timer and the reads share a strand.
class Drain : public std::enable_shared_from_this<Drain> {
 public:
  explicit Drain(asio::strand<asio::any_io_executor> strand)
      : strand_(strand), socket_(strand), timer_(strand) {}

  // Takes over the connection's descriptor, closing it when that fails.
  bool adopt(tcp protocol, int fd) {
    error_code ec;
    socket_.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return !ec;
  }

  void start() {
    timer_.expires_after(drain_time);
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](error_code ec) {
      if (!ec) self->socket_.close(ec);
    }));
    read();
  }

 private:
  void read() {
    socket_.async_read_some(
        asio::buffer(scratch_),
        asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t n) {
          self->drained_ += n;
          if (ec || self->drained_ >= drain_bytes) {
            self->timer_.cancel();
            return;
          }
          self->read();
        }));
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::array<char, 4096> scratch_;
  std::size_t drained_ = 0;
};

// Each serving thread runs its own event loop, so a connection's work never crosses threads:
// no locks or wake-ups between threads on the request path.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

void close_gently(Socket socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  const tcp protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;
  auto drain = std::make_shared<Drain>(asio::make_strand(asio::any_io_executor(socket.get_executor())));
  const int fd = socket.release(ec);
  if (ec) return;
  if (drain->adopt(protocol, fd)) drain->start();
}

// Sessions hold the output list and the parser, which a connection needs only while it has
// bytes to answer: between requests it gives its session back to its thread's pool.
class SessionPool {
 public:
  explicit SessionPool(const PreparedReplies& replies) : replies_(replies) {}

  std::unique_ptr<HttpSession> take() {
    if (free_.empty()) return std::make_unique<HttpSession>(replies_);
    auto session = std::move(free_.back());
    free_.pop_back();
    return session;
  }
  void give(std::unique_ptr<HttpSession> session) {
    if (free_.size() < kept) free_.push_back(std::move(session));
  }

 private:
  static constexpr std::size_t kept = 8;
  const PreparedReplies& replies_;
  std::vector<std::unique_ptr<HttpSession>> free_;
};

// The event loop gives an operation a recycled block that fits the largest it has held, often
// several times what a wait for readability needs; waits of idle connections last, so they get
// blocks of their own size, kept for reuse by the thread that freed them.
class WaitBlocks {
 public:
  WaitBlocks() = default;
  WaitBlocks(const WaitBlocks&) = delete;
  WaitBlocks& operator=(const WaitBlocks&) = delete;
  ~WaitBlocks() {
    for (std::size_t i = 0; i < count_; ++i) ::operator delete(slots_[i]);
  }

  void* take(std::size_t bytes) {
    if (bytes == size_ && count_ > 0) return slots_[--count_];
    return ::operator new(bytes);
  }
  void give(void* block, std::size_t bytes) {
    if (size_ == 0) size_ = bytes;
    if (bytes == size_ && count_ < slots_.size()) {
      slots_[count_++] = block;
      return;
    }
    ::operator delete(block);
  }

 private:
  std::size_t size_ = 0;  // waits all have the same size
  std::array<void*, 16> slots_{};
  std::size_t count_ = 0;
};

thread_local WaitBlocks wait_blocks;

template <class T>
struct WaitAllocator {
  using value_type = T;
  WaitAllocator() = default;
  template <class U>
  WaitAllocator(const WaitAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(wait_blocks.take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { wait_blocks.give(p, n * sizeof(T)); }
  friend bool operator==(WaitAllocator, WaitAllocator) { return true; }
};

// One serving thread's event loop and what its connections share.
struct Worker {
  // The loop's event queue is made with its first socket: here, so that a worker that is
  // serving never fails to make it when descriptors run out.
  explicit Worker(const PreparedReplies& replies)
      : io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO), sessions(replies) {
    Socket early(io);
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  SessionPool sessions;
};

// One connection: read, answer what was read in one write, until it is not kept open. A read
// or write failure (the client went away) just ends it. Between requests it is only a socket
// waiting to become readable; the handler that waits owns it, so a connection still waiting
// when serving stops is freed with the handler.
class Connection {
 public:
  using Owner = std::unique_ptr<Connection>;
  Connection(Worker& worker, Socket socket) : worker_(worker), socket_(std::move(socket)) {}

  static void resume(Owner self) {
    Connection& connection = *self;
    connection.answer(std::move(self));
  }

 private:
  void answer(Owner self) {
    // A client sending without pause (a long body) must still let the others on this thread
    // have their turn.
    int reads_in_a_row = 0;
    for (;;) {
      if (!session_) session_ = worker_.sessions.take();
      const HttpSession::Batch batch = session_->next();
      if (!batch.buffers.empty()) {
        const Sent sent = send(batch.buffers);
        if (sent.failed) return;
        if (sent.rest) return send_rest(std::move(self), *sent.rest, batch.close);
        // The client reads the reply before it sends more: reading now would find nothing.
        if (!batch.close && batch.wants_read) return wait(std::move(self));
      }
      if (batch.close) return close_gently(std::move(socket_));
      if (!batch.wants_read) continue;
      if (++reads_in_a_row > 16) return later(std::move(self));
      error_code ec;
      const std::size_t n = socket_.read_some(session_->read_space(), ec);
      if (ec == asio::error::would_block) return wait(std::move(self));
      if (ec) return;
      session_->received(n);
    }
  }

  // Writes at once, as far as the socket takes. What it doesn't take is written later from the
  // same buffers: they point into the replies and the session, which is kept until then.
  using Rest = boost::beast::buffers_suffix<std::span<const asio::const_buffer>>;
  struct Sent {
    bool failed = false;
    std::optional<Rest> rest;
  };

  Sent send(std::span<const asio::const_buffer> buffers) {
    error_code ec;
    std::size_t n = socket_.write_some(buffers, ec);
    if (ec == asio::error::would_block) n = 0;
    else if (ec) return {true, std::nullopt};
    if (n == asio::buffer_size(buffers)) return {};
    Rest rest(buffers);
    rest.consume(n);
    return {false, rest};
  }

  static void send_rest(Owner self, const Rest& rest, bool close) {
    Connection& connection = *self;
    asio::async_write(connection.socket_, rest,
                      [self = std::move(self), close](error_code ec, std::size_t) mutable {
                        if (ec) return;
                        if (close) return close_gently(std::move(self->socket_));
                        resume(std::move(self));
                      });
  }

  void wait(Owner self) {
    if (session_->idle()) {
      session_->release_buffer();
      worker_.sessions.give(std::move(session_));
    }
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_allocator(WaitAllocator<void>(),
                                            [self = std::move(self)](error_code ec) mutable {
                                              if (!ec) resume(std::move(self));
                                            }));
  }

  void later(Owner self) {
    asio::post(worker_.io, [self = std::move(self)]() mutable { resume(std::move(self)); });
  }

  Worker& worker_;
  Socket socket_;
  std::unique_ptr<HttpSession> session_;
};

}  // namespace

struct Server::State {
  State(PreparedReplies prepared, const ListenSocket& listener)
      : replies(std::move(prepared)),
        port(listener.port),
        where(std::string("accept tcp ") + (listener.ipv6 ? "[::]" : "0.0.0.0") + ":" +
              std::to_string(listener.port)),
        protocol(listener.ipv6 ? tcp::v6() : tcp::v4()) {
    workers.push_back(std::make_unique<Worker>(replies));
    acceptor.emplace(workers.front()->io);
  }

  // A pending accept holds a socket of the worker it is for, so the accepting worker goes first.
  ~State() {
    acceptor.reset();
    for (auto& worker : workers) worker.reset();
  }

  // Takes over the listening descriptor; it is closed when that fails.
  Failure adopt(const ListenSocket& listener) {
    error_code ec;
    acceptor->assign(listener.ipv6 ? tcp::v6() : tcp::v4(), listener.fd, ec);
    if (ec) {
      ::close(listener.fd);
      return Error{"epoll_ctl: " + error_cause(ec.value())};
    }
    // An aborted connection is reported, so that it is logged like the other temporary failures.
    acceptor->set_option(tcp::acceptor::enable_connection_aborted(true), ec);
    return std::nullopt;
  }

  // Connections are dealt to the workers in turn.
  asio::awaitable<Error> accept_loop(std::size_t serving) {
    asio::steady_timer pause_timer(acceptor->get_executor());
    int failures = 0;
    for (std::size_t turn = 0;; turn = (turn + 1) % serving) {
      auto [ec, socket] = co_await acceptor->async_accept(workers.front()->io,
                                                          asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        failures = 0;
        hand_over(*workers[turn], std::move(socket));
        continue;
      }
      const AcceptFailure kind = ec.category() == boost::system::system_category()
                                     ? classify_accept_errno(ec.value())
                                     : AcceptFailure::fatal;
      const std::string text = where + ": accept4: " + error_cause(ec.value());
      if (kind == AcceptFailure::fatal) co_return Error{text};
      if (kind == AcceptFailure::retry) continue;
      const auto pause = accept_pause(++failures);
      log_line("http: Accept error: " + text + "; retrying in " + pause_text(pause));
      pause_timer.expires_after(pause);
      co_await pause_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // A loop's sockets are used by its own thread alone, registering them included (its event
  // queue takes no locks), so a connection for another loop moves there as its descriptor.
  void hand_over(Worker& worker, Socket accepted) {
    if (&worker == workers.front().get()) {
      asio::post(worker.io, [&worker, socket = std::move(accepted)]() mutable {
        start(worker, std::move(socket));
      });
      return;
    }
    error_code ec;
    auto fd = std::make_unique<Descriptor>(accepted.release(ec));
    if (ec) return;
    asio::post(worker.io, [&worker, protocol = protocol, fd = std::move(fd)]() mutable {
      Socket socket(worker.io);
      error_code failed;
      socket.assign(protocol, fd->get(), failed);
      if (failed) return;
      fd->release();
      start(worker, std::move(socket));
    });
  }

  static void start(Worker& worker, Socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);  // reads after a readiness wait must never block
    Connection::resume(std::make_unique<Connection>(worker, std::move(socket)));
  }

  // Adds a worker unless serving has been stopped already.
  Worker* add_worker() {
    auto worker = std::make_unique<Worker>(replies);
    const std::lock_guard lock(workers_lock);
    if (stopped) return nullptr;
    workers.push_back(std::move(worker));
    return workers.back().get();
  }

  void stop_all() {
    const std::lock_guard lock(workers_lock);
    stopped = true;
    for (auto& worker : workers) worker->io.stop();
  }

  PreparedReplies replies;
  std::mutex workers_lock;  // stop() may come from another thread while run() adds workers
  bool stopped = false;
  std::vector<std::unique_ptr<Worker>> workers;  // the first accepts
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port;
  std::string where;  // "accept tcp [::]:PORT"
  tcp protocol;
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::open(std::string_view address,
                                             const PageHandler& handler) {
  Result<ListenSocket> listener = open_listener(address);
  if (!listener) return listener.error();
  // Buffers for big heads are mapped and unmapped whole, so what they held goes back to the
  // system when they go. Left to itself the allocator raises that threshold once such a buffer
  // is freed, and later ones then stay in the serving threads' heaps.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(HttpSession::small_buffer * 32));
  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>(PreparedReplies(handler.body()), listener.value());
  } catch (const boost::system::system_error& failed) {  // the event queue could not be made
    ::close(listener.value().fd);
    return Error{"listen tcp " + std::string(address) + ": " + error_cause(failed.code().value())};
  }
  if (auto failed = state->adopt(listener.value()))
    return Error{"listen tcp " + std::string(address) + ": " + failed->text};
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

std::uint16_t Server::port() const { return state_->port; }

namespace {

// Each event loop keeps three descriptors of its own (its queue, a wake-up and a timer): where
// descriptors are few, a quarter of them at most go to loops and the rest to connections.
unsigned loops_the_descriptors_allow() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return ~0u;
  return static_cast<unsigned>(std::max<rlim_t>(1, limit.rlim_cur / 4 / 3));
}

}  // namespace

Error Server::run(unsigned threads) {
  threads = std::min(threads, loops_the_descriptors_allow());
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads; ++i) {
    try {
      Worker* worker = state_->add_worker();
      if (!worker) break;
      helpers.emplace_back([worker] { worker->io.run(); });
    } catch (const std::system_error&) {
      break;  // serve on the threads there are
    } catch (const boost::system::system_error&) {
      break;  // or on the event loops there are
    }
  }
  Error ended{"serving stopped"};
  asio::co_spawn(state_->acceptor->get_executor(), state_->accept_loop(helpers.size() + 1),
                 [this, &ended](std::exception_ptr failed, Error error) {
                   ended = failed ? Error{"serving failed"} : std::move(error);
                   state_->stop_all();
                 });
  state_->workers.front()->io.run();
  for (auto& helper : helpers) helper.join();
  return ended;
}

void Server::stop() { state_->stop_all(); }

namespace {

// One thread per processor the process may run on: more only take turns on the same cores.
unsigned serving_threads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Error serve(std::string_view address, const PageHandler& handler) {
  auto server = Server::open(address, handler);
  if (!server) return server.error();
  return server.value()->run(serving_threads());
}

}  // namespace kivo
