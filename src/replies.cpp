#include "replies.h"

namespace kivo {

PreparedReplies::PreparedReplies(std::string_view page) : page_body(page) {
  const std::array<std::string, 3> connection = {"", "Connection: close\r\n",
                                                 "Connection: keep-alive\r\n"};
  page_head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nDate: ";
  empty_head = "HTTP/1.1 200 OK\r\nDate: ";
  for (std::size_t i = 0; i < connection.size(); ++i) {
    page_tail[i] = "\r\nContent-Length: " + std::to_string(page.size()) + "\r\n" +
                   connection[i] + "\r\n";
    empty_tail[i] = "\r\nContent-Length: 0\r\n" + connection[i] + "\r\n";
  }
  go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  redirect_head = "HTTP/1.1 307 Temporary Redirect\r\nLocation: ";
  redirect_middle = "\r\nDate: ";
  const auto refusal = [&connection](std::string_view status) {
    return Refusal{"HTTP/1.1 " + std::string(status) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ",
                   "\r\nContent-Length: " + std::to_string(status.size()) + "\r\n" +
                       connection[close] + "\r\n" + std::string(status)};
  };
  bad_request = refusal("400 Bad Request");
  too_large = refusal("431 Request Header Fields Too Large");
  not_implemented = refusal("501 Not Implemented");
  no_room = refusal("503 Service Unavailable");
  version_not_supported = refusal("505 HTTP Version Not Supported");
}

}  // namespace kivo
