// Requests and kivo's replies as tests write them, with every Date value as "D".
#pragma once

#include <regex>
#include <string>
#include <string_view>

namespace kivo {

// The replies with every Date value checked for shape and then written as "D".
inline std::string without_dates(const std::string& text) {
  static const std::regex date(
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n");
  return std::regex_replace(text, date, "Date: D\r\n");
}

inline std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n" + std::string(extra) + "\r\n";
}

inline std::string redirect(std::string_view location, std::string_view connection = "") {
  return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + std::string(location) +
         "\r\nDate: D\r\nContent-Length: 0\r\n" + std::string(connection) + "\r\n";
}

inline std::string refusal(std::string_view status) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: D\r\n"
         "Content-Length: " + std::to_string(status.size()) + "\r\n\r\n" + std::string(status);
}

}  // namespace kivo
