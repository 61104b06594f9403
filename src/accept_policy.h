// What a failed accept means for serving, and how long accepting waits after one.
#pragma once

#include <atomic>
#include <chrono>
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

  // A connection was accepted: the next failure starts from the shortest pause.
  void succeeded() {
    if (failures_.load(std::memory_order_relaxed) != 0) reset();
  }

 private:
  void reset();

  std::mutex lock_;
  std::atomic<int> failures_{0};  // read without the lock on every accept
  Clock::time_point until_{};
};

}  // namespace kivo
