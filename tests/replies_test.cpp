/*
 * Joins the pieces of PreparedReplies around a Date, and a Location for redirects, and compares
 * each whole with the text that reply_texts.h builds separately from its list of fields. A field
 * missing, misplaced or given a wrong value in either shows as a difference.
 */
#include "replies.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "reply_texts.h"

namespace kivo {
namespace {

// Has to have the shape `without_dates` looks for, or it would not become the "D" of the expected
// texts.
constexpr std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";

// The prepared pieces put together as the session puts them, around a Date and a Location,
// read back as the tests expect every reply: each persistence, each refusal.
TEST(PreparedReplies, PutTogetherGiveEveryReplyWhole) {
  const std::string page = "<p>a page of some length</p>";
  const PreparedReplies replies(page);
  // Indexed by the persistence constants, so its order must follow their values.
  const std::string_view connection[] = {stays_open, closes, keeps_1_0};
  for (int persistence : {PreparedReplies::keep, PreparedReplies::close, PreparedReplies::keep_1_0}) {
    const std::string_view says = connection[persistence];
    EXPECT_EQ(without_dates(replies.page_head + std::string(date) +
                            replies.page_tail[persistence] + replies.page_body),
              page_reply(page, says));
    EXPECT_EQ(without_dates(replies.empty_head + std::string(date) +
                            replies.empty_tail[persistence]),
              options_reply(says));
    EXPECT_EQ(without_dates(replies.redirect_head + "/x" + replies.redirect_middle +
                            std::string(date) + replies.redirect_tail[persistence]),
              redirect("/x", says));
  }
  // Refusals have a single tail instead of one for each persistence, because each of them closes
  // the connection.
  const struct {
    const PreparedReplies::Refusal& refusal;
    std::string_view status;
  } refusals[] = {
      {replies.bad_request, "400 Bad Request"},
      {replies.too_large, "431 Request Header Fields Too Large"},
      {replies.not_implemented, "501 Not Implemented"},
      {replies.no_room, "503 Service Unavailable"},
      {replies.version_not_supported, "505 HTTP Version Not Supported"},
  };
  for (const auto& [prepared, status] : refusals)
    EXPECT_EQ(without_dates(prepared.head + std::string(date) + prepared.tail), refusal(status));
  // An interim reply has no Date, so it is compared as it stands.
  EXPECT_EQ(replies.go_on, go_on());
}

}  // namespace
}  // namespace kivo
