#include "server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "accept_policy.h"
#include "connection.h"
#include "console.h"
#include "descriptor.h"
#include "http_session.h"
#include "listener.h"
#include "replies.h"

namespace kivo {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

using Listener = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>,
                                         asio::io_context::executor_type>;

// The most connections one thread accepts, and serves, before the others on it get a turn.
constexpr int accepts_per_turn = 32;

// How many of each thread's idle connections close each time accepting finds no descriptor.
constexpr std::size_t idle_closed_per_failure = 4;

}  // namespace

struct Server::State {
  // One serving thread: its loop, and its own descriptor of the listening socket, which the
  // loop watches: every thread accepts, the new connection is served where it was accepted,
  // and no connection is handed from one thread to another.
  struct Serving {
    Serving(const PreparedReplies& replies, tcp protocol) : worker(replies, protocol) {}
    Worker worker;
    Listener listener{worker.io};
    Timer pause{worker.io};
  };

  State(PreparedReplies prepared, ListenSocket listening)
      : replies(std::move(prepared)),
        listener(std::move(listening.fd)),
        port(listening.port),
        where(std::string("accept tcp ") + (listening.ipv6 ? "[::]" : "0.0.0.0") + ":" +
              std::to_string(listening.port)),
        protocol(listening.ipv6 ? tcp::v6() : tcp::v4()) {}

  // A thread's own descriptor of the listening socket, watched by its loop; the error is the
  // failed call's.
  Failure watch_listener(Serving& serving) {
    Descriptor own(::fcntl(listener.get(), F_DUPFD_CLOEXEC, 0));
    if (own.get() < 0) return Error{"fcntl: " + error_cause(errno)};
    error_code ec;
    serving.listener.assign(protocol, own.get(), ec);
    if (ec) return Error{"epoll_ctl: " + error_cause(ec.value())};
    own.release();  // the listener closes it from now on
    return std::nullopt;
  }

  // A serving thread, with its loop watching the listening socket; nothing when descriptors or
  // memory ran out (the threads there are serve) or serving has stopped already.
  Serving* add_serving() {
    std::unique_ptr<Serving> serving;
    try {
      serving = std::make_unique<Serving>(replies, protocol);
    } catch (const boost::system::system_error&) {  // the event queue could not be made
      return nullptr;
    }
    if (watch_listener(*serving)) return nullptr;
    const std::lock_guard lock(threads_lock);
    if (stopped) return nullptr;
    threads.push_back(std::move(serving));
    return threads.back().get();
  }

  void wait_for_connections(Serving& serving) {
    serving.listener.async_wait(Listener::wait_read, [this, &serving](error_code ec) {
      if (ec != asio::error::operation_aborted) accept(serving);
    });
  }

  // Accepts what has come, serving each connection at once: with accepts deferred until the
  // request has arrived, the first read finds it.
  void accept(Serving& serving) {
    for (int taken = 0; taken < accepts_per_turn; ++taken) {
      if (auto until = backoff.paused_until(AcceptBackoff::Clock::now()))
        return pause_until(serving, *until);
      const std::uint64_t attempt = backoff.attempt();
      const int fd = ::accept4(serving.listener.native_handle(), nullptr, nullptr,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        backoff.succeeded(attempt);
        serve_connection(serving.worker, Descriptor(fd));
        continue;
      }
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return wait_for_connections(serving);
      const AcceptFailure kind = classify_accept_errno(err);
      if (kind == AcceptFailure::retry) continue;
      const std::string text = where + ": accept4: " + error_cause(err);
      if (kind == AcceptFailure::fatal) return end(Error{text});
      // Out of descriptors: besides the pause, idle keep-alive connections give theirs up, so
      // one client holding every descriptor with them can't lock everyone else out.
      if (err == EMFILE || err == ENFILE) close_longest_idle();
      const AcceptBackoff::Pause pause = backoff.failed(AcceptBackoff::Clock::now());
      if (pause.logged)
        log_line("http: Accept error: " + text + "; retrying in " + pause_text(*pause.logged));
      return pause_until(serving, pause.until);
    }
    asio::post(serving.worker.io, [this, &serving] { accept(serving); });
  }

  // Each thread closes its own longest idle connections, on its own loop.
  void close_longest_idle() {
    const std::lock_guard lock(threads_lock);
    for (auto& thread : threads) {
      Worker& worker = thread->worker;
      asio::post(worker.io, [&worker] { close_idle(worker, idle_closed_per_failure); });
    }
  }

  void pause_until(Serving& serving, AcceptBackoff::Clock::time_point until) {
    serving.pause.expires_at(until);
    serving.pause.async_wait([this, &serving](error_code ec) {
      if (!ec) accept(serving);
    });
  }

  // Serving ends with the first thread's error that ends it.
  void end(Error error) {
    {
      const std::lock_guard lock(threads_lock);
      if (!ended) ended = std::move(error);
    }
    stop_all();
  }

  void stop_all() {
    const std::lock_guard lock(threads_lock);
    stopped = true;
    for (auto& serving : threads) serving->worker.io.stop();
  }

  PreparedReplies replies;
  Descriptor listener;
  AcceptBackoff backoff;  // shared by every accepting thread
  std::mutex threads_lock;  // stop() may come from another thread while run() adds threads
  bool stopped = false;
  std::optional<Error> ended;
  std::vector<std::unique_ptr<Serving>> threads;
  std::uint16_t port;
  std::string where;  // "accept tcp [::]:PORT"
  tcp protocol;
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::open(std::string_view address, std::string_view page) {
  Result<ListenSocket> listener = open_listener(address);
  if (!listener) return listener.error();
  // Buffers for big heads are mapped and unmapped whole, so what they held goes back to the
  // system when they go. Left to itself the allocator raises that threshold once such a buffer
  // is freed, and later ones then stay in the serving threads' heaps.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(HttpSession::small_buffer * 32));
  auto state = std::make_unique<State>(PreparedReplies(page), std::move(listener.value()));
  // The first serving thread is made here, so that serving that can't start fails at once.
  std::unique_ptr<State::Serving> first;
  try {
    first = std::make_unique<State::Serving>(state->replies, state->protocol);
  } catch (const boost::system::system_error& failed) {  // the event queue could not be made
    return Error{"listen tcp " + std::string(address) + ": " + error_cause(failed.code().value())};
  }
  if (auto failed = state->watch_listener(*first))
    return Error{"listen tcp " + std::string(address) + ": " + failed->text};
  state->threads.push_back(std::move(first));
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

std::uint16_t Server::port() const { return state_->port; }

namespace {

// Each event loop keeps five descriptors of its own (its queue, a wake-up, a timer, the
// listening socket's and its waiting connections' set): where descriptors are few, a quarter
// of them at most go to loops and the rest to connections.
unsigned loops_the_descriptors_allow() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return ~0u;
  return static_cast<unsigned>(std::max<rlim_t>(1, limit.rlim_cur / 4 / 5));
}

}  // namespace

Error Server::run(unsigned threads) {
  threads = std::min(threads, loops_the_descriptors_allow());
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads; ++i) {
    State::Serving* serving = state_->add_serving();
    if (!serving) break;
    try {
      // A loop is used by its own thread alone (its event queue takes no locks), so the thread
      // starts its own wait for connections.
      helpers.emplace_back([this, serving] {
        state_->wait_for_connections(*serving);
        serving->worker.io.run();
      });
    } catch (const std::system_error&) {
      break;  // serve on the threads there are
    }
  }
  State::Serving& first = *state_->threads.front();
  state_->wait_for_connections(first);
  first.worker.io.run();
  for (auto& helper : helpers) helper.join();
  const std::lock_guard lock(state_->threads_lock);
  return state_->ended ? *state_->ended : Error{"serving stopped"};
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

Error serve(std::string_view address, std::string_view page) {
  auto server = Server::open(address, page);
  if (!server) return server.error();
  return server.value()->run(serving_threads());
}

}  // namespace kivo
