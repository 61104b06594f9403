#include "accept_policy.h"

#include <algorithm>
#include <cerrno>

namespace kivo {

std::chrono::milliseconds accept_pause(int failures) {
  std::chrono::milliseconds pause{5};
  for (int i = 1; i < failures && pause < std::chrono::seconds(1); ++i) pause *= 2;
  return std::min<std::chrono::milliseconds>(pause, std::chrono::seconds(1));
}

std::string pause_text(std::chrono::milliseconds pause) {
  const auto ms = pause.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

AcceptFailure classify_accept_errno(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    // A connection's own network error, passed on by accept: that one connection is lost.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return AcceptFailure::pause;
    default:
      return AcceptFailure::fatal;
  }
}

}  // namespace kivo
