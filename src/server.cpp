#include "server.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "http_session.h"
#include "listener.h"
#include "replies.h"
#include "worker.h"

namespace kivo {

struct Server::State {
  State(PreparedReplies prepared, ListenSocket listening)
      : replies(std::move(prepared)), listener(std::move(listening.fd)), port(listening.port) {
    accepting.listener = listener.get();
    accepting.where = std::string("accept tcp ") + (listening.ipv6 ? "[::]" : "0.0.0.0") + ":" +
                      std::to_string(listening.port);
    accepting.end_serving = [this](Error error) { end(std::move(error)); };
  }

  // A serving thread's worker; nothing when descriptors or memory ran out (serving goes on
  // with the threads there are) or serving has stopped already.
  Worker* add_worker() {
    Result<std::unique_ptr<Worker>> opened = Worker::open(replies, accepting);
    if (!opened) return nullptr;
    const std::lock_guard lock(workers_lock);
    if (stopped) return nullptr;
    workers.push_back(std::move(opened.value()));
    return workers.back().get();
  }

  // One made for a thread that could not start.
  void drop_last_worker() {
    const std::lock_guard lock(workers_lock);
    workers.pop_back();
  }

  // Serving ends with the first thread's error that ends it.
  void end(Error error) {
    {
      const std::lock_guard lock(workers_lock);
      if (!ended) ended = std::move(error);
    }
    stop_all();
  }

  void stop_all() {
    const std::lock_guard lock(workers_lock);
    stopped = true;
    for (auto& worker : workers) worker->stop();
  }

  PreparedReplies replies;
  Descriptor listener;
  std::uint16_t port;
  Accepting accepting;
  std::mutex workers_lock;  // stop() and failures may come from any thread while run() adds workers
  bool stopped = false;
  std::optional<Error> ended;
  std::vector<std::unique_ptr<Worker>> workers;
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  // The workers' connections go before the listening socket they came from.
  const std::lock_guard lock(state_->workers_lock);
  state_->workers.clear();
}

Result<std::unique_ptr<Server>> Server::open(std::string_view address, std::string_view page) {
  Result<ListenSocket> listener = open_listener(address);
  if (!listener) return listener.error();
  // Buffers for big heads are mapped and unmapped whole, so what they held goes back to the
  // system when they go. Left to itself the allocator raises that threshold once such a buffer
  // is freed, and later ones then stay in the serving threads' heaps.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(HttpSession::small_buffer * 32));
  auto state = std::make_unique<State>(PreparedReplies(page), std::move(listener.value()));
  // The first worker is made here, so that serving that can't start fails at once.
  Result<std::unique_ptr<Worker>> first = Worker::open(state->replies, state->accepting);
  if (!first) return Error{"listen tcp " + std::string(address) + ": " + first.error().text};
  state->workers.push_back(std::move(first.value()));
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

std::uint16_t Server::port() const { return state_->port; }

namespace {

// Each worker keeps two descriptors of its own (its event set and its wake-up): where
// descriptors are few, a quarter of them at most go to workers and the rest to connections.
unsigned workers_the_descriptors_allow() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return ~0u;
  return static_cast<unsigned>(std::max<rlim_t>(1, limit.rlim_cur / 4 / 2));
}

}  // namespace

Error Server::run(unsigned threads) {
  threads = std::min(threads, workers_the_descriptors_allow());
  // The workers learn of each other before any of them runs: the threads wait for that.
  std::latch known(1);
  std::vector<std::thread> running;
  for (unsigned i = 1; i < threads; ++i) {
    Worker* worker = state_->add_worker();
    if (!worker) break;
    try {
      running.emplace_back([worker, &known] {
        known.wait();
        worker->run();
      });
    } catch (const std::system_error&) {
      state_->drop_last_worker();
      break;  // serve on the threads there are
    }
  }
  for (auto& worker : state_->workers) state_->accepting.workers.push_back(worker.get());
  known.count_down();
  state_->workers.front()->run();
  for (auto& thread : running) thread.join();
  const std::lock_guard lock(state_->workers_lock);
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

// Every descriptor the system allows: each connection holds one, and the soft limit (1,024 under
// systemd) would start a shortage at a thousand clients. Nothing here uses select(), which
// can't take descriptors past 1,024. Where the limit can't be raised kivo serves within it.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

Error serve(std::string_view address, std::string_view page) {
  raise_descriptor_limit();
  auto server = Server::open(address, page);
  if (!server) return server.error();
  return server.value()->run(serving_threads());
}

}  // namespace kivo
