// What a failed accept means for serving, and how long accepting waits after one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kivo {

// `retry` at once and quietly (that one connection is lost), `pause` and log (the process or
// the system ran short of something), or `fatal` (serving ends).
enum class AcceptFailure { retry, pause, fatal };
AcceptFailure classify_accept_errno(int err);

// The pause before accepting again after `failures` temporary failures in a row (1 or more),
// and how it is printed ("5ms", "1s").
std::chrono::milliseconds accept_pause(int failures);
std::string pause_text(std::chrono::milliseconds pause);

// Every serving thread accepts, and they share one run of failures, as one thread accepting
// would have: a failure pauses them all, and each pause is logged once, doubling while the
// failures follow each other.
class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  // When accepting may go on again, or nothing when it is not paused at `now`.
  std::optional<Clock::time_point> paused_until(Clock::time_point now);

  struct Pause {
    Clock::time_point until;
    // The pause to log; nothing for a failure within a pause another thread began (its
    // accept was under way when that one failed), which is part of that failure.
    std::optional<std::chrono::milliseconds> logged;
  };
  // A failure that pauses, at `now`.
  Pause failed(Clock::time_point now);

  // Taken just before an accept: which failures it may follow.
  std::uint64_t attempt() const { return failed_so_far_.load(std::memory_order_acquire); }

  // The accept begun at `attempt` took a connection: the next failure starts from the shortest
  // pause, unless another thread's accept failed since this one began (its success came from
  // before that failure, so the failure's run goes on).
  void succeeded(std::uint64_t attempt) {
    if (failures_.load(std::memory_order_relaxed) != 0) reset(attempt);
  }

 private:
  void reset(std::uint64_t attempt);

  std::mutex lock_;
  std::atomic<int> failures_{0};  // read without the lock on every accept
  std::atomic<std::uint64_t> failed_so_far_{0};
  Clock::time_point until_{};
};

}  // namespace kivo
