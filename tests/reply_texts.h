// kivo's requests and replies as tests write them, with every Date value as "D". Every test
// that expects a reply's bytes builds them here, from one builder of status line, fields and
// body: a field added to every reply is added in src/replies.cpp and in reply_text below.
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

// Every status kivo answers with, as its status line has it.
inline constexpr std::string_view reply_statuses[] = {
    "100 Continue",
    "200 OK",
    "307 Temporary Redirect",
    "400 Bad Request",
    "431 Request Header Fields Too Large",
    "501 Not Implemented",
    "503 Service Unavailable",
    "505 HTTP Version Not Supported",
};
// Every field a reply of kivo's may have.
inline constexpr std::string_view reply_fields[] = {
    "Content-Type", "Location", "Date", "Content-Length", "Connection"};

// What a reply says of the connection: nothing (it stays open), or a Connection field.
inline constexpr std::string_view stays_open = "";
inline constexpr std::string_view closes = "Connection: close\r\n";
inline constexpr std::string_view keeps_1_0 = "Connection: keep-alive\r\n";

// One reply: the status line, the fields in kivo's order (Content-Type, Location, Date,
// Content-Length, then `connection`), the blank line and the body. With `head_only` the body
// is left out while Content-Length still gives its size.
inline std::string reply_text(std::string_view status, std::string_view content_type,
                              std::string_view location, std::string_view body,
                              std::string_view connection, bool head_only = false) {
  std::string text = "HTTP/1.1 " + std::string(status) + "\r\n";
  if (!content_type.empty()) text += "Content-Type: " + std::string(content_type) + "\r\n";
  if (!location.empty()) text += "Location: " + std::string(location) + "\r\n";
  text += "Date: D\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  text += std::string(connection) + "\r\n";
  if (!head_only) text += body;
  return text;
}

inline std::string page_reply(std::string_view page, std::string_view connection = stays_open,
                              bool head_only = false) {
  return reply_text("200 OK", "text/html; charset=utf-8", "", page, connection, head_only);
}

// OPTIONS *: 200 with no body.
inline std::string options_reply(std::string_view connection = stays_open) {
  return reply_text("200 OK", "", "", "", connection);
}

inline std::string redirect(std::string_view location, std::string_view connection = stays_open) {
  return reply_text("307 Temporary Redirect", "", location, "", connection);
}

// A refusal: its status as its plain-text body, and the connection closes.
inline std::string refusal(std::string_view status) {
  return reply_text(status, "text/plain; charset=utf-8", "", status, closes);
}

inline std::string go_on() { return "HTTP/1.1 100 Continue\r\n\r\n"; }

}  // namespace kivo
