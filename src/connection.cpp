#include "connection.h"

#include <array>
#include <cstddef>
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

// The event loop gives an operation a recycled block that fits the largest it has held, often
// several times what a wait for readability needs; waits of idle connections last, so they get
// blocks of their own size, kept for reuse by the thread that freed them.
class WaitBlocks {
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
  std::size_t size_ = 0;  // waits all have the same size
  FreeList<Block, 16> free_;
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

void serve_connection(Worker& worker, Socket socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);  // reads after a readiness wait must never block
  Connection::resume(std::make_unique<Connection>(worker, std::move(socket)));
}

}  // namespace kivo
