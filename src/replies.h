// The bytes of every reply kivo sends, made once.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kivo {

// Every reply's fixed bytes, made once before serving and shared read-only by all connections.
// The Date value is the only part that differs between replies and is written per connection.
struct PreparedReplies {
  explicit PreparedReplies(std::string_view page);

  // The tails end the head after the Date value; one each for "stays open", "closes" and
  // "HTTP/1.0 stays open" (which has to say "Connection: keep-alive").
  enum Persistence { keep = 0, close = 1, keep_1_0 = 2 };

  std::string page_body;
  std::string page_head;                 // through "Date: "
  std::array<std::string, 3> page_tail;  // from the end of the date through the blank line
  std::string empty_head;                // 200 without a body (OPTIONS *)
  std::array<std::string, 3> empty_tail;
  std::string go_on;                     // "100 Continue", before a body the client holds back
  std::string redirect_head;             // through "Location: "
  std::string redirect_middle;           // from the end of the location through "Date: "
  std::array<std::string, 3> redirect_tail;
  // Refusals always close: head through "Date: ", then the tail with the body.
  struct Refusal {
    std::string head, tail;
  };
  Refusal bad_request, too_large, not_implemented, no_room, version_not_supported;
};

}  // namespace kivo
