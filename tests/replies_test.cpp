#include "replies.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kivo {
namespace {

constexpr std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";

// The value of `name` in the head of `reply`, or "-" when the head has no such field.
std::string field(std::string_view reply, std::string_view name) {
  const std::string_view head = reply.substr(0, reply.find("\r\n\r\n") + 2);
  const std::string key = "\r\n" + std::string(name) + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string_view::npos) return "-";
  const std::size_t begin = at + key.size();
  return std::string(head.substr(begin, head.find("\r\n", begin) - begin));
}

std::string_view body(std::string_view reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

TEST(PreparedReplies, EachReplySaysHowLongItIsAndWhetherItCloses) {
  const std::string page = "<p>a page of some length</p>";
  const PreparedReplies replies(page);
  const char* connection[] = {"-", "close", "keep-alive"};
  for (int persistence : {PreparedReplies::keep, PreparedReplies::close, PreparedReplies::keep_1_0}) {
    const std::string page_reply =
        replies.page_head + std::string(date) + replies.page_tail[persistence] + replies.page_body;
    EXPECT_EQ(field(page_reply, "Content-Length"), std::to_string(page.size()));
    EXPECT_EQ(body(page_reply), page);
    EXPECT_EQ(field(page_reply, "Connection"), connection[persistence]);
    EXPECT_EQ(field(page_reply, "Date"), date);

    const std::string redirect = replies.redirect_head + "/x" + replies.redirect_middle +
                                 std::string(date) + replies.empty_tail[persistence];
    EXPECT_EQ(field(redirect, "Location"), "/x");
    EXPECT_EQ(field(redirect, "Content-Length"), "0");
    EXPECT_EQ(body(redirect), "");
    EXPECT_EQ(field(redirect, "Connection"), connection[persistence]);
  }
  for (const auto* refusal : {&replies.bad_request, &replies.too_large}) {
    const std::string reply = refusal->head + std::string(date) + refusal->tail;
    EXPECT_EQ(field(reply, "Content-Length"), std::to_string(body(reply).size())) << reply;
    EXPECT_EQ(field(reply, "Connection"), "close") << reply;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::string(body(reply)) + "\r\n")) << reply;
  }
  EXPECT_EQ(replies.go_on, "HTTP/1.1 100 Continue\r\n\r\n");
}

}  // namespace
}  // namespace kivo
