#include "connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

namespace kivo {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto drain_time = std::chrono::milliseconds(500);
constexpr std::size_t drain_bytes = 256 * 1024;

// After the last reply the sending side is shut and what the client still sends is read and
// dropped for a short while: closing with unread bytes would reset the connection and could
// destroy the reply before the client reads it. The timer and the reads run on the
// connection's own loop, one thread, so they need no strand.
class Drain : public std::enable_shared_from_this<Drain> {
 public:
  explicit Drain(Socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void start() {
    timer_.expires_after(drain_time);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->socket_.close(ec);
    });
    read();
  }

 private:
  void read() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ >= drain_bytes) {
                                self->timer_.cancel();
                                return;
                              }
                              self->read();
                            });
  }

  Socket socket_;
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>,
                             asio::io_context::executor_type>
      timer_;
  std::array<char, 4096> scratch_;
  std::size_t drained_ = 0;
};

void close_gently(Socket socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  std::make_shared<Drain>(std::move(socket))->start();
}

// Blocks of one size, kept for reuse by the thread that freed them.
class Blocks {
 public:
  void* take(std::size_t bytes) {
    if (bytes == size_)
      if (Block block = free_.take()) return block.release();
    return ::operator new(bytes);
  }
  void give(void* block, std::size_t bytes) {
    if (size_ == 0) size_ = bytes;
    if (bytes == size_) return free_.give(Block(block));
    ::operator delete(block);
  }

 private:
  struct FreeBlock {
    void operator()(void* block) const { ::operator delete(block); }
  };
  using Block = std::unique_ptr<void, FreeBlock>;
  std::size_t size_ = 0;  // the first block given back sets it
  FreeList<Block, 16> free_;
};

// The event loop gives an operation a recycled block that fits the largest it has held, often
// several times what a wait for readability needs; waits of idle connections last, so they get
// blocks of their own size.
thread_local Blocks wait_blocks;
// A connection that comes and goes takes the block of one that went before.
thread_local Blocks connection_blocks;

// Where a batch of replies is put together for one write: the page and a little more.
thread_local std::array<char, 16 * 1024> one_block;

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

}  // namespace

// One connection: read, answer what was read in one write, until it is not kept open. A read
// or write failure (the client went away) just ends it. It starts as a bare descriptor, read
// and written at once: a client that sends one request and asks to close costs the loop
// nothing. Between requests it waits in its thread's waiting set and list, which own it then,
// so a connection still waiting when serving stops is freed with its thread.
class Connection {
 public:
  using Owner = std::unique_ptr<Connection>;
  Connection(Worker& worker, Descriptor fd)
      : worker_(worker), unwatched_(std::move(fd)), socket_(worker.io) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (!session_) return;
    session_->restart();
    worker_.sessions.give(std::move(session_));
  }

  static void* operator new(std::size_t bytes) { return connection_blocks.take(bytes); }
  static void operator delete(void* block, std::size_t bytes) { connection_blocks.give(block, bytes); }

  static void resume(Owner self) {
    Connection& connection = *self;
    connection.answer(std::move(self));
  }

  // The waiting set says bytes came (or the client went): a waiting connection goes on; one
  // busy elsewhere (a write, its turn) reads before it next waits.
  void readable() {
    if (!waiting_) {
      readable_ = true;
      return;
    }
    leave_waiting_list();
    resume(Owner(this));
  }

  // Closes the longest idle of the waiting connections that have been answered and hold
  // nothing unread; those that have yet to send a request, or are in the middle of one, stay.
  static std::size_t close_idle(Worker& worker, std::size_t most) {
    std::size_t closed = 0;
    for (Connection* at = worker.oldest_waiting; at && closed < most;) {
      Connection* const next = at->newer_;
      if (at->answered_ && !at->session_) {
        at->leave_waiting_list();
        Owner(at).reset();  // its descriptor closes, which takes it out of the waiting set
        ++closed;
      }
      at = next;
    }
    return closed;
  }

  // The oldest waiting connection, which the list gives up; for freeing them all.
  static Owner take_oldest(Worker& worker) {
    Connection* oldest = worker.oldest_waiting;
    if (oldest) oldest->leave_waiting_list();
    return Owner(oldest);
  }

 private:
  int fd() { return socket_.is_open() ? socket_.native_handle() : unwatched_.get(); }

  // Hands the descriptor to a socket of the loop, once, for what waits on the loop itself: the
  // rest of a long write, and the drain. False when the loop can't take it.
  bool on_loop() {
    if (socket_.is_open()) return true;
    error_code ec;
    socket_.assign(worker_.protocol, unwatched_.get(), ec);
    if (ec) return false;
    unwatched_.release();
    return true;
  }

  void answer(Owner self) {
    // A client sending without pause (a long body) must still let the others on this thread
    // have their turn.
    int reads_in_a_row = 0;
    for (;;) {
      if (!session_) session_ = worker_.sessions.take();
      const HttpSession::Batch batch = session_->next();
      if (!batch.buffers.empty()) {
        answered_ = true;
        const Sent sent = send(batch.buffers);
        if (sent.failed) return;
        if (sent.rest) return send_rest(std::move(self), *sent.rest, batch);
        // The client reads the reply before it sends more: reading now would find nothing,
        // unless the last read filled its space or bytes were seen to come since.
        if (!batch.close && batch.wants_read && !more_may_wait_ && !readable_)
          return wait(std::move(self));
      }
      if (batch.close) return end(std::move(self), batch.ends_cleanly);
      if (!batch.wants_read) continue;
      if (++reads_in_a_row > 16) return later(std::move(self));
      const asio::mutable_buffer space = session_->read_space();
      const ssize_t n = ::recv(fd(), space.data(), space.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        readable_ = more_may_wait_ = false;
        return wait(std::move(self));
      }
      if (n <= 0) return;
      // A read that filled the space may have left more behind it.
      more_may_wait_ = static_cast<std::size_t>(n) == space.size();
      session_->received(static_cast<std::size_t>(n));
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
    std::size_t total = 0;
    for (const asio::const_buffer& buffer : buffers) total += buffer.size();
    const ssize_t n = send_once(buffers, total);
    if (n < 0) return {true, std::nullopt};
    if (static_cast<std::size_t>(n) == total) return {};
    Rest rest(buffers);
    rest.consume(static_cast<std::size_t>(n));
    return {false, rest};
  }

  // One write of the buffers, `total` bytes: how much the socket took (0 when it was full),
  // or -1 when the connection failed. A batch that fits is copied into one block of the thread
  // and sent from there: one block costs the kernel less than a gathered write of several, by
  // more than the copy (measured). What the socket doesn't take is written later from the
  // buffers themselves, so the block is free again once the call returns.
  ssize_t send_once(std::span<const asio::const_buffer> buffers, std::size_t total) {
    ssize_t n;
    if (total <= one_block.size()) {
      char* at = one_block.data();
      for (const asio::const_buffer& buffer : buffers)
        at = static_cast<char*>(std::memcpy(at, buffer.data(), buffer.size())) + buffer.size();
      do n = ::send(fd(), one_block.data(), total, MSG_NOSIGNAL);
      while (n < 0 && errno == EINTR);
    } else {
      std::array<iovec, HttpSession::max_buffers> pieces;
      std::size_t count = 0;
      for (const asio::const_buffer& buffer : buffers)
        pieces[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
      msghdr message{};
      message.msg_iov = pieces.data();
      message.msg_iovlen = count;
      do n = ::sendmsg(fd(), &message, MSG_NOSIGNAL);
      while (n < 0 && errno == EINTR);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return n;
  }

  static void send_rest(Owner self, const Rest& rest, const HttpSession::Batch& batch) {
    Connection& connection = *self;
    if (!connection.on_loop()) return;
    asio::async_write(connection.socket_, rest,
                      [self = std::move(self), close = batch.close,
                       ends_cleanly = batch.ends_cleanly](error_code ec, std::size_t) mutable {
                        if (ec) return;
                        if (close) return end(std::move(self), ends_cleanly);
                        resume(std::move(self));
                      });
  }

  // With nothing left unread the descriptor just closes with the connection. Otherwise unread
  // bytes would reset the connection and could destroy the reply before the client reads it,
  // so they are drained first.
  static void end(Owner self, bool ends_cleanly) {
    if (ends_cleanly && !self->more_may_wait_) return;
    if (!self->on_loop()) return;
    // The drain reads it from here on; the set must not report it for a connection gone.
    if (self->in_waiting_set_)
      ::epoll_ctl(self->worker_.waiting_set.native_handle(), EPOLL_CTL_DEL, self->fd(), nullptr);
    close_gently(std::move(self->socket_));
  }

  void wait(Owner self) {
    if (!in_waiting_set_) {
      // Edge-triggered: the set reports each arrival once, so a connection reads until nothing
      // is left, or knows it has, before it waits again.
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      event.data.ptr = this;
      if (::epoll_ctl(worker_.waiting_set.native_handle(), EPOLL_CTL_ADD, fd(), &event) != 0) return;
      in_waiting_set_ = true;
    }
    if (session_->idle()) {
      session_->release_buffer();
      worker_.sessions.give(std::move(session_));
    }
    join_waiting_list(std::move(self));
    watch_waiting_set(worker_);
  }

  void join_waiting_list(Owner self) {
    waiting_ = true;
    older_ = worker_.newest_waiting;
    newer_ = nullptr;
    (older_ ? older_->newer_ : worker_.oldest_waiting) = self.get();
    worker_.newest_waiting = self.release();
  }

  void leave_waiting_list() {
    waiting_ = false;
    (older_ ? older_->newer_ : worker_.oldest_waiting) = newer_;
    (newer_ ? newer_->older_ : worker_.newest_waiting) = older_;
    older_ = newer_ = nullptr;
  }

  // The loop wakes for the waiting set when a connection in it becomes readable. The loop's
  // wait is armed again only once the ready connections are answered, not by each of them as
  // it waits again: arming it is a system call.
  static void watch_waiting_set(Worker& worker) {
    if (worker.watching_waiting_set) return;
    worker.watching_waiting_set = true;
    worker.waiting_set.async_wait(WaitingSet::wait_read, [&worker](error_code ec) {
      if (ec) {
        worker.watching_waiting_set = false;
        return;
      }
      // Where several were ready together, more have likely become ready while they were
      // answered: the set is asked again at once, which costs less than the loop's wait, a
      // few times before the loop's other work gets its turn.
      for (int asked = 0; asked < asks_per_wake; ++asked)
        if (answer_ready(worker) < 2) break;
      worker.watching_waiting_set = false;
      watch_waiting_set(worker);
    });
  }

  static constexpr int asks_per_wake = 4;

  // Answers the connections the waiting set has ready, and says how many there were.
  static int answer_ready(Worker& worker) {
    std::array<epoll_event, 64> ready;
    const int count = ::epoll_wait(worker.waiting_set.native_handle(), ready.data(),
                                   static_cast<int>(ready.size()), 0);
    for (int i = 0; i < count; ++i) static_cast<Connection*>(ready[i].data.ptr)->readable();
    return count;
  }

  void later(Owner self) {
    asio::post(worker_.io, [self = std::move(self)]() mutable { resume(std::move(self)); });
  }

  using WaitingSet = decltype(Worker::waiting_set);

  Worker& worker_;
  Descriptor unwatched_;  // the descriptor until a socket of the loop takes it
  Socket socket_;         // and from then on
  std::unique_ptr<HttpSession> session_;
  Connection* older_ = nullptr;  // in the waiting list
  Connection* newer_ = nullptr;
  bool waiting_ = false;          // in the waiting list, owned by it
  bool in_waiting_set_ = false;   // joined the waiting set
  bool readable_ = false;         // the set reported it while it was busy
  bool more_may_wait_ = false;    // the last read filled its space
  bool answered_ = false;         // a reply went: waiting now, it is kept alive
};

Worker::Worker(const PreparedReplies& replies, tcp protocol)
    : sessions(replies), protocol(protocol), io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO) {
  Socket early(io);
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0)
    throw boost::system::system_error(errno, boost::system::system_category(), "epoll_create1");
  error_code ec;
  waiting_set.assign(set, ec);
  if (ec) {
    ::close(set);
    throw boost::system::system_error(ec, "epoll_ctl");
  }
}

Worker::~Worker() {
  while (Connection::take_oldest(*this)) {
  }
}

void serve_connection(Worker& worker, Descriptor fd) {
  Connection::resume(Connection::Owner(new Connection(worker, std::move(fd))));
}

std::size_t close_idle(Worker& worker, std::size_t most) {
  return Connection::close_idle(worker, most);
}

}  // namespace kivo
