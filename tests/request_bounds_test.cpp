#include "request_bounds.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kivo {
namespace {

using Found = RequestBounds::Found;

// Where the parts of `bytes` end, given `split` bytes and then the rest, as the session gives
// them: the framing of the body is told once the head is whole (`chunked` or `length`).
struct Bounds {
  Found found;
  std::vector<std::size_t> ends;  // each place ready() moved to, in order
  std::string bytes;              // as rewritten
};

Bounds bounds_of(std::string bytes, bool chunked, std::uint64_t length, std::size_t split) {
  RequestBounds bounds;
  bounds.start(0);
  Bounds got{Found::more, {}, {}};
  bool head = true;
  for (const std::size_t end : {std::min(split, bytes.size()), bytes.size()}) {
    for (;;) {
      got.found = bounds.scan(bytes.data(), end);
      if (got.found != Found::more) break;
      if (got.ends.empty() || got.ends.back() != bounds.ready()) {
        if (bounds.ready() > 0) got.ends.push_back(bounds.ready());
      }
      if (head && bounds.ready() > 0) {  // the head is whole: the parser says what follows
        head = false;
        if (chunked) bounds.chunked_body();
        else bounds.body_length(length);
        continue;
      }
      break;
    }
    if (got.found != Found::more) break;
  }
  got.bytes = bytes;
  return got;
}

const std::string chunked_head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(RequestBounds, FindsEachPartsEndHoweverTheBytesAreSplit) {
  const std::size_t head = chunked_head.size();
  const struct {
    const char* name;
    std::string bytes;
    bool chunked;
    std::uint64_t length;
    Found found;
    std::vector<std::size_t> ends;
  } cases[] = {
      {"head alone", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, 0, Found::more, {27}},
      {"length body", "POST / HTTP/1.1\r\n\r\nabc", false, 3, Found::more, {19, 22}},
      {"chunks", chunked_head + "3;a=\"b\"\r\nabc\r\n0\r\nT: v\r\n\r\n", true, 0, Found::more,
       {head, head + 25}},
      // A chunk-size line is ready when whole, its data as it comes; the last chunk goes with
      // its trailers, whole.
      {"chunks unfinished", chunked_head + "3;a=b\r\nab", true, 0, Found::more, {head, head + 9}},
      {"trailers unfinished", chunked_head + "1\r\nx\r\n0\r\nT: v\r\n", true, 0, Found::more,
       {head, head + 4}},
      {"bare LF ending the head", "GET / HTTP/1.1\r\nHost: a\r\n\n", false, 0, Found::bad, {}},
      {"bare LF lines", "GET / HTTP/1.1\nHost: a\n\n", false, 0, Found::bad, {}},
      {"CR without LF", "GET / HTTP/1.1\r\nHost: a\r\n\r\r", false, 0, Found::bad, {}},
      {"white space line", "GET / HTTP/1.1\r\nHost: a\r\n \r\n", false, 0, Found::bad, {}},
      {"field line without a colon", "GET / HTTP/1.1\r\nHost: a\r\n;\r\n", false, 0, Found::bad,
       {}},
      {"field line without a name", "GET / HTTP/1.1\r\n: a\r\n", false, 0, Found::bad, {}},
      {"space before the colon", "GET / HTTP/1.1\r\nA : b\r\n", false, 0, Found::bad, {}},
      {"trailer without a colon", chunked_head + "0\r\nT\r\n\r\n", true, 0, Found::bad, {head}},
      {"folded field", "GET / HTTP/1.1\r\nA: b\r\n\tc\r\n\r\n", false, 0, Found::bad, {}},
      {"control byte, line unended", "GET / HTTP/1.1\r\nA: \x01", false, 0, Found::bad, {}},
      {"bare LF in a trailer", chunked_head + "0\r\nT: x\n\r\n", true, 0, Found::bad, {head}},
      {"control in a trailer", chunked_head + "0\r\nT: \x01\r\n\r\n", true, 0, Found::bad, {head}},
      // Left for the parser to refuse, whole: a quoted string can't hold the line's end.
      {"unended quote in an extension", chunked_head + "1;a=\"\r\nx\r\n0\r\n\r\n", true, 0,
       Found::more, {head, head + 15}},
      {"chunk-size line too long", chunked_head + "1;" + std::string(5000, 'a'), true, 0,
       Found::bad, {head}},
      {"no chunk size", chunked_head + ";a\r\n", true, 0, Found::bad, {head}},
      {"size too big", chunked_head + "10000000000000000\r\n", true, 0, Found::bad, {head}},
      {"data not ended by CR LF", chunked_head + "1\r\nxy", true, 0, Found::bad, {head}},
      {"major version 2", "GET / HTTP/2.0\r\n", false, 0, Found::bad_version, {}},
      {"major version 0", "GET / HTTP/0.9\r\n", false, 0, Found::bad_version, {}},
  };
  for (const auto& c : cases) {
    const Bounds whole = bounds_of(c.bytes, c.chunked, c.length, c.bytes.size());
    EXPECT_EQ(whole.found, c.found) << c.name;
    EXPECT_EQ(whole.ends, c.ends) << c.name;
    // Split anywhere, the same verdict and the same last end (body data is ready as it comes).
    for (std::size_t split = 0; split < c.bytes.size(); ++split) {
      const Bounds got = bounds_of(c.bytes, c.chunked, c.length, split);
      ASSERT_EQ(got.found, whole.found) << c.name << ", split after " << split;
      if (got.found != Found::more) continue;
      ASSERT_EQ(got.ends.empty() ? 0 : got.ends.back(), whole.ends.empty() ? 0 : whole.ends.back())
          << c.name << ", split after " << split;
    }
  }
}

TEST(RequestBounds, ReadsALaterMinorVersionAsOne) {
  EXPECT_EQ(bounds_of("GET / HTTP/1.7\r\n\r\n", false, 0, 99).bytes, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bounds_of("GET / HTTP/1.0\r\n\r\n", false, 0, 99).bytes, "GET / HTTP/1.0\r\n\r\n");
  // Not a version in its form: left for the parser to refuse.
  EXPECT_EQ(bounds_of("GET / HTTP/1.17\r\n\r\n", false, 0, 99).found, Found::more);
}

TEST(RequestBounds, ReadsTransferCodingLists) {
  const struct {
    const char* value;
    bool parsed;
    int chunked;
    bool chunked_last, parameters;
  } cases[] = {
      {"chunked", true, 1, true, false},
      {"Chunked", true, 1, true, false},
      {"gzip, chunked", true, 1, true, false},
      {", chunked ,", true, 1, true, false},
      {"x;a=b;c=\"d\", chunked", true, 1, true, false},
      {"chunked;q=1", true, 1, true, true},
      {"chunked, gzip", true, 1, false, false},
      {"chunked, chunked", true, 2, true, false},
      {"chunked x", false, 0, false, false},
      {"chunked;", false, 0, false, false},
      {"chunked@", false, 0, false, false},
      {"chunkedx", true, 0, false, false},
  };
  for (const auto& c : cases) {
    const auto list = read_coding_list(c.value);
    ASSERT_EQ(list.has_value(), c.parsed) << c.value;
    if (!list) continue;
    EXPECT_EQ(list->chunked, c.chunked) << c.value;
    EXPECT_EQ(list->chunked_last, c.chunked_last) << c.value;
    EXPECT_EQ(list->chunked_with_parameters, c.parameters) << c.value;
  }
}

}  // namespace
}  // namespace kivo
