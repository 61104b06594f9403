// A test as the client on one end of a socket pair, the code under test on the other.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "descriptor.h"

namespace kivo {

// Both ends, non-blocking: the client's first.
inline std::pair<Descriptor, Descriptor> socket_pair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error("socketpair");
  return {Descriptor(ends[0]), Descriptor(ends[1])};
}

// Both ends of a TCP connection over loopback, non-blocking: the client's first. What the
// kernel holds unsent or unacknowledged on the served end is then counted in bytes, and the
// client takes only what its receive buffer holds.
inline std::pair<Descriptor, Descriptor> tcp_pair(int client_receive_buffer = 0) {
  Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Descriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (client_receive_buffer > 0)
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &client_receive_buffer,
                 sizeof client_receive_buffer);
  if (listener.get() < 0 || client.get() < 0 ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::fcntl(client.get(), F_SETFL, O_NONBLOCK) != 0)
    throw std::runtime_error("tcp_pair");
  Descriptor served(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (served.get() < 0) throw std::runtime_error("accept4");
  return {std::move(client), std::move(served)};
}

struct PairClient {
  Descriptor fd;
  void send(std::string_view bytes) const {
    ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // All there is to read now.
  std::string read() const {
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    return got;
  }
  // The other end closed: nothing more comes.
  bool closed() const {
    char byte;
    for (;;) {
      const ssize_t n = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
      if (n < 0) return false;
    }
  }
};

}  // namespace kivo
