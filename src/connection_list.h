// A serving thread's connections in the order bytes last moved on them, the quietest first:
// the list owns them, and when descriptors run out the quietest give way first.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

namespace kivo {

using Clock = std::chrono::steady_clock;

// What a connection carries to be kept in a ConnectionList: its neighbours and when bytes
// last moved on it.
class Listed {
 public:
  Clock::time_point last_moved() const { return last_moved_; }

 private:
  template <class T>
  friend class ConnectionList;
  Listed* quieter_ = nullptr;
  Listed* busier_ = nullptr;
  Clock::time_point last_moved_{};
};

// `T` derives from Listed. Every member is owned by the list from add() until close() or the
// list's end, and belongs to one list at a time.
template <class T>
class ConnectionList {
 public:
  ConnectionList() = default;
  ConnectionList(const ConnectionList&) = delete;
  ConnectionList& operator=(const ConnectionList&) = delete;
  ~ConnectionList() {
    while (!empty()) close(*quietest());
  }

  bool empty() const { return quietest_ == nullptr; }
  std::size_t size() const { return size_; }
  T* quietest() const { return static_cast<T*>(quietest_); }
  T* busier_than(const T& member) const { return static_cast<T*>(member.busier_); }

  // Takes `member` in as the busiest, with bytes moved at `now`.
  T& add(std::unique_ptr<T> member, Clock::time_point now) {
    Listed* const listed = member.release();
    listed->last_moved_ = now;
    link_busiest(*listed);
    ++size_;
    return static_cast<T&>(*listed);
  }

  // Bytes moved on `member` at `now`: it becomes the busiest.
  void moved(T& member, Clock::time_point now) {
    member.last_moved_ = now;
    if (busiest_ == &member) return;
    unlink(member);
    link_busiest(member);
  }

  // Hands `member` to `other` as its busiest, keeping when its bytes last moved.
  void hand_to(ConnectionList& other, T& member) {
    unlink(member);
    --size_;
    other.link_busiest(member);
    ++other.size_;
  }

  // Hands every member to `other`, which must be empty, in their order.
  void hand_all_to(ConnectionList& other) {
    std::swap(quietest_, other.quietest_);
    std::swap(busiest_, other.busiest_);
    std::swap(size_, other.size_);
  }

  // Takes `member` out and frees it.
  void close(T& member) {
    unlink(member);
    --size_;
    std::unique_ptr<T>(&member).reset();
  }

 private:
  void link_busiest(Listed& member) {
    member.quieter_ = busiest_;
    member.busier_ = nullptr;
    (busiest_ ? busiest_->busier_ : quietest_) = &member;
    busiest_ = &member;
  }
  void unlink(Listed& member) {
    (member.quieter_ ? member.quieter_->busier_ : quietest_) = member.busier_;
    (member.busier_ ? member.busier_->quieter_ : busiest_) = member.quieter_;
    member.quieter_ = member.busier_ = nullptr;
  }

  Listed* quietest_ = nullptr;
  Listed* busiest_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kivo
