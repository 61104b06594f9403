#include "listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "descriptor.h"

namespace kivo {

namespace {

// Each failed call comes back as its name and cause ("bind: address already in use").
// `failure` is set to the failed call's errno.
constexpr int send_buffer_bytes = 256 * 1024;

Result<ListenSocket> listen_on(int family, std::uint16_t port, int& failure) {
  const auto failed = [&failure](const char* call) {
    failure = errno;
    return Error{call + (": " + error_cause(failure))};
  };
  // Non-blocking: every serving thread accepts from it until nothing is left.
  Descriptor fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failed("socket");
  const int on = 1, off = 0;
  if (family == AF_INET6 &&
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0)
    return failed("setsockopt");
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
    return failed("setsockopt");
  // Accepted connections inherit these: replies go out at once, without a call per connection,
  // and a connection is accepted once its request has arrived, so the read straight after the
  // accept finds it. One that sends nothing is still accepted, after about a second.
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
    return failed("setsockopt");
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &on, sizeof on) < 0)
    return failed("setsockopt");
  // Left to itself the kernel grows a send buffer to its system-wide maximum (megabytes) for a
  // client that sends requests and never reads, memory no budget of ours counts. This is what
  // the largest batch of replies needs several times over.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer_bytes, sizeof send_buffer_bytes) < 0)
    return failed("setsockopt");

  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    in6.sin6_port = htons(port);
    size = sizeof in6;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(address);
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = htonl(INADDR_ANY);
    in4.sin_port = htons(port);
    size = sizeof in4;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) < 0) return failed("bind");
  if (::listen(fd.get(), SOMAXCONN) < 0) return failed("listen");
  size = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) < 0)
    return failed("getsockname");
  const std::uint16_t bound = family == AF_INET6
                                  ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                  : reinterpret_cast<sockaddr_in&>(address).sin_port;
  return ListenSocket{std::move(fd), family == AF_INET6, ntohs(bound)};
}

}  // namespace

Result<ListenSocket> open_listener(std::string_view address) {
  if (!address.starts_with(':'))
    return Error{"listen tcp: address " + std::string(address) + ": missing port in address"};
  const std::string_view port_text = address.substr(1);
  std::int64_t port = -1;
  const auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (err != std::errc{} || end != port_text.data() + port_text.size() || port < 0 || port > 65535)
    return Error{"listen tcp: address " + std::string(port_text) + ": invalid port"};

  const auto port16 = static_cast<std::uint16_t>(port);
  int failure = 0;
  Result<ListenSocket> opened = listen_on(AF_INET6, port16, failure);
  // A host without IPv6 either has no such sockets or no address to bind them to.
  if (!opened && (failure == EAFNOSUPPORT || failure == EADDRNOTAVAIL))
    opened = listen_on(AF_INET, port16, failure);
  if (!opened) return Error{"listen tcp " + std::string(address) + ": " + opened.error().text};
  return opened;
}

}  // namespace kivo
