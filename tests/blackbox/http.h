// A raw-socket HTTP/1.x client for loopback: it sends exactly the bytes a test gives it
// and parses what comes back, with every wait bounded so that no test can hang.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::blackbox {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline int wait_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A TCP socket bound to the loopback or wildcard address of `family` at `port`; -1 on failure.
inline int bound_socket(int family, bool loopback, int port, bool dual_stack = true) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = -1;
  if (family == AF_INET6) {
    const int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = loopback ? in6addr_loopback : in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool have_ipv6() {
  static const bool yes = [] {
    const int fd = bound_socket(AF_INET6, true, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return yes;
}

// True when nothing holds `port` on the IPv4 or IPv6 wildcard address right now.
inline bool port_is_free(int port) {
  const int v4 = bound_socket(AF_INET, false, port);
  if (v4 < 0) return false;
  ::close(v4);
  if (!have_ipv6()) return true;
  const int v6 = bound_socket(AF_INET6, false, port);
  if (v6 < 0) return false;
  ::close(v6);
  return true;
}

// Test programs run side by side, and a port found free is bound only later, by the kivo the
// test starts: each port handed out is first claimed, so two test programs never get the same
// port. The claim is an abstract Unix socket named after the port, kept bound by this process
// until it exits: the kernel gives a name to one socket at a time, whoever's test asks, and
// takes it back when the process ends, however it ends, leaving no file behind.
inline bool claim_port(int port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // no claims to be had here: the check alone decides
  const std::string name = "kivo-test-port-" + std::to_string(port);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // a leading NUL: abstract
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return true;  // kept
  const bool taken = errno == EADDRINUSE;
  ::close(fd);
  return !taken;
}

// A port free on both families at this moment, taken from below the range the system hands
// out for outgoing connections: the fault tests open thousands of those at once, and one of
// them could take a port from that range between this check and kivo's bind.
inline int free_port() {
  static std::atomic<unsigned> turn{static_cast<unsigned>(::getpid()) * 7919u};
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = 20000 + static_cast<int>(turn.fetch_add(97) % 12000);
    if (port_is_free(port) && claim_port(port)) return port;
  }
  return -1;
}

// A listening socket on the wildcard address, held by the test to make a port busy.
inline int listen_on(int family, int port) {
  const int fd = bound_socket(family, false, port);
  if (fd >= 0 && ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Response {
  std::string version;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  bool chunked = false;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
  size_t count(std::string_view name) const {
    return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
  }
};

// What the server did with the connection after its last reply.
enum class After { closed, reset, open, more_data };

inline const char* to_string(After a) {
  switch (a) {
    case After::closed: return "closed";
    case After::reset: return "reset";
    case After::open: return "open";
    case After::more_data: return "more data";
  }
  return "?";
}

class Connection {
 public:
  Connection() = default;
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), error_(std::move(o.error_)) {}
  Connection& operator=(Connection&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
      buf_ = std::move(o.buf_);
      error_ = std::move(o.error_);
    }
    return *this;
  }
  ~Connection() { close(); }

  // Connects to the loopback address of `family`, retrying while the port refuses:
  // the program prints its ready lines just before it starts listening. A `receive_buffer`
  // (bytes) is set before connecting, so that the window offered is small from the start.
  static std::optional<Connection> open(int family, int port, Clock::duration bound = 5s,
                                        int receive_buffer = 0) {
    const auto deadline = Clock::now() + bound;
    do {
      const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return std::nullopt;
      if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
      if (connect_fd(fd, family, port, deadline)) return Connection(fd);
      ::close(fd);
      ::usleep(20000);
    } while (Clock::now() < deadline);
    return std::nullopt;
  }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& error() const { return error_; }

  // Sends every byte unless the peer stops taking them; false on error or when the bound passes.
  bool send(std::string_view bytes, Clock::duration bound = 5s) {
    const auto deadline = Clock::now() + bound;
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(std::string("send: ") + strerror(errno));
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, wait_ms(deadline)) == 0) return fail("send timed out");
    }
    return true;
  }

  // Reads one reply. A reply to HEAD has no body whatever its headers say.
  std::optional<Response> read_response(bool to_head = false, Clock::duration bound = 5s) {
    const auto deadline = Clock::now() + bound;
    size_t head_end = std::string::npos;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    Response r;
    if (!parse_head(std::string_view(buf_).substr(0, head_end), r)) {
      fail("unparsable reply head: " + buf_.substr(0, std::min<size_t>(head_end, 200)));
      return std::nullopt;
    }
    buf_.erase(0, head_end + 4);
    if (to_head || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
    const auto te = r.header("transfer-encoding");
    if (te && lower(*te).find("chunked") != std::string::npos) {
      r.chunked = true;
      if (!read_chunked(r.body, deadline)) return std::nullopt;
    } else if (const auto cl = r.header("content-length")) {
      const size_t length = std::stoul(*cl);
      while (buf_.size() < length)
        if (!fill(deadline)) return std::nullopt;
      r.body = buf_.substr(0, length);
      buf_.erase(0, length);
    } else {
      while (fill(deadline)) {
      }
      if (error_ != "closed") return std::nullopt;
      r.body = std::exchange(buf_, {});
    }
    return r;
  }

  // After the last expected reply: does the server close, reset, send more, or keep the line open?
  After what_next(Clock::duration bound = 3s) {
    if (!buf_.empty()) return After::more_data;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count())) == 0)
      return After::open;
    char c = 0;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n > 0) {
      buf_.push_back(c);
      return After::more_data;
    }
    return n == 0 ? After::closed : After::reset;
  }

  // Half-closes the sending side, as a client does that has said all it will say.
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  // Drops the connection with a reset rather than an orderly close.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

  // Reads at least `n` raw bytes (or fewer if the server closes first) and keeps them.
  size_t read_some(size_t n, Clock::duration bound = 5s) {
    const auto deadline = Clock::now() + bound;
    while (buf_.size() < n && fill(deadline)) {
    }
    return buf_.size();
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static bool connect_fd(int fd, int family, int port, Clock::time_point deadline) {
    int rc = -1;
    if (family == AF_INET6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, wait_ms(deadline)) <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
  }

  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  // Appends what arrives before the deadline; false at end of stream, reset or timeout.
  bool fill(Clock::time_point deadline) {
    for (;;) {
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) return fail("closed");
      if (errno != EAGAIN && errno != EINTR) return fail(std::string("recv: ") + strerror(errno));
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms(deadline)) == 0) return fail("timed out");
    }
  }

  bool read_line(std::string& line, Clock::time_point deadline) {
    size_t end = 0;
    while ((end = buf_.find("\r\n")) == std::string::npos)
      if (!fill(deadline)) return false;
    line = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    return true;
  }

  bool read_chunked(std::string& body, Clock::time_point deadline) {
    for (;;) {
      std::string size_line;
      if (!read_line(size_line, deadline)) return false;
      const size_t size = std::stoul(size_line.substr(0, size_line.find(';')), nullptr, 16);
      if (size == 0) break;
      while (buf_.size() < size + 2)
        if (!fill(deadline)) return false;
      body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
    }
    std::string trailer;
    do
      if (!read_line(trailer, deadline)) return false;
    while (!trailer.empty());
    return true;
  }

  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  static std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
  }

  static bool parse_head(std::string_view head, Response& r) {
    size_t eol = head.find("\r\n");
    const std::string_view status_line = head.substr(0, eol);
    const size_t sp1 = status_line.find(' ');
    if (sp1 == std::string_view::npos || status_line.substr(0, 5) != "HTTP/") return false;
    r.version = std::string(status_line.substr(0, sp1));
    const std::string_view rest = status_line.substr(sp1 + 1);
    if (rest.size() < 3) return false;
    r.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
    if (rest.size() > 4) r.reason = std::string(rest.substr(4));
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return false;
      r.headers.emplace_back(lower(std::string(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  std::string error_;
};

// A minimal request: `method target HTTP/1.1`, a Host header and any extra header lines.
inline std::string request(std::string_view method, std::string_view target, std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
         std::string(extra) + "\r\n";
}

}  // namespace kivo::blackbox
