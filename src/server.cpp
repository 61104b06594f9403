#include "server.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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

  // Takes over the listening descriptor, which stays with `listener` when that fails.
  Failure adopt(ListenSocket& listener) {
    error_code ec;
    acceptor->assign(listener.ipv6 ? tcp::v6() : tcp::v4(), listener.fd.get(), ec);
    if (ec) return Error{"epoll_ctl: " + error_cause(ec.value())};
    listener.fd.release();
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
        serve_connection(worker, std::move(socket));
      });
      return;
    }
    error_code ec;
    Descriptor fd(accepted.release(ec));
    if (ec) return;
    asio::post(worker.io, [&worker, protocol = protocol, fd = std::move(fd)]() mutable {
      Socket socket(worker.io);
      error_code failed;
      socket.assign(protocol, fd.get(), failed);
      if (failed) return;
      fd.release();
      serve_connection(worker, std::move(socket));
    });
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

Result<std::unique_ptr<Server>> Server::open(std::string_view address, std::string_view page) {
  Result<ListenSocket> listener = open_listener(address);
  if (!listener) return listener.error();
  // Buffers for big heads are mapped and unmapped whole, so what they held goes back to the
  // system when they go. Left to itself the allocator raises that threshold once such a buffer
  // is freed, and later ones then stay in the serving threads' heaps.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(HttpSession::small_buffer * 32));
  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>(PreparedReplies(page), listener.value());
  } catch (const boost::system::system_error& failed) {  // the event queue could not be made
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

Error serve(std::string_view address, std::string_view page) {
  auto server = Server::open(address, page);
  if (!server) return server.error();
  return server.value()->run(serving_threads());
}

}  // namespace kivo
