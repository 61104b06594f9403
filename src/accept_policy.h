// What a failed accept means for serving, and how long accepting waits after one.
#pragma once

#include <chrono>
#include <string>

namespace kivo {

// `retry` at once and quietly (that one connection is lost), `pause` and log (the process or
// the system ran short of something), or `fatal` (serving ends).
enum class AcceptFailure { retry, pause, fatal };
AcceptFailure classify_accept_errno(int err);

// The pause before accepting again after `failures` temporary failures in a row (1 or more),
// and how it is printed ("5ms", "1s").
std::chrono::milliseconds accept_pause(int failures);
std::string pause_text(std::chrono::milliseconds pause);

}  // namespace kivo
