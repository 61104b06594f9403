#include "worker.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "console.h"

namespace kivo {

namespace {

// The most connections one thread accepts, and serves, before the others on it get a turn.
constexpr int accepts_per_turn = 32;

// When accepting finds no descriptor, each thread closes this many of its connections, the
// ones that cost most for what they have achieved. Each thread judges only its own, so one
// each: a thread holding few that may give way would otherwise close better ones than another
// thread keeps. Failures that follow each other close more.
constexpr std::size_t closed_per_failure = 1;
// A shortage that the connections ending on their own may clear closes nobody: giving way
// begins with the third failure in a row, whose pause is this (35 ms after the first).
constexpr std::chrono::milliseconds give_way_from{20};

// The kernel reports no event when a client has the last reply, so flushing connections are
// looked at this often.
constexpr std::chrono::milliseconds flush_look_interval{20};

// Level-triggered listening would wake a thread again for connections another already took;
// exclusive, it wakes one waiting thread per new connection, not every one.
constexpr std::uint32_t listener_events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;

// The states whose connections may give way. Drains end on their own within half a second.
constexpr std::array<ConnectionState, 5> giving_way_states = {
    ConnectionState::between_requests, ConnectionState::reading, ConnectionState::awaiting_turn,
    ConnectionState::writing, ConnectionState::flushing};

}  // namespace

int accept_connection(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

Result<std::unique_ptr<Worker>> Worker::open(const PreparedReplies& replies, Accepting& accepting,
                                             ClockSource clock) {
  Result<std::unique_ptr<EventLoop>> loop = EventLoop::open();
  if (!loop) return loop.error();
  std::unique_ptr<Worker> worker(new Worker(replies, accepting, std::move(loop.value()), clock));
  if (accepting.listener >= 0 &&
      !worker->loop_->watch(accepting.listener, listener_events, &worker->listener_tag_))
    return Error{"epoll_ctl: " + error_cause(errno), errno};
  return worker;
}

Worker::Worker(const PreparedReplies& replies, Accepting& accepting, std::unique_ptr<EventLoop> loop,
               ClockSource clock)
    : accepting_(accepting), loop_(std::move(loop)), clock_(clock), sessions_(replies, this) {
  context_.now = context_.began = clock_();
}

void Worker::run() {
  while (!stopping_.load(std::memory_order_acquire)) round();
}

void Worker::round(int longest_ms) {
  std::array<epoll_event, 64> events;
  int timeout = wait_timeout();
  if (longest_ms >= 0 && (timeout < 0 || timeout > longest_ms)) timeout = longest_ms;
  const Result<int> count = loop_->wait(events, timeout);
  if (!count) return accepting_.end_serving(count.error());
  context_.now = clock_();
  for (int i = 0; i < count.value(); ++i) dispatch(events[i]);
  run_turns();
  look_at_flushing();
  end_overdue_drains();
  if (give_way_asked_.exchange(0, std::memory_order_acq_rel) > 0) give_way_descriptors();
  if (const std::size_t asked = budget_asked_.exchange(0, std::memory_order_acq_rel)) close_holders(asked);
  // What closed so far goes before new connections come, which take its memory.
  free_closed();
  if (listener_ready_) accept();
  free_closed();
  held_.store(holding(), std::memory_order_relaxed);
}

void Worker::stop() {
  stopping_.store(true, std::memory_order_release);
  loop_->wake();
}

void Worker::give_way() {
  give_way_asked_.fetch_add(1, std::memory_order_acq_rel);
  loop_->wake();
}

void Worker::take_over(Descriptor fd) {
  {
    const std::lock_guard lock(handed_lock_);
    handed_.push_back(std::move(fd));
  }
  handed_count_.fetch_add(1, std::memory_order_relaxed);
  loop_->wake();
}

void Worker::dispatch(const epoll_event& event) {
  Watched& tag = EventLoop::tag_of(event);
  switch (tag.kind) {
    case WatchedKind::wake_up:
      loop_->woken();
      return serve_handed_over();
    case WatchedKind::listener: listener_ready_ = true; return;
    case WatchedKind::connection: {
      Connection& connection = static_cast<Connection&>(tag);
      // Its bytes are read when its turn comes, later this round.
      if (connection.state() != ConnectionState::awaiting_turn) run_connection(connection);
      return;
    }
  }
}

void Worker::run_connection(Connection& connection) {
  running_ = &connection;
  connection.run();
  running_ = nullptr;
}

// Those that waited for their turn when the round began, in the order they stopped; one that
// stops again waits for the next round.
void Worker::run_turns() {
  ConnectionList<Connection>& turns = lists_[ConnectionState::awaiting_turn];
  for (std::size_t due = turns.size(); due > 0 && !turns.empty(); --due)
    run_connection(*turns.earliest());
}

void Worker::look_at_flushing() {
  ConnectionList<Connection>& flushing = lists_[ConnectionState::flushing];
  if (flushing.empty() || context_.now < next_flush_look_) return;
  next_flush_look_ = context_.now + flush_look_interval;
  for (Connection* at = flushing.earliest(); at;) {
    Connection* const next = flushing.later_than(*at);
    run_connection(*at);
    at = next;
  }
}

void Worker::end_overdue_drains() {
  ConnectionList<Connection>& draining = lists_[ConnectionState::draining];
  while (Connection* oldest = draining.earliest()) {
    if (context_.now < oldest->drain_deadline()) return;
    oldest->end_drain();
  }
}

// The connections that may give way, the first to go first. For descriptors, only those that
// may_give_way() allows: a new client waits in the kernel's queue until one does. For the
// budget, every holder but the one whose run asks: the other way is to refuse that one.
std::vector<Connection*> Worker::in_order_of_giving_way(bool holding_budget) const {
  const Clock::time_point now = context_.now;
  std::vector<std::pair<Standing, Connection*>> standings;
  for (ConnectionState state : giving_way_states)
    for (Connection* at = lists_[state].earliest(); at; at = lists_[state].later_than(*at)) {
      if (holding_budget && (at == running_ || at->budget_held() == 0)) continue;
      const Standing standing = at->standing();
      if (holding_budget || may_give_way(standing, now)) standings.emplace_back(standing, at);
    }
  std::sort(standings.begin(), standings.end(), [now](const auto& a, const auto& b) {
    return gives_way_before(a.first, b.first, now);
  });
  std::vector<Connection*> order;
  order.reserve(standings.size());
  for (const auto& standing : standings) order.push_back(standing.second);
  return order;
}

void Worker::give_way_descriptors() {
  const std::vector<Connection*> order = in_order_of_giving_way(false);
  for (std::size_t i = 0; i < std::min(closed_per_failure, order.size()); ++i) order[i]->give_way();
}

bool Worker::make_room(std::size_t bytes) {
  const std::size_t freed = close_holders(bytes);
  if (freed < bytes)
    for (Worker* other : accepting_.workers)
      if (other != this) other->give_budget_back(bytes - freed);
  return freed > 0;
}

void Worker::give_budget_back(std::size_t bytes) {
  std::size_t asked = budget_asked_.load(std::memory_order_relaxed);
  while (asked < bytes && !budget_asked_.compare_exchange_weak(asked, bytes)) {}
  loop_->wake();
}

std::size_t Worker::close_holders(std::size_t bytes) {
  std::size_t freed = 0;
  for (Connection* costliest : in_order_of_giving_way(true)) {
    if (freed >= bytes) break;
    freed += costliest->budget_held();
    costliest->give_way();
  }
  return freed;
}

// Accepts what has come, serving each connection at once: with accepts deferred until the
// request has arrived, the first read finds it.
void Worker::accept() {
  AcceptBackoff& backoff = accepting_.backoff;
  for (int taken = 0; taken < accepts_per_turn; ++taken) {
    paused_until_ = backoff.paused_until(context_.now);
    if (paused_until_) return;
    const std::uint64_t attempt = backoff.attempt();
    const int fd = accepting_.accept(accepting_.listener);
    if (fd >= 0) {
      backoff.succeeded(attempt);
      place(Descriptor(fd));
      continue;
    }
    const int err = errno;
    if (would_block(err)) {
      listener_ready_ = false;
      break;
    }
    const AcceptFailure kind = classify_accept_errno(err);
    if (kind == AcceptFailure::retry) continue;
    const std::string text = accepting_.where + ": accept4: " + error_cause(err);
    if (kind == AcceptFailure::fatal) return accepting_.end_serving(Error{text, err});
    const AcceptBackoff::Pause pause = backoff.failed(clock_());
    if (pause.logged)
      log_line("http: Accept error: " + text + "; retrying in " + pause_text(*pause.logged));
    // Out of descriptors, and not for a moment only: besides the pause, the connections that
    // cost most for what they have achieved give theirs up, so that clients holding every
    // descriptor can't lock everyone else out.
    if ((err == EMFILE || err == ENFILE) && pause.logged && *pause.logged >= give_way_from)
      accepting_.descriptors_ran_out();
    paused_until_ = pause.until;
    return;
  }
  if (lighter_by(1)) rejoin_listener_at_the_back();
}

// Connections that stay open are spread over the threads by what each holds, not by the
// order they came in: the listener wakes the first waiting thread in its order, which would
// be the same one each time. A stream of short connections leaves no thread holding more than
// another, so one warm thread takes them all, with one wake-up each.
void Worker::place(Descriptor fd) {
  // In a burst every thread is awake and accepting; beyond this the one that accepted hands
  // the connection on, since the others may have gone back to sleep.
  const std::size_t margin = std::max<std::size_t>(2, holding() / 16);
  if (Worker* lighter = lighter_by(margin)) return lighter->take_over(std::move(fd));
  serve(std::move(fd));
  held_.store(holding(), std::memory_order_relaxed);
}

void Worker::serve(Descriptor fd) { run_connection(Connection::open(std::move(fd), context_)); }

void Worker::serve_handed_over() {
  std::vector<Descriptor> handed;
  {
    const std::lock_guard lock(handed_lock_);
    handed.swap(handed_);
  }
  for (Descriptor& fd : handed) {
    serve(std::move(fd));
    held_.store(holding(), std::memory_order_relaxed);
    handed_count_.fetch_sub(1, std::memory_order_relaxed);
  }
}

// The thread holding the fewest connections, when it holds more than `margin` fewer than this.
Worker* Worker::lighter_by(std::size_t margin) const {
  const std::size_t mine = holding();
  Worker* lightest = nullptr;
  std::size_t fewest = mine;
  for (Worker* other : accepting_.workers) {
    const std::size_t held = other->held();
    if (other != this && held < fewest) {
      lightest = other;
      fewest = held;
    }
  }
  return lightest && fewest + margin <= mine ? lightest : nullptr;
}

// Registered again, the listener wakes this thread after every other waiting one.
void Worker::rejoin_listener_at_the_back() {
  if (accepting_.listener < 0) return;
  if (!loop_->unwatch(accepting_.listener) ||
      !loop_->watch(accepting_.listener, listener_events, &listener_tag_))
    accepting_.end_serving(Error{"epoll_ctl: " + error_cause(errno), errno});
}

std::size_t Worker::holding() const {
  std::size_t held = 0;
  for (ConnectionState state : giving_way_states) held += lists_[state].size();
  return held + lists_[ConnectionState::draining].size();
}

void Worker::free_closed() {
  ConnectionList<Connection>& closed = lists_[ConnectionState::closed];
  while (Connection* gone = closed.earliest()) closed.close(*gone);
}

// At once while connections wait for their turn or accepting may go on; otherwise until the
// first drain or pause ends or the next look at flushing connections, or without end.
int Worker::wait_timeout() const {
  if (!lists_[ConnectionState::awaiting_turn].empty()) return 0;
  std::optional<Clock::time_point> until;
  const auto sooner = [&until](Clock::time_point then) {
    until = until ? std::min(*until, then) : then;
  };
  if (listener_ready_) {
    if (!paused_until_) return 0;
    sooner(*paused_until_);
  }
  if (const Connection* oldest = lists_[ConnectionState::draining].earliest())
    sooner(oldest->drain_deadline());
  if (!lists_[ConnectionState::flushing].empty()) sooner(next_flush_look_);
  if (!until) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - clock_()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace kivo
