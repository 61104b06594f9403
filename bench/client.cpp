// The benchmark's own small HTTP client, for what wrk does not do:
//   client port                  a free TCP port on all addresses, printed
//   client get PORT              one request to 127.0.0.1:PORT; the reply's body to stdout,
//                                its head to stderr
//   client hold PORT COUNT SECS  COUNT keep-alive connections, one whole request each, then
//                                prints "held COUNT" and keeps them open until a signal ends
//                                it or SECS pass
//   client requests PORT COUNT   COUNT requests one after another on one keep-alive
//                                connection, each reply read whole
//   client connections PORT COUNT  COUNT connections one after another, each with one
//                                request asking to close, its reply read to the end
//   client burst PORT COUNT SECS as hold, but the COUNT connections come at once: all connect,
//                                then all send their request, then all replies are read
//   client mixed PORT NORMAL HEAVY DEPTH SECS one-by-one|at-once
//                                NORMAL keep-alive clients sending a request after each reply
//                                and HEAVY ones keeping up to DEPTH pipelined, every fifth one
//                                heavy, opened as hold or as burst opens them, then all loading
//                                the server for SECS; prints the requests of each kind and the
//                                normal clients' median and p99 latency
//   client flushing PORT COUNT SECS  COUNT connections, each with a receive buffer too small
//                                for a whole reply, asking once to close and never reading;
//                                once every reply has begun to come, prints "held COUNT" and
//                                the most bytes any has taken, and keeps them until a signal
//                                ends it or SECS pass
// Every reply must be a 200 with a Content-Length; anything else stops the client with
// status 1, so a broken server cannot pass for a fast one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "client: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

long number(const char* text, const char* what) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) fail(std::string("bad ") + what + ": " + text);
  return value;
}

// Stalls end the run instead of hanging it: a read or write that waits this long fails.
void set_timeouts(int fd, int seconds) {
  const timeval limit{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A receive buffer, when given, is set before the connect: the window offered in the handshake
// is made from it.
int connect_loopback(int port, int timeout_seconds, int receive_buffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail_errno("socket");
  if (receive_buffer > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0)
    fail_errno("setsockopt SO_RCVBUF");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  set_timeouts(fd, timeout_seconds);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fail_errno("connect to 127.0.0.1:" + std::to_string(port));
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) fail_errno("send");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

struct Reply {
  std::string head;
  std::string body;
};

// Case-insensitive search for a header field's value in a reply head.
std::string field(const std::string& head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return {};
}

// Reads one whole reply; `pending` carries bytes read past it (there are none without
// pipelining, but a server may not be trusted on that).
class ReplyReader {
 public:
  explicit ReplyReader(int fd) : fd_(fd) {}

  Reply read() {
    std::size_t head_end;
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) fill("the reply head");
    Reply reply;
    reply.head = pending_.substr(0, head_end + 2);
    pending_.erase(0, head_end + 4);
    if (reply.head.compare(0, 12, "HTTP/1.1 200") != 0)
      fail("not a 200 reply: " + reply.head.substr(0, reply.head.find("\r\n")));
    const std::string length_text = field(reply.head, "Content-Length");
    if (length_text.empty()) fail("the reply has no Content-Length");
    const std::size_t length = std::strtoul(length_text.c_str(), nullptr, 10);
    while (pending_.size() < length) fill("the reply body");
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
  }

 private:
  void fill(const char* what) {
    char chunk[65536];
    ssize_t got;
    do got = recv(fd_, chunk, sizeof chunk, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) fail_errno(std::string("reading ") + what);
    if (got == 0) fail(std::string("the server closed the connection before ") + what + " ended");
    pending_.append(chunk, static_cast<std::size_t>(got));
  }

  int fd_;
  std::string pending_;
};

std::string request_for(int port, bool close = false) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// Whether PORT can be bound on all addresses, IPv6 and IPv4 together where the host has IPv6.
bool bindable(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd >= 0) {
    const int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_any;
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
  }
  fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail_errno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

// Below the kernel's ephemeral range, so no client socket of the run can be holding it.
int free_port() {
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> ports(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = ports(pick);
    if (bindable(port)) return port;
  }
  fail("no free port found");
}

void raise_file_limit(std::size_t needed) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed)
    fail("open-file limit " + std::to_string(limit.rlim_max) + " is below the " + std::to_string(needed) +
         " needed; raise it with ulimit -Hn as root");
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) fail_errno("setrlimit");
}

int get(int port) {
  const int fd = connect_loopback(port, 10);
  send_all(fd, request_for(port));
  ReplyReader reader(fd);
  const Reply reply = reader.read();
  close(fd);
  std::fwrite(reply.head.data(), 1, reply.head.size(), stderr);
  std::fwrite(reply.body.data(), 1, reply.body.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Connections go up one at a time, each with its request answered before the next, so the
// server's listen backlog never overflows and every connection has been through a request.
std::vector<int> open_one_by_one(int port, long count) {
  const std::string request = request_for(port);
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    const int fd = connect_loopback(port, 10);
    send_all(fd, request);
    ReplyReader(fd).read();
    fds.push_back(fd);
  }
  return fds;
}

// All connect before any sends, so that the server finds them all in its queue at once (accepts
// wait for the request), as a page full of new tabs would bring them.
std::vector<int> open_at_once(int port, long count) {
  const std::string request = request_for(port);
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) fds.push_back(connect_loopback(port, 10));
  for (const int fd : fds) send_all(fd, request);
  for (const int fd : fds) ReplyReader(fd).read();
  return fds;
}

// Opens `count` connections with `open`, says so, and keeps them for `seconds`; they close when
// the process ends, by a signal or at the time limit.
int hold_open(std::vector<int> (*open)(int, long), int port, long count, long seconds) {
  raise_file_limit(static_cast<std::size_t>(count) + 64);
  const std::vector<int> fds = open(port, count);
  std::printf("held %ld\n", count);
  std::fflush(stdout);
  sleep(static_cast<unsigned>(seconds));
  for (const int fd : fds) close(fd);
  return 0;
}

int hold(int port, long count, long seconds) { return hold_open(open_one_by_one, port, count, seconds); }
int burst(int port, long count, long seconds) { return hold_open(open_at_once, port, count, seconds); }

// Clients that ask to close and then take nothing: the server has handed its reply to the
// kernel, which cannot send it all, and waits for as long as they hold. Each connection goes
// up and asks alone, the one before already answered in part, so the listen backlog never
// overflows. A reply that could come whole would not hold the server waiting: the most bytes
// any reply has put in its receive buffer is printed for the caller to check.
int flushing(int port, long count, long seconds) {
  constexpr int receive_buffer = 2048;
  raise_file_limit(static_cast<std::size_t>(count) + 64);
  const std::string request = request_for(port, true);
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  int most_taken = 0;
  for (long i = 0; i < count; ++i) {
    const int fd = connect_loopback(port, 10, receive_buffer);
    send_all(fd, request);
    // Peeked, not read: the status line stays in the buffer, which stays full.
    char status[12];
    ssize_t got;
    do got = recv(fd, status, sizeof status, MSG_PEEK | MSG_WAITALL);
    while (got < 0 && errno == EINTR);
    if (got < 0) fail_errno("waiting for the reply");
    if (got != sizeof status || std::string_view(status, sizeof status) != "HTTP/1.1 200")
      fail("not a 200 reply");
    int taken = 0;
    if (ioctl(fd, FIONREAD, &taken) != 0) fail_errno("ioctl FIONREAD");
    most_taken = std::max(most_taken, taken);
    fds.push_back(fd);
  }
  std::printf("held %ld, at most %d bytes of a reply taken\n", count, most_taken);
  std::fflush(stdout);
  sleep(static_cast<unsigned>(seconds));
  for (const int fd : fds) close(fd);
  return 0;
}

struct Load {
  long requests = 0;
  std::vector<std::uint32_t> latencies_us;  // the normal clients' only
};

// A thread a client, each blocking on its own connection: the client's cores, not its design,
// should be what limits it, and the heavy ones must not hold the normal ones up. A normal
// client sends a request when it has the reply to the last; a heavy one keeps between half of
// `depth` and all of it sent and not yet answered, the other half sent in one write when half
// are answered, so that its thread of the server never waits for it and reads many at once.
void run_client(int fd, int port, long depth, std::chrono::steady_clock::time_point until,
                const std::atomic<bool>& go, Load& load) {
  using std::chrono::steady_clock;
  const std::string request = request_for(port);
  ReplyReader reader(fd);
  while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
  if (depth == 0) {
    load.latencies_us.reserve(1 << 20);
    while (steady_clock::now() < until) {
      const auto sent = steady_clock::now();
      send_all(fd, request);
      reader.read();
      ++load.requests;
      load.latencies_us.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - sent).count()));
    }
    return;
  }
  const long half = std::max(depth / 2, 1L);
  std::string batch;
  for (long i = 0; i < half; ++i) batch += request;
  long outstanding = 0;
  for (; outstanding + half <= std::max(depth, half); outstanding += half) send_all(fd, batch);
  while (outstanding > 0) {
    reader.read();
    ++load.requests;
    if (--outstanding <= depth - half && steady_clock::now() < until) {
      send_all(fd, batch);
      outstanding += half;
    }
  }
}

int mixed(int port, long normal, long heavy, long depth, long seconds, std::string_view order) {
  if (order != "one-by-one" && order != "at-once") fail("the order is one-by-one or at-once");
  if (depth < 1) fail("the depth is at least 1");
  const long count = normal + heavy;
  raise_file_limit(static_cast<std::size_t>(count) + 64);
  const std::vector<int> fds = order == "at-once" ? open_at_once(port, count) : open_one_by_one(port, count);
  // Every fifth heavy, while there are heavy ones left: spread over the order they came in.
  std::vector<bool> is_heavy(static_cast<std::size_t>(count), false);
  long left = heavy;
  for (long i = 4; i < count && left > 0; i += 5, --left) is_heavy[static_cast<std::size_t>(i)] = true;
  for (long i = count - 1; i >= 0 && left > 0; --i)
    if (!is_heavy[static_cast<std::size_t>(i)]) is_heavy[static_cast<std::size_t>(i)] = true, --left;
  std::vector<Load> loads(static_cast<std::size_t>(count));
  std::atomic<bool> go{false};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (long i = 0; i < count; ++i) {
    const auto at = static_cast<std::size_t>(i);
    clients.emplace_back(run_client, fds[at], port, is_heavy[at] ? depth : 0, until, std::cref(go),
                         std::ref(loads[at]));
  }
  go.store(true, std::memory_order_release);
  for (auto& client : clients) client.join();
  for (const int fd : fds) close(fd);
  long normal_requests = 0, heavy_requests = 0;
  std::vector<std::uint32_t> latencies;
  for (long i = 0; i < count; ++i) {
    const Load& load = loads[static_cast<std::size_t>(i)];
    (is_heavy[static_cast<std::size_t>(i)] ? heavy_requests : normal_requests) += load.requests;
    latencies.insert(latencies.end(), load.latencies_us.begin(), load.latencies_us.end());
  }
  if (latencies.empty()) fail("no normal request was answered");
  std::sort(latencies.begin(), latencies.end());
  std::printf("normal %ld heavy %ld median_us %u p99_us %u\n", normal_requests, heavy_requests,
              latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]);
  return 0;
}

int requests(int port, long count) {
  const int fd = connect_loopback(port, 120);
  const std::string request = request_for(port);
  ReplyReader reader(fd);
  std::size_t body_bytes = 0;
  for (long i = 0; i < count; ++i) {
    send_all(fd, request);
    body_bytes = reader.read().body.size();
  }
  close(fd);
  std::printf("%ld replies of %zu body bytes\n", count, body_bytes);
  return 0;
}

// The server must close each connection after its reply, with nothing more sent.
int connections(int port, long count) {
  const std::string request = request_for(port, true);
  std::size_t body_bytes = 0;
  for (long i = 0; i < count; ++i) {
    const int fd = connect_loopback(port, 120);
    send_all(fd, request);
    body_bytes = ReplyReader(fd).read().body.size();
    char byte;
    ssize_t got;
    do got = recv(fd, &byte, 1, 0);
    while (got < 0 && errno == EINTR);
    if (got != 0) fail("the server did not close the connection after its reply");
    close(fd);
  }
  std::printf("%ld connections, each one reply of %zu body bytes\n", count, body_bytes);
  return 0;
}

int usage() {
  std::fputs("usage: client port | get PORT | hold PORT COUNT SECS | requests PORT COUNT | "
             "connections PORT COUNT | burst PORT COUNT SECS | "
             "mixed PORT NORMAL HEAVY DEPTH SECS one-by-one|at-once | flushing PORT COUNT SECS\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "port") {
    std::printf("%d\n", free_port());
    return 0;
  }
  if (args.size() == 2 && args[0] == "get") return get(static_cast<int>(number(argv[2], "port")));
  if (args.size() == 4 && args[0] == "hold")
    return hold(static_cast<int>(number(argv[2], "port")), number(argv[3], "count"), number(argv[4], "seconds"));
  if (args.size() == 3 && args[0] == "requests")
    return requests(static_cast<int>(number(argv[2], "port")), number(argv[3], "count"));
  if (args.size() == 3 && args[0] == "connections")
    return connections(static_cast<int>(number(argv[2], "port")), number(argv[3], "count"));
  if (args.size() == 4 && args[0] == "burst")
    return burst(static_cast<int>(number(argv[2], "port")), number(argv[3], "count"), number(argv[4], "seconds"));
  if (args.size() == 7 && args[0] == "mixed")
    return mixed(static_cast<int>(number(argv[2], "port")), number(argv[3], "normal clients"),
                 number(argv[4], "heavy clients"), number(argv[5], "depth"), number(argv[6], "seconds"), args[6]);
  if (args.size() == 4 && args[0] == "flushing")
    return flushing(static_cast<int>(number(argv[2], "port")), number(argv[3], "count"), number(argv[4], "seconds"));
  return usage();
}
