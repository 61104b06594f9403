#include "give_way.h"

#include <algorithm>

namespace kivo {

namespace {

// Bytes over a span shorter than this count as over this long: a moment's burst is no rate.
// Short enough that a connection that has just had its first page counts as moving.
constexpr std::chrono::milliseconds shortest_span{100};

double rate(std::uint64_t bytes, Clock::duration span) {
  const std::chrono::duration<double> seconds = std::max<Clock::duration>(span, shortest_span);
  return static_cast<double>(bytes) / seconds.count();
}

}  // namespace

double bytes_per_second(const Standing& standing, Clock::time_point now) {
  const double over_life = rate(standing.achieved, now - standing.opened);
  if (standing.idle) return over_life;
  return std::max(over_life, rate(standing.achieved_in_request, now - standing.since));
}

bool may_give_way(const Standing& standing, Clock::time_point now) {
  return bytes_per_second(standing, now) < moving_bytes_per_second;
}

bool gives_way_before(const Standing& a, const Standing& b, Clock::time_point now) {
  if (a.idle != b.idle) return a.idle;
  if (a.idle) return a.since < b.since;
  return bytes_per_second(a, now) < bytes_per_second(b, now);
}

}  // namespace kivo
