// The connections of one serving thread that are in one state, in the order they entered it:
// the list owns them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace kivo {

using Clock = std::chrono::steady_clock;

// What a connection carries to be kept in a ConnectionList: its neighbours and when it entered
// the list it is in.
class Listed {
 public:
  Clock::time_point entered() const { return entered_; }

 private:
  template <class T>
  friend class ConnectionList;
  Listed* earlier_ = nullptr;
  Listed* later_ = nullptr;
  Clock::time_point entered_{};
};

// `T` derives from Listed. Every member is owned by the list from add() until free() or the
// list's end, and belongs to one list at a time.
template <class T>
class ConnectionList {
 public:
  ConnectionList() = default;
  ConnectionList(const ConnectionList&) = delete;
  ConnectionList& operator=(const ConnectionList&) = delete;
  ~ConnectionList() {
    while (!empty()) free(*earliest());
  }

  bool empty() const { return earliest_ == nullptr; }
  std::size_t size() const { return size_; }
  T* earliest() const { return static_cast<T*>(earliest_); }
  T* later_than(const T& member) const { return static_cast<T*>(member.later_); }

  // Takes `member` in as the latest, entered at `now`.
  T& add(std::unique_ptr<T> member, Clock::time_point now) {
    Listed* const listed = member.release();
    link_latest(*listed, now);
    ++size_;
    return static_cast<T&>(*listed);
  }

  // Hands `member` to `other` (which may be this list) as its latest, entered at `now`.
  void hand_to(ConnectionList& other, T& member, Clock::time_point now) {
    unlink(member);
    --size_;
    other.link_latest(member, now);
    ++other.size_;
  }

  // Takes `member` out and frees it.
  void free(T& member) {
    unlink(member);
    --size_;
    std::unique_ptr<T>(&member).reset();
  }

 private:
  void link_latest(Listed& member, Clock::time_point now) {
    member.entered_ = now;
    member.earlier_ = latest_;
    member.later_ = nullptr;
    (latest_ ? latest_->later_ : earliest_) = &member;
    latest_ = &member;
  }
  void unlink(Listed& member) {
    (member.earlier_ ? member.earlier_->later_ : earliest_) = member.later_;
    (member.later_ ? member.later_->earlier_ : latest_) = member.earlier_;
    member.earlier_ = member.later_ = nullptr;
  }

  Listed* earliest_ = nullptr;
  Listed* latest_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kivo
