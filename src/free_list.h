// A few freed things of one kind, kept for the next that needs one: taking one back costs no
// allocation. Each pool is used by one thread, so it takes no lock.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

namespace kivo {

// `Owner` is a unique_ptr type. What is given back beyond `Kept` is freed at once.
template <class Owner, std::size_t Kept>
class FreeList {
 public:
  // The last thing given back, or an empty owner when none is kept.
  Owner take() { return count_ > 0 ? std::move(slots_[--count_]) : Owner(); }
  void give(Owner item) {
    if (count_ < Kept) slots_[count_++] = std::move(item);
  }

 private:
  std::array<Owner, Kept> slots_{};
  std::size_t count_ = 0;
};

}  // namespace kivo
