// Bytes held for one client, each block with the share of the shared budget it took.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace kivo {

// The bytes that read buffers and redirect locations may hold in all sessions together. A
// request that would take more, when no room can be made, is refused, so that many clients
// can't take the machine's memory by sending heads or targets that are large, or by being
// many; the others carry on.
class ClientBudget {
 public:
  explicit ClientBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t bytes);
  void give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};
inline constexpr std::size_t client_budget_bytes = 256 * 1024 * 1024;
ClientBudget& process_client_budget();  // client_budget_bytes, shared by every session

// Asked by a session when the budget has no room for `bytes`: closes other clients, those that
// hold most first, so that their shares go back. Whether it freed anything.
class MakesRoom {
 public:
  virtual bool make_room(std::size_t bytes) = 0;

 protected:
  ~MakesRoom() = default;
};

// A block of bytes on the heap that gives back, when it goes, what it took: its share of a
// budget, or its place in this thread's pool of small buffers. Moved, never copied.
class HeldBytes {
 public:
  // The size of a read buffer for an ordinary request. Such buffers come from and go back to a
  // small pool of their thread, and take their share of the budget like any other while they
  // are held: the more descriptors kivo may hold, the more of them could otherwise be held.
  static constexpr std::size_t small_size = 4096;

  HeldBytes() = default;
  // A read buffer of small_size, as `budget` allows; none (an empty block) when it doesn't.
  static HeldBytes small(ClientBudget& budget);
  // `size` bytes whose share `budget` must allow; none (an empty block) when it doesn't.
  static HeldBytes budgeted(ClientBudget& budget, std::size_t size);

  HeldBytes(HeldBytes&& other) noexcept
      : bytes_(std::move(other.bytes_)),
        size_(std::exchange(other.size_, 0)),
        budget_(std::exchange(other.budget_, nullptr)) {}
  HeldBytes& operator=(HeldBytes&& other) noexcept {
    if (this != &other) {
      if (bytes_) give_back();
      bytes_ = std::move(other.bytes_);
      size_ = std::exchange(other.size_, 0);
      budget_ = std::exchange(other.budget_, nullptr);
    }
    return *this;
  }
  ~HeldBytes() {
    if (bytes_) give_back();
  }

  char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return !bytes_; }
  std::size_t share() const { return budget_ ? size_ : 0; }  // of its budget

 private:
  void give_back();  // of bytes it holds

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  ClientBudget* budget_ = nullptr;  // the budget its bytes count toward, if any
};

}  // namespace kivo
