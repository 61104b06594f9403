/*
 * Feeds header field values into a fresh BodyFraming for each table row and checks the Framing
 * that comes back. Transfer-Encoding and Content-Length values go in one field at a time through
 * separate calls, and framing() then judges them together. Its argument is false in the first
 * table and true in the HTTP/1.0 one, where closes_after is expected to be set for the rows with a
 * transfer coding.
 */
#include "body_framing.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(BodyFraming, DecidesWhereTheBodyEnds) {
  const struct {
    // Each element is one header field, and a field may itself hold a comma-separated list: {"3,
    // 3", "3"} is two fields carrying three lengths, which agree on 3.
    std::vector<std::string_view> codings, lengths;
    Framing::Kind kind;
    // Rows that leave this out expect zero, so chunked, undecoded and unknown framings must report
    // no length.
    std::uint64_t length = 0;
  } cases[] = {
      {{}, {}, Framing::by_length, 0},
      {{}, {"3"}, Framing::by_length, 3},
      {{}, {"03"}, Framing::by_length, 3},
      {{}, {"3, 3", "3"}, Framing::by_length, 3},
      {{}, {"3 ,3"}, Framing::by_length, 3},
      {{}, {"18446744073709551615"}, Framing::by_length, UINT64_MAX},
      {{}, {"18446744073709551616"}, Framing::unknown},
      {{}, {"99999999999999999999"}, Framing::unknown},
      {{}, {"3", "4"}, Framing::unknown},
      {{}, {"3, 4"}, Framing::unknown},
      {{}, {"3,"}, Framing::unknown},
      {{}, {",3"}, Framing::unknown},
      {{}, {""}, Framing::unknown},
      {{}, {"+3"}, Framing::unknown},
      {{}, {"-1"}, Framing::unknown},
      {{}, {"0x3"}, Framing::unknown},
      {{}, {"3a"}, Framing::unknown},
      {{}, {"3 3"}, Framing::unknown},
      {{"chunked"}, {}, Framing::chunked},
      {{"gzip, chunked"}, {}, Framing::undecoded},
      {{"gzip"}, {}, Framing::unknown},
      {{"chunked, gzip"}, {}, Framing::unknown},
      // Both framings at once: which one the client meant can't be known (RFC 9112 6.3).
      {{"chunked"}, {"3"}, Framing::unknown},
      {{"gzip, chunked"}, {"3"}, Framing::unknown},
      {{"gzip"}, {"3"}, Framing::unknown},
  };
  for (const auto& c : cases) {
    BodyFraming body;
    // Names the failing row by its fields, such as "[CL 3, 3][CL 3]".
    std::string shown;
    for (const std::string_view coding : c.codings) {
      body.add_transfer_encoding(coding);
      shown += "[TE " + std::string(coding) + "]";
    }
    for (const std::string_view length : c.lengths) {
      body.add_content_length(length);
      shown += "[CL " + std::string(length) + "]";
    }
    // Asked once all the fields are in. closes_after must stay false for every row here, the
    // unknown ones included.
    const Framing framing = body.framing(false);
    EXPECT_EQ(framing.kind, c.kind) << shown;
    EXPECT_EQ(framing.length, c.length) << shown;
    EXPECT_FALSE(framing.closes_after) << shown;
  }
}

// HTTP/1.0 has no chunked framing: a message with Transfer-Encoding is read as it is framed and
// the connection closes after it (RFC 9112 6.1); one framed by its length stays open.
TEST(BodyFraming, ClosesAfterTransferEncodingInHttp10) {
  const struct {
    std::string_view coding, length;
    Framing::Kind kind;
    bool closes_after;
  } cases[] = {
      {"chunked", "", Framing::chunked, true},
      {"gzip, chunked", "", Framing::undecoded, true},
      {"", "3", Framing::by_length, false},
  };
  for (const auto& c : cases) {
    BodyFraming body;
    // An empty column stands for an absent field, so nothing is added for it.
    if (!c.coding.empty()) body.add_transfer_encoding(c.coding);
    if (!c.length.empty()) body.add_content_length(c.length);
    const Framing framing = body.framing(true);
    EXPECT_EQ(framing.kind, c.kind) << c.coding << c.length;
    EXPECT_EQ(framing.closes_after, c.closes_after) << c.coding << c.length;
  }
}

}  // namespace
}  // namespace kivo
