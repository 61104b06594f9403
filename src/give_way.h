// Whom a serving thread closes when a shortage leaves no other way to serve a new client: when
// descriptors run out, or the budget for big heads and long redirects has no room.
#pragma once

#include <chrono>
#include <cstdint>

#include "connection_list.h"

namespace kivo {

// What a connection costs against what it has achieved, as of one moment. Whom to close follows
// from these and never from how long a connection has been quiet: a threshold of quiet is one a
// client can stay under by sending a byte now and then.
struct Standing {
  bool idle = false;            // between requests: everything it asked for answered
  Clock::time_point opened{};
  Clock::time_point since{};    // idle since then, or else its request began then
  // Bytes read, and taken by the client, since it opened and since its request began.
  std::uint64_t achieved = 0;
  std::uint64_t achieved_in_request = 0;
};

// A connection moving at least this many bytes a second, over its life or since its request
// began, is never closed for descriptors: a download that moves, or a client sending request
// after request, keeps going. To hold a thousand descriptors above it a client must send
// megabytes a second, not a byte now and then.
inline constexpr double moving_bytes_per_second = 8 * 1024;
double bytes_per_second(const Standing& standing, Clock::time_point now);

// Whether it may close when descriptors run out: slower than a connection that moves.
bool may_give_way(const Standing& standing, Clock::time_point now);

// Whether `a` gives way before `b` at `now`: idle keep-alive connections first, the longest
// idle first (a browser opens a new one when it needs one); then the fewest bytes per second,
// so that clients that trickle go before any request going at a normal pace.
bool gives_way_before(const Standing& a, const Standing& b, Clock::time_point now);

}  // namespace kivo
