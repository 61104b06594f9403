#include "http_date.h"

#include <cstdio>
#include <cstring>

namespace kivo {

namespace {

void format_http_date(std::time_t when, char* out) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday % 7],
                utc.tm_mday, months[utc.tm_mon % 12], (utc.tm_year + 1900) % 10000, utc.tm_hour,
                utc.tm_min, utc.tm_sec);
  std::memcpy(out, text, http_date_size);
}

}  // namespace

// Formatting a date per request would cost more than the rest of the reply; each thread keeps
// the current second's text, so no lock is needed.
const char* current_http_date() {
  thread_local std::time_t formatted_at = -1;
  thread_local char text[http_date_size];
  const std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    format_http_date(now, text);
    formatted_at = now;
  }
  return text;
}

std::string http_date(std::time_t when) {
  char text[http_date_size];
  format_http_date(when, text);
  return std::string(text, http_date_size);
}

}  // namespace kivo
