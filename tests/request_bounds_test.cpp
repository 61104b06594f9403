#include "request_bounds.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kivo {
namespace {

using Found = RequestBounds::Found;

// Where the head's lines, the head and the request end in `bytes`, given `split` bytes and then
// the rest, as the session gives them: the framing of the body is told once the head is whole
// (`chunked` or `length`).
struct Bounds {
  Found found;
  std::vector<std::size_t> ends;  // where the head ended, then where the request did
  std::vector<std::pair<std::size_t, std::size_t>> lines;  // the head's, without CR LF
};

Bounds bounds_of(const std::string& bytes, bool chunked, std::uint64_t length, std::size_t split) {
  RequestBounds bounds(0);
  Bounds got{Found::more, {}, {}};
  for (const std::size_t end : {std::min(split, bytes.size()), bytes.size()}) {
    for (;;) {
      got.found = bounds.scan(bytes.data(), end);
      if (got.found == Found::line) {
        got.lines.emplace_back(bounds.line().begin, bounds.line().end);
        continue;
      }
      if (got.found == Found::head) {  // the head is whole: the parser says what follows
        got.ends.push_back(bounds.scanned());
        if (chunked) bounds.chunked_body();
        else bounds.body_length(length);
        continue;
      }
      if (got.found == Found::done) got.ends.push_back(bounds.scanned());
      break;
    }
    if (got.found != Found::more) break;
  }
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
      {"head alone", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, 0, Found::done, {27, 27}},
      {"length body", "POST / HTTP/1.1\r\n\r\nabc", false, 3, Found::done, {19, 22}},
      {"length body unfinished", "POST / HTTP/1.1\r\n\r\nab", false, 3, Found::more, {19}},
      {"chunks", chunked_head + "3;a=\"b\"\r\nabc\r\n0\r\nT: v\r\n\r\n", true, 0, Found::done,
       {head, head + 25}},
      {"chunks unfinished", chunked_head + "3;a=b\r\nab", true, 0, Found::more, {head}},
      {"trailers unfinished", chunked_head + "1\r\nx\r\n0\r\nT: v\r\n", true, 0, Found::more,
       {head}},
      {"bare LF ending the head", "GET / HTTP/1.1\r\nHost: a\r\n\n", false, 0, Found::bad, {}},
      {"bare LF lines", "GET / HTTP/1.1\nHost: a\n\n", false, 0, Found::bad, {}},
      {"CR without LF", "GET / HTTP/1.1\r\nHost: a\r\n\r\r", false, 0, Found::bad, {}},
      {"white space line", "GET / HTTP/1.1\r\nHost: a\r\n \r\n", false, 0, Found::bad, {}},
      {"trailer without a colon", chunked_head + "0\r\nT\r\n\r\n", true, 0, Found::bad, {head}},
      {"trailer without a name", chunked_head + "0\r\n: v\r\n\r\n", true, 0, Found::bad, {head}},
      {"trailer folded", chunked_head + "0\r\nT: v\r\n w\r\n\r\n", true, 0, Found::bad, {head}},
      {"folded field", "GET / HTTP/1.1\r\nA: b\r\n\tc\r\n\r\n", false, 0, Found::bad, {}},
      {"control byte, line unended", "GET / HTTP/1.1\r\nA: \x01", false, 0, Found::bad, {}},
      {"bare LF in a trailer", chunked_head + "0\r\nT: x\n\r\n", true, 0, Found::bad, {head}},
      {"control in a trailer", chunked_head + "0\r\nT: \x01\r\n\r\n", true, 0, Found::bad, {head}},
      {"no chunk size", chunked_head + ";a\r\n", true, 0, Found::bad, {head}},
      {"size too big", chunked_head + "10000000000000000\r\n", true, 0, Found::bad, {head}},
      {"data not ended by CR LF", chunked_head + "1\r\nxy", true, 0, Found::bad, {head}},
      {"bare LF after data", chunked_head + "1\r\nx\n0\r\n\r\n", true, 0, Found::bad, {head}},
      // What a line says is the head's reader's to judge: here it is only a line.
      {"field line without a colon", "GET / HTTP/1.1\r\nHost: a\r\n;\r\n\r\n", false, 0,
       Found::done, {30, 30}},
      {"major version 2", "GET / HTTP/2.0\r\n\r\n", false, 0, Found::done, {18, 18}},
  };
  for (const auto& c : cases) {
    const Bounds whole = bounds_of(c.bytes, c.chunked, c.length, c.bytes.size());
    EXPECT_EQ(whole.found, c.found) << c.name;
    EXPECT_EQ(whole.ends, c.ends) << c.name;
    // Split anywhere, the same verdict, the same lines and the same ends.
    for (std::size_t split = 0; split < c.bytes.size(); ++split) {
      const Bounds got = bounds_of(c.bytes, c.chunked, c.length, split);
      ASSERT_EQ(got.found, whole.found) << c.name << ", split after " << split;
      ASSERT_EQ(got.ends, whole.ends) << c.name << ", split after " << split;
      ASSERT_EQ(got.lines, whole.lines) << c.name << ", split after " << split;
    }
  }
}

TEST(RequestBounds, TellsEachLineOfTheHeadWithoutItsLineEnd) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX:\r\n\r\n";
  const std::vector<std::pair<std::size_t, std::size_t>> lines = {{0, 14}, {16, 23}, {25, 27}};
  for (std::size_t split = 0; split <= head.size(); ++split) {
    const Bounds got = bounds_of(head, false, 0, split);
    EXPECT_EQ(got.lines, lines) << "split after " << split;
    EXPECT_EQ(got.ends, (std::vector<std::size_t>{head.size(), head.size()}));
  }
}

// A chunk-size line: its size in hex, read once here, and its extensions in their grammar,
// whatever the reads' sizes.
TEST(RequestBounds, ReadsChunkSizeLines) {
  const std::string padded = "00000000000000001";  // more digits than 64 bits hold, worth 1
  const auto line_of = [](std::size_t size) {  // a size line of `size` bytes before its CR LF
    return "1;a=" + std::string(size - 4, 'b');
  };
  const struct {
    std::string line;
    bool read;
  } cases[] = {
      {"1", true},
      {"01", true},
      {padded, true},
      {"0000000000000000000000000000000001", true},
      {"10000000000000000", false},
      {"1;a", true},
      {"1;a=b", true},
      {"1;a=\"b\"", true},
      {"1;a=\"b\\\"c\"", true},
      {"1 ;a=b", true},
      {"1\t;\ta\t=\tb", true},
      {"1;a=b;c", true},
      {"1;a;b=c", true},
      {"1;a=\"\"", true},
      {"1;a=\"", false},
      {"1;;", false},
      {"1;", false},
      {"1;a=", false},
      {"1;a =", false},
      {"1;a ", false},
      {"1 ", false},
      {"1;a=b ", false},
      {"1;a=b c", false},
      {"1;a=\"b\"c", false},
      {"1x", false},
      {"x", false},
      {"", false},
      {"-1", false},
      {"+1", false},
      {" 1", false},
      {"1;a@b", false},
      {line_of(4095), true},
      {line_of(4096), true},
      {line_of(4097), false},
  };
  for (const auto& c : cases) {
    const std::string bytes = chunked_head + c.line + "\r\nx\r\n0\r\n\r\n";
    for (const std::size_t split : {bytes.size(), chunked_head.size() + c.line.size() / 2}) {
      const Bounds got = bounds_of(bytes, true, 0, split);
      EXPECT_EQ(got.found, c.read ? Found::done : Found::bad)
          << c.line.substr(0, 40) << " (" << c.line.size() << " bytes), split after " << split;
    }
  }
}

}  // namespace
}  // namespace kivo
