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

// When accepting finds no descriptor, this many connections close for each serving thread, the
// first in the order of giving way across them all. Failures that follow each other close
// more, at the pace of the accept's retries.
constexpr std::size_t closed_per_failure_per_thread = 1;
// A shortage that the connections ending on their own may clear closes nobody: giving way
// begins with the third failure in a row, whose pause is this (35 ms after the first).
constexpr std::chrono::milliseconds give_way_from{20};

// A flushing connection hears from the kernel when its client acknowledges the end of the
// reply; besides, each is looked at again once it has been this long without a look, in case
// that word never came. Not often: what the looks cost grows with how many wait.
constexpr std::chrono::seconds flush_look_interval{2};
// A look takes along those due within this much after it, so that the looks of many come in a
// few wake-ups rather than one each.
constexpr std::chrono::milliseconds flush_look_slack{500};

// Level-triggered listening would wake a thread again for connections another already took;
// exclusive, it wakes one waiting thread per new connection, not every one.
constexpr std::uint32_t listener_events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;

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
  context_.now = clock_();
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
  if (const std::uint64_t shortage = naming_asked_.exchange(0, std::memory_order_acq_rel))
    name_first(shortage);
  close_first();
  if (const std::size_t asked = budget_asked_.exchange(0, std::memory_order_acq_rel)) close_holders(asked);
  if (listener_ready_) accept();
  free_closed();
  held_.store(holding(), std::memory_order_relaxed);
}

void Worker::stop() {
  stopping_.store(true, std::memory_order_release);
  loop_->wake();
}

void Worker::give_way() {
  GivingWay& giving_way = *accepting_.giving_way;
  const std::vector<Worker*> alone = {this};
  const std::vector<Worker*>& workers = accepting_.workers.empty() ? alone : accepting_.workers;
  std::uint64_t shortage;
  {
    const std::lock_guard lock(giving_way.lock);
    shortage = ++giving_way.shortage;
    giving_way.yet_to_name = workers.size();
    giving_way.named.clear();
  }
  for (Worker* worker : workers) {
    worker->naming_asked_.store(shortage, std::memory_order_release);
    worker->loop_->wake();
  }
}

void Worker::take_over(Descriptor fd) {
  {
    const std::lock_guard lock(handed_lock_);
    handed_.push_back(std::move(fd));
  }
  loop_->wake();
}

bool Worker::reserve_if_lighter(std::size_t than, std::size_t margin) {
  // Read-modify-writes of one counter are in one order: each reservation sees those before it.
  const std::size_t handed = handed_count_.fetch_add(1, std::memory_order_relaxed);
  if (held_.load(std::memory_order_relaxed) + handed + margin <= than) return true;
  handed_count_.fetch_sub(1, std::memory_order_relaxed);
  return false;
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

// Those looked at longest ago first; each look puts a connection still flushing at the back.
void Worker::look_at_flushing() {
  ConnectionList<Connection>& flushing = lists_[ConnectionState::flushing];
  Connection* oldest = flushing.earliest();
  if (!oldest || context_.now < oldest->entered() + flush_look_interval) return;
  const Clock::time_point due_by = context_.now + flush_look_slack;
  // Each look moves a connection still flushing to the back, entered now: not due again here.
  while ((oldest = flushing.earliest()) && oldest->entered() + flush_look_interval <= due_by)
    run_connection(*oldest);
}

void Worker::end_overdue_drains() {
  ConnectionList<Connection>& draining = lists_[ConnectionState::draining];
  while (Connection* oldest = draining.earliest()) {
    if (context_.now < oldest->drain_deadline()) return;
    oldest->close();
  }
}

// The connections that may give way, the first to go first. For descriptors, every one: each
// holds one. For the budget, every holder but the one whose run asks: the other way is to
// refuse that one.
std::vector<Worker::Ranked> Worker::in_order_of_giving_way(bool holding_budget) const {
  std::vector<Ranked> standings;
  for (ConnectionState state : holding_states)
    for (Connection* at = lists_[state].earliest(); at; at = lists_[state].later_than(*at)) {
      const std::size_t holds = holding_budget ? at->budget_held() : 1;
      if (holding_budget && (at == running_ || holds == 0)) continue;
      Standing standing = at->standing();
      standing.holds = holds;
      standings.emplace_back(standing, at);
    }
  std::sort(standings.begin(), standings.end(),
            [](const auto& a, const auto& b) { return gives_way_before(a.first, b.first); });
  return standings;
}

// As many of its first as could be among the first of all; the last thread to name its own
// picks the first of all and asks each thread to close those of its own.
void Worker::name_first(std::uint64_t shortage) {
  GivingWay& giving_way = *accepting_.giving_way;
  const std::size_t threads = std::max<std::size_t>(1, accepting_.workers.size());
  const std::size_t closing = closed_per_failure_per_thread * threads;
  const std::vector<Ranked> order = in_order_of_giving_way(false);
  const std::lock_guard lock(giving_way.lock);
  if (giving_way.shortage != shortage) return;  // a later one is being decided
  for (std::size_t i = 0; i < std::min(closing, order.size()); ++i)
    giving_way.named.emplace_back(order[i].first, this);
  if (--giving_way.yet_to_name > 0) return;
  std::vector<std::pair<Standing, Worker*>>& named = giving_way.named;
  std::sort(named.begin(), named.end(),
            [](const auto& a, const auto& b) { return gives_way_before(a.first, b.first); });
  named.resize(std::min(closing, named.size()));
  if (!named.empty())
    for (const auto& [standing, worker] : named) worker->ask_to_close(named.back().first);
  named.clear();
}

void Worker::ask_to_close(const Standing& last) {
  {
    const std::lock_guard lock(closing_lock_);
    ++closing_asked_;
    closing_last_ = last;
  }
  closing_pending_.store(true, std::memory_order_release);
  loop_->wake();
}

void Worker::close_first() {
  if (!closing_pending_.exchange(false, std::memory_order_acq_rel)) return;
  std::size_t count;
  Standing last;
  {
    const std::lock_guard lock(closing_lock_);
    count = std::exchange(closing_asked_, 0);
    last = closing_last_;
  }
  if (count == 0) return;
  for (const auto& [standing, first] : in_order_of_giving_way(false)) {
    if (count-- == 0 || gives_way_before(last, standing)) return;
    first->give_way();
  }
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
  for (const auto& [standing, costliest] : in_order_of_giving_way(true)) {
    if (freed >= bytes) break;
    freed += standing.holds;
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
      // One served in this loop may have closed already: the new one takes its memory. Every
      // event of the round has been dispatched, so nothing points at what closed.
      free_closed();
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
    // Out of descriptors, and not for a moment only: besides the pause, the first connections
    // in the order of giving way give their descriptors up, so that clients holding every
    // descriptor can't lock everyone else out.
    if ((err == EMFILE || err == ENFILE) && pause.logged && *pause.logged >= give_way_from)
      give_way();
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
  // A reservation refused means another thread just handed that one a connection: the next
  // lightest may still be light enough.
  for (std::size_t tries = 0; tries < accepting_.workers.size(); ++tries) {
    Worker* lighter = lighter_by(margin);
    if (!lighter) break;
    if (lighter->reserve_if_lighter(holding_and_handed(), margin))
      return lighter->take_over(std::move(fd));
  }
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
  const std::size_t mine = holding_and_handed();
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
  for (ConnectionState state : holding_states) held += lists_[state].size();
  return held;
}

// Those handed to it count as its own already: others see them so.
std::size_t Worker::holding_and_handed() const {
  return holding() + handed_count_.load(std::memory_order_relaxed);
}

void Worker::free_closed() {
  ConnectionList<Connection>& closed = lists_[ConnectionState::closed];
  while (Connection* gone = closed.earliest()) closed.free(*gone);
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
  if (const Connection* oldest = lists_[ConnectionState::flushing].earliest())
    sooner(oldest->entered() + flush_look_interval);
  if (!until) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - clock_()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace kivo
