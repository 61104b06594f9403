// Texts the black-box suites read and write: kivo's first line, the date of a log line,
// patterns, numbers as options spell them.
#pragma once

#include <cstdio>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

namespace kivo::blackbox {

inline std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
// What follows the first line.
inline std::string after_first_line(const std::string& text) {
  const std::size_t end = text.find('\n');
  return end == std::string::npos ? "" : text.substr(end + 1);
}

// The time a "YYYY/MM/DD HH:MM:SS " prefix stands for, read as if it were UTC.
inline std::optional<time_t> logged_time(const std::string& line) {
  std::tm tm{};
  const char* end = strptime(line.c_str(), "%Y/%m/%d %H:%M:%S ", &tm);
  if (end == nullptr || end != line.c_str() + 20) return std::nullopt;
  return timegm(&tm);
}

inline std::string dated(const std::string& text) { return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + text + "\n"; }

inline bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

inline std::string port_arg(int port) { return std::to_string(port); }

// `n` written by printf's `format`.
inline std::string in_format(const char* format, int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, n);
  return buf;
}

}  // namespace kivo::blackbox
