// The Date field's value, as every reply carries it.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace kivo {

// "Sun, 06 Nov 1994 08:49:37 GMT": always 29 bytes.
inline constexpr std::size_t http_date_size = 29;
std::string http_date(std::time_t when);

// The current second's date, 29 bytes (not terminated), valid on this thread until the next call.
const char* current_http_date();

}  // namespace kivo
