/*
 * Sorts accept errors by outcome and paces accepting after failures. A failure sets a shared
 * deadline under the lock, and callers ask for that deadline before accepting. Its passing does
 * not end the run: only a success whose attempt number is still current does, so otherwise the
 * next failure doubles the pause.
 */
#include "accept_policy.h"

#include <algorithm>
#include <cerrno>

namespace kivo {

// Gives 5ms for 1 failure, 10ms for 2, 640ms for 8; the ninth reaches 1280ms, cut to 1s, where
// doubling stops, so no count overflows.
std::chrono::milliseconds accept_pause(int failures) {
  std::chrono::milliseconds pause{5};
  for (int i = 1; i < failures && pause < std::chrono::seconds(1); ++i) pause *= 2;
  return std::min<std::chrono::milliseconds>(pause, std::chrono::seconds(1));
}

std::string pause_text(std::chrono::milliseconds pause) {
  const auto ms = pause.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

std::optional<AcceptBackoff::Clock::time_point> AcceptBackoff::paused_until(Clock::time_point now) {
  if (failures_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  const std::lock_guard hold(lock_);
  // Checked again because a reset may have come before the lock; `until_` is read only under it.
  if (failures_.load(std::memory_order_relaxed) == 0 || now >= until_) return std::nullopt;
  return until_;
}

AcceptBackoff::Pause AcceptBackoff::failed(Clock::time_point now) {
  const std::lock_guard hold(lock_);
  // Counted even within a running pause, so accepts begun earlier cannot reset the run.
  failed_so_far_.fetch_add(1, std::memory_order_release);
  const int failures = failures_.load(std::memory_order_relaxed);
  if (failures > 0 && now < until_) return {until_, std::nullopt};
  const std::chrono::milliseconds pause = accept_pause(failures + 1);
  failures_.store(failures + 1, std::memory_order_relaxed);
  until_ = now + pause;
  return {until_, pause};
}

void AcceptBackoff::reset(std::uint64_t attempt) {
  const std::lock_guard hold(lock_);
  if (failed_so_far_.load(std::memory_order_relaxed) == attempt)
    failures_.store(0, std::memory_order_relaxed);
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
