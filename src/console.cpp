/*
 * Builds each message whole in one string before a loop hands it to the descriptor, so a line
 * usually goes out in a single write.
 */
#include "console.h"

#include <unistd.h>

#include <cerrno>

namespace kivo {

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero stops the loop too, as retrying without progress could spin forever.
    if (n <= 0) return;
    // A write may be partial: if 5 of 12 bytes went, the last 7 are tried next.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write_out(std::string_view text) { write_all(STDOUT_FILENO, text); }

void write_err(std::string_view text) { write_all(STDERR_FILENO, text); }

std::string log_prefix(std::time_t when) {
  tzset();  // honour a TZ set after start, as the C library reads it lazily
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  // A four-digit year gives n = 20, the terminating null not counted.
  return std::string(text, n);
}

void log_line(std::string_view text) {
  std::string line = log_prefix(std::time(nullptr));
  line.append(text);
  line.push_back('\n');
  write_err(line);
}

void panic_line(std::string_view text, std::string_view step, std::string_view fix) {
  std::string report = "panic: ";
  report.append(text);
  if (!fix.empty()) {
    report.push_back('\n');
    report.append(fix);
  }
  report.append("\n\nstart-up stopped while ");
  report.append(step);
  report.append("; nothing was served\n");
  // Only reports and returns: stopping is left to the caller.
  write_err(report);
}

}  // namespace kivo
