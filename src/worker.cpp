#include "worker.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "console.h"

namespace kivo {

namespace {

// The most connections one thread accepts, and serves, before the others on it get a turn.
constexpr int accepts_per_turn = 32;

// When accepting finds no descriptor, each thread closes this many of its quietest connections,
// but only ones on which no byte has moved for a while: a connection whose bytes are moving is
// never cut, whatever it waits for.
constexpr std::size_t closed_per_failure = 4;
constexpr std::chrono::seconds quiet_enough_to_close{1};

// Level-triggered listening would wake a thread again for connections another already took;
// exclusive, it wakes one waiting thread per new connection, not every one.
constexpr std::uint32_t listener_events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;

}  // namespace

Result<std::unique_ptr<Worker>> Worker::open(const PreparedReplies& replies, Accepting& accepting) {
  Result<std::unique_ptr<EventLoop>> loop = EventLoop::open();
  if (!loop) return loop.error();
  std::unique_ptr<Worker> worker(new Worker(replies, accepting, std::move(loop.value())));
  if (!worker->loop_->watch(accepting.listener, listener_events, &worker->listener_tag_))
    return Error{"epoll_ctl: " + error_cause(errno), errno};
  return worker;
}

Worker::Worker(const PreparedReplies& replies, Accepting& accepting, std::unique_ptr<EventLoop> loop)
    : accepting_(accepting), loop_(std::move(loop)), sessions_(replies), now_(Clock::now()) {}

void Worker::run() {
  std::array<epoll_event, 64> events;
  while (!stopping_.load(std::memory_order_acquire)) {
    const int count = loop_->wait(events, wait_timeout());
    now_ = Clock::now();
    for (int i = 0; i < count; ++i) dispatch(events[i]);
    run_turns();
    end_overdue_drains();
    if (give_way_asked_.exchange(0, std::memory_order_acq_rel) > 0) close_quietest();
    if (listener_ready_) accept();
  }
}

void Worker::stop() {
  stopping_.store(true, std::memory_order_release);
  loop_->wake();
}

void Worker::give_way() {
  give_way_asked_.fetch_add(1, std::memory_order_acq_rel);
  loop_->wake();
}

void Worker::dispatch(const epoll_event& event) {
  void* const tag = event.data.ptr;
  if (tag == loop_->wake_tag()) return loop_->woken();
  if (tag == &listener_tag_) {
    listener_ready_ = true;
    return;
  }
  Connection& connection = *static_cast<Connection*>(tag);
  if (connection.waiting_turn()) return;  // it reads when its turn comes, later this round
  ConnectionList<Connection>& from =
      connection.state() == ConnectionState::draining ? draining_ : waiting_;
  settle(connection, connection.run(), from);
}

// After a run, the connection goes to the list of what it waits for, or closes.
void Worker::settle(Connection& connection, Connection::Progress progress,
                    ConnectionList<Connection>& from) {
  switch (connection.state()) {
    case ConnectionState::closed: return from.close(connection);
    case ConnectionState::draining:
      if (&from == &draining_) return;
      from.hand_to(draining_, connection);
      return draining_.moved(connection, now_);  // the drain's deadline counts from here
    default: break;
  }
  if (progress.bytes_moved) from.moved(connection, now_);
  if (progress.wants_turn) {
    connection.wait_turn(true);
    return from.hand_to(turns_, connection);
  }
  if (&from != &waiting_) from.hand_to(waiting_, connection);
}

void Worker::run_turns() {
  if (turns_.empty()) return;
  ConnectionList<Connection> due;
  turns_.hand_all_to(due);
  while (Connection* connection = due.quietest()) {
    connection->wait_turn(false);
    settle(*connection, connection->run(), due);
  }
}

void Worker::end_overdue_drains() {
  while (Connection* oldest = draining_.quietest()) {
    if (now_ - oldest->last_moved() < drain_time) return;
    draining_.close(*oldest);
  }
}

void Worker::close_quietest() {
  const Clock::time_point moved_before = now_ - quiet_enough_to_close;
  for (std::size_t closed = 0; closed < closed_per_failure;) {
    Connection* const quietest = waiting_.quietest();
    if (!quietest || quietest->last_moved() > moved_before) return;
    if (quietest->client_took_bytes()) {
      waiting_.moved(*quietest, now_);
      continue;
    }
    waiting_.close(*quietest);
    ++closed;
  }
}

// Accepts what has come, serving each connection at once: with accepts deferred until the
// request has arrived, the first read finds it.
void Worker::accept() {
  AcceptBackoff& backoff = accepting_.backoff;
  for (int taken = 0; taken < accepts_per_turn; ++taken) {
    paused_until_ = backoff.paused_until(now_);
    if (paused_until_) return;
    const std::uint64_t attempt = backoff.attempt();
    const int fd = ::accept4(accepting_.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff.succeeded(attempt);
      serve(Descriptor(fd));
      continue;
    }
    const int err = errno;
    if (would_block(err)) {
      listener_ready_ = false;
      return;
    }
    const AcceptFailure kind = classify_accept_errno(err);
    if (kind == AcceptFailure::retry) continue;
    const std::string text = accepting_.where + ": accept4: " + error_cause(err);
    if (kind == AcceptFailure::fatal) return accepting_.end_serving(Error{text, err});
    // Out of descriptors: besides the pause, the quietest connections give theirs up, so that
    // clients holding every descriptor can't lock everyone else out.
    if (err == EMFILE || err == ENFILE) accepting_.descriptors_ran_out();
    const AcceptBackoff::Pause pause = backoff.failed(Clock::now());
    if (pause.logged)
      log_line("http: Accept error: " + text + "; retrying in " + pause_text(*pause.logged));
    paused_until_ = pause.until;
    return;
  }
}

void Worker::serve(Descriptor fd) {
  Connection& connection =
      waiting_.add(std::make_unique<Connection>(std::move(fd), context_), now_);
  settle(connection, connection.run(), waiting_);
}

// At once while connections wait for their turn or accepting may go on; otherwise until the
// first drain or pause ends, or without end.
int Worker::wait_timeout() const {
  if (!turns_.empty()) return 0;
  std::optional<Clock::time_point> until;
  if (listener_ready_) {
    if (!paused_until_) return 0;
    until = paused_until_;
  }
  if (const Connection* oldest = draining_.quietest()) {
    const Clock::time_point drain_ends = oldest->last_moved() + drain_time;
    until = until ? std::min(*until, drain_ends) : drain_ends;
  }
  if (!until) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace kivo
