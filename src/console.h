// The console: lines written out at once, the dated log line, the fatal start-up path.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace kivo {

// Each call is written out at once, never held in a buffer. A failed write is ignored;
// a reader that has gone ends the process through the broken-pipe signal.
void write_out(std::string_view text);
void write_err(std::string_view text);

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string log_prefix(std::time_t when);

// One dated line on standard error.
void log_line(std::string_view text);

// The fatal start-up report on standard error: "panic: TEXT", the fix on a line of its own when
// there is one, then where start-up stopped.
void panic_line(std::string_view text, std::string_view step, std::string_view fix = {});

}  // namespace kivo
