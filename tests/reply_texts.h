// kivo's requests and replies as tests write them, with every Date value as "D", and the one
// check of replies read back. Every test that expects a reply's bytes builds them here, from one
// list of fields: a field added to every reply is added in src/replies.cpp and in reply_fields
// below, and nothing else among the tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// What a reply says of the connection: nothing (it stays open), or a Connection value.
inline constexpr std::string_view stays_open = "";
inline constexpr std::string_view closes = "close";
inline constexpr std::string_view keeps_1_0 = "keep-alive";

// Every field a reply of kivo's may have, in kivo's order, with the values one reply gives them
// (the Date as "D"); a field without a value is left out of that reply. An interim reply (1xx)
// has neither a Date nor a Content-Length.
inline std::vector<std::pair<std::string_view, std::string>> reply_fields(
    std::string_view content_type, std::string_view location, std::size_t content_length,
    std::string_view connection, bool interim = false) {
  return {{"Content-Type", std::string(content_type)},
          {"Location", std::string(location)},
          {"Date", interim ? "" : "D"},
          {"Content-Length", interim ? "" : std::to_string(content_length)},
          {"Connection", std::string(connection)}};
}

// A head: the status line, the fields that have a value, and the blank line.
inline std::string head_text(std::string_view status,
                             const std::vector<std::pair<std::string_view, std::string>>& fields) {
  std::string text = "HTTP/1.1 " + std::string(status) + "\r\n";
  for (const auto& [name, value] : fields)
    if (!value.empty()) text += std::string(name) + ": " + value + "\r\n";
  return text + "\r\n";
}

// One reply: its head and the body. With `head_only` the body is left out while Content-Length
// still gives its size.
inline std::string reply_text(std::string_view status, std::string_view content_type,
                              std::string_view location, std::string_view body,
                              std::string_view connection, bool head_only = false) {
  std::string text =
      head_text(status, reply_fields(content_type, location, body.size(), connection));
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

// 100 Continue, before a body the client holds back.
inline const std::string& go_on() {
  static const std::string text =
      head_text("100 Continue", reply_fields("", "", 0, stays_open, true));
  return text;
}

// What a stream of replies read back holds, or the first rule a reply in it breaks.
struct RepliesRead {
  std::string broken;   // empty when every reply is whole and well-formed
  int replies = 0;      // final replies, "100 Continue" not among them
  bool closing = false;  // the last reply says the connection closes
};

// Checks that `stream` is nothing but whole, well-formed replies of kivo's to requests for
// `page`: each status known, each field one of kivo's in its form, one Date and one
// Content-Length, a Location on redirects alone, the body as long as it says (left out only
// where a HEAD request leaves the page out), refusals closing, and nothing after a reply that
// closes. Each Date value is written over with "D"s, so that two streams compare.
// `location_fits`, when given, is asked of every Location too.
inline RepliesRead read_replies(std::string& stream, std::string_view page,
                                bool (*location_fits)(std::string_view) = nullptr) {
  RepliesRead read;
  const auto known = [](const auto& list, std::string_view item) {
    return std::any_of(std::begin(list), std::end(list), [&](const auto& x) { return x == item; });
  };
  std::vector<std::string_view> field_names;
  for (const auto& field : reply_fields("x", "x", 0, "x")) field_names.push_back(field.first);
  std::size_t at = 0;
  const auto broke = [&](const std::string& why) {
    read.broken = "reply " + std::to_string(read.replies) + ": " + why + " in: " +
                  stream.substr(at, 300);
    return read;
  };
  while (at < stream.size()) {
    if (read.closing) return broke("bytes after a reply that closes");
    const std::string_view rest = std::string_view(stream).substr(at);
    if (!rest.starts_with("HTTP/1.1 ")) return broke("no status line");
    if (rest.starts_with(go_on())) {  // before a body the client holds back
      at += go_on().size();
      continue;
    }
    const std::size_t head_size = rest.find("\r\n\r\n");
    if (head_size == std::string_view::npos) return broke("no end of head");
    const std::string_view head = rest.substr(0, head_size + 2);
    const std::size_t status_end = head.find("\r\n");
    if (!known(reply_statuses, head.substr(9, status_end - 9))) return broke("unknown status");
    const std::string_view status = head.substr(9, 3);
    std::size_t length = 0, dates = 0, lengths = 0;
    bool has_location = false;
    for (std::size_t line = status_end + 2; line < head.size();) {
      const std::size_t end = head.find("\r\n", line);
      const std::string_view field = head.substr(line, end - line);
      const std::size_t colon = field.find(": ");
      if (colon == std::string_view::npos || colon == 0) return broke("a field not in its form");
      const std::string_view name = field.substr(0, colon), value = field.substr(colon + 2);
      if (!known(field_names, name)) return broke("a field not kivo's");
      if (name == "Date") {
        ++dates;
        const bool date_shape = value.size() == 29 && value.ends_with(" GMT") &&
                                value[3] == ',' && value[4] == ' ' && value[7] == ' ' &&
                                value[11] == ' ' && value[16] == ' ' && value[19] == ':' &&
                                value[22] == ':';
        if (!date_shape) return broke("a Date not in its form");
        std::fill_n(stream.begin() + static_cast<std::ptrdiff_t>(at + line + colon + 2),
                    value.size(), 'D');
      } else if (name == "Content-Length") {
        ++lengths;
        if (value.empty() || value.size() >= 10 ||
            value.find_first_not_of("0123456789") != std::string_view::npos)
          return broke("a Content-Length not in its form");
        length = std::stoul(std::string(value));
      } else if (name == "Connection") {
        if (value != "close" && value != "keep-alive") return broke("an unknown Connection");
        read.closing = value == "close";
      } else if (name == "Location") {
        has_location = true;
        if (!value.starts_with('/') || (location_fits && !location_fits(value)))
          return broke("a Location that doesn't fit");
      }
      line = end + 2;
    }
    if (dates != 1 || lengths != 1) return broke("not one Date and one Content-Length");
    if (has_location != (status == "307")) return broke("a Location on no redirect");
    at += head_size + 4;
    const std::string_view body = std::string_view(stream).substr(at);
    ++read.replies;
    if (status == "200" && length == page.size() && length > 0) {
      if (body.starts_with(page)) at += page.size();  // not a HEAD request
      continue;
    }
    if (status == "200" && length != 0) return broke("a page of another length");
    if (status != "200" && status != "307" && !read.closing) return broke("a refusal that stays open");
    if (body.size() < length) return broke("body cut short");
    at += length;
  }
  return read;
}

}  // namespace kivo
