#include "held_bytes.h"

#include <algorithm>

#include "free_list.h"

namespace kivo {

namespace {

// Small read buffers of idle connections go back to a pool of their thread: a connection
// waiting for its next request holds none, and a busy one takes one without allocating. What
// the pools keep is at most this many buffers a thread.
thread_local FreeList<std::unique_ptr<char[]>, 8> small_buffers;

}  // namespace

bool ClientBudget::take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - std::min(held, limit_)) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

ClientBudget& process_client_budget() {
  static ClientBudget budget(client_budget_bytes);
  return budget;
}

HeldBytes HeldBytes::small(ClientBudget& budget) {
  HeldBytes block;
  if (!budget.take(small_size)) return block;
  block.budget_ = &budget;
  block.bytes_ = small_buffers.take();
  if (!block.bytes_) block.bytes_ = std::make_unique_for_overwrite<char[]>(small_size);
  block.size_ = small_size;
  return block;
}

HeldBytes HeldBytes::budgeted(ClientBudget& budget, std::size_t size) {
  HeldBytes block;
  if (!budget.take(size)) return block;
  block.budget_ = &budget;
  block.size_ = size;
  block.bytes_ = std::make_unique_for_overwrite<char[]>(size);
  return block;
}

void HeldBytes::give_back() {
  if (budget_) budget_->give(size_);
  if (size_ == small_size) small_buffers.give(std::move(bytes_));
  bytes_.reset();
  size_ = 0;
  budget_ = nullptr;
}

}  // namespace kivo
