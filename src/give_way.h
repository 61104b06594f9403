// Whom a serving thread closes when something runs short and a new client can't otherwise be
// served: descriptors, or the budget of bytes held for clients.
#pragma once

#include <cstddef>
#include <cstdint>

#include "connection_list.h"

namespace kivo {

// Where a connection stands among those that may give way, as of one moment. The order follows
// from what it holds and where it is, never from a rate or a time a client could stay under by
// sending a byte now and then.
struct Standing {
  // What it holds of what runs short: bytes of the budget (for descriptors, each holds one).
  std::size_t holds = 0;
  enum class Kind : unsigned char {
    // Kept alive between requests, its client holding every reply: closing it loses nothing,
    // its client opens another when it needs one.
    idle,
    // Its client has never taken a whole reply.
    never_served,
    // Its client has taken a whole reply, and has more asked or under way.
    served,
  } kind = Kind::never_served;
  Clock::time_point answered{};  // idle: when it was last answered
  std::uint64_t opened = 0;      // where it stands among all connections in the order they came
};

// Whether `a` gives way before `b`: the one holding more first; among equal holders, idle ones
// first, the least recently answered first; then those never served, the oldest first (a
// newcomer is the youngest of them, so the last of them to go); then those served, the newest
// first, so that a client slowly taking a long reply keeps its place while others come and go.
bool gives_way_before(const Standing& a, const Standing& b);

}  // namespace kivo
