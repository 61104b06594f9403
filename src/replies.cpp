#include "replies.h"

#include <tuple>
#include <utility>

namespace kivo {

namespace {

// Where the values written per request go in a prepared head: bytes no fixed value has.
constexpr char location_mark = '\x01', date_mark = '\x02';

struct Reply {
  std::string_view status;
  std::string_view content_type = "";  // none when empty
  bool location = false;
  std::size_t content_length = 0;
  std::string_view connection = "";  // none when empty
  // A 1xx, sent before the final reply: it has no content, so no Content-Length (RFC 9110
  // 8.6), and no Date, which it need not have, so that it goes out as prepared.
  bool interim = false;
};

// Every reply's head comes from this one list of fields, in kivo's order, with marks where the
// Location and Date values go; a field without a value is left out.
std::string head_of(const Reply& reply) {
  const std::string length = reply.interim ? "" : std::to_string(reply.content_length);
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"Content-Type", reply.content_type},
      {"Location", reply.location ? std::string_view(&location_mark, 1) : ""},
      {"Date", reply.interim ? "" : std::string_view(&date_mark, 1)},
      {"Content-Length", length},
      {"Connection", reply.connection},
  };
  std::string head = "HTTP/1.1 " + std::string(reply.status) + "\r\n";
  for (const auto& [name, value] : fields)
    if (!value.empty()) head.append(name).append(": ").append(value).append("\r\n");
  return head + "\r\n";
}

// `text` cut at `mark`: what comes before it, and what after.
std::pair<std::string, std::string> cut(const std::string& text, char mark) {
  const std::size_t at = text.find(mark);
  return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace

PreparedReplies::PreparedReplies(std::string_view page) : page_body(page) {
  const std::array<std::string_view, 3> connection = {"", "close", "keep-alive"};
  for (std::size_t i = 0; i < connection.size(); ++i) {
    std::tie(page_head, page_tail[i]) = cut(
        head_of({"200 OK", "text/html; charset=utf-8", false, page.size(), connection[i]}),
        date_mark);
    std::tie(empty_head, empty_tail[i]) =
        cut(head_of({"200 OK", "", false, 0, connection[i]}), date_mark);
    const auto [before_location, from_location] =
        cut(head_of({"307 Temporary Redirect", "", true, 0, connection[i]}), location_mark);
    redirect_head = before_location;
    std::tie(redirect_middle, redirect_tail[i]) = cut(from_location, date_mark);
  }
  go_on = head_of({.status = "100 Continue", .interim = true});
  const auto refusal = [&connection](std::string_view status) {
    auto [head, tail] = cut(
        head_of({status, "text/plain; charset=utf-8", false, status.size(), connection[close]}),
        date_mark);
    return Refusal{std::move(head), std::move(tail) + std::string(status)};
  };
  bad_request = refusal("400 Bad Request");
  too_large = refusal("431 Request Header Fields Too Large");
  not_implemented = refusal("501 Not Implemented");
  no_room = refusal("503 Service Unavailable");
  version_not_supported = refusal("505 HTTP Version Not Supported");
}

}  // namespace kivo
