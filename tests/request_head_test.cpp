/*
 * Checks a reader that takes a request's head one line at a time and answers each line with a
 * verdict, with accessors for what the lines said. The tests are tables: each row gets a fresh
 * `RequestHead`, since what one line says is kept for the lines and questions after it. The
 * request line goes in first, then the field lines, each with its offset. Accessors are asked only
 * once the lines given have been read without a refusal.
 */
#include "request_head.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kivo {
namespace {

using Verdict = RequestHead::Verdict;
using Method = RequestHead::Method;

// The head's lines read in order, the request line first; the first verdict other than read.
Verdict read_all(RequestHead& head, const std::vector<std::string_view>& lines) {
  std::size_t at = 0;
  for (const std::string_view line : lines) {
    // A refusal ends the reading here, so the lines after it never reach `head`.
    if (const Verdict verdict = head.read_line(line, at); verdict != Verdict::read) return verdict;
    // The lines come without their CR LF, so 2 is added to keep the offsets as they would be in
    // the request's bytes: after "GET / HTTP/1.1", 14 bytes at 0, the next line begins at 16.
    at += line.size() + 2;
  }
  return Verdict::read;
}

TEST(RequestHead, ReadsTheRequestLine) {
  const struct {
    std::string_view line;
    Verdict verdict;
    // The defaults from here on let a refused row give only its line and verdict; they aren't
    // compared for such a row.
    Method method = Method::other;
    std::string_view target = "";
    bool http_1_0 = false;
  } cases[] = {
      {"GET / HTTP/1.1", Verdict::read, Method::other, "/"},
      {"HEAD /a?b HTTP/1.1", Verdict::read, Method::head, "/a?b"},
      {"OPTIONS * HTTP/1.0", Verdict::read, Method::options, "*", true},
      {"head / HTTP/1.1", Verdict::read, Method::other, "/"},  // methods are case-sensitive
      {"BREW /pot HTTP/1.1", Verdict::read, Method::other, "/pot"},
      {"GET /\x80\xff HTTP/1.1", Verdict::read, Method::other, "/\x80\xff"},
      {"GET http://h/x HTTP/1.1", Verdict::read, Method::other, "http://h/x"},
      // A later minor version is read as 1.1 (RFC 9110 2.5).
      {"GET / HTTP/1.2", Verdict::read, Method::other, "/"},
      {"GET / HTTP/1.9", Verdict::read, Method::other, "/"},
      {"GET / HTTP/2.0", Verdict::version_not_supported},
      {"GET / HTTP/0.9", Verdict::version_not_supported},
      // Another major version is refused as such, whatever comes before it.
      {"G@T /a b HTTP/3.1", Verdict::version_not_supported},
      {"GET / HTTP/1.10", Verdict::malformed},
      {"GET / HTTP/1.", Verdict::malformed},
      {"GET / http/1.1", Verdict::malformed},
      {"GET / HTTP/1.1 ", Verdict::malformed},
      {"GET /", Verdict::malformed},
      {"GET / ", Verdict::malformed},
      {"GET", Verdict::malformed},
      {" / HTTP/1.1", Verdict::malformed},
      {"GET  / HTTP/1.1", Verdict::malformed},
      {"GET /a b HTTP/1.1", Verdict::malformed},
      {"GET\t/ HTTP/1.1", Verdict::malformed},
      {"GET /\t HTTP/1.1", Verdict::malformed},
      {"G@T / HTTP/1.1", Verdict::malformed},
      {"GET / HTTP/1.1x", Verdict::malformed},
  };
  for (const auto& c : cases) {
    RequestHead head;
    const std::string line = std::string(c.line);
    // The offset 7 isn't 0, so that a target position told from the line's start, not from the
    // offset, would fail.
    EXPECT_EQ(head.read_line(c.line, 7), c.verdict) << c.line;
    if (c.verdict != Verdict::read) continue;
    EXPECT_EQ(head.method(), c.method) << c.line;
    // For "HEAD /a?b HTTP/1.1" the target begins at 5 in the line, so `target_at()` is 12; taking
    // 7 off gives 5 again, and 4 bytes from there are "/a?b".
    EXPECT_EQ(line.substr(head.target_at() - 7, head.target_size()), c.target) << c.line;
    EXPECT_EQ(head.http_1_0(), c.http_1_0) << c.line;
  }
}

TEST(RequestHead, JudgesEachFieldLine) {
  const struct {
    std::string_view line;
    Verdict verdict;
  } cases[] = {
      {"Host: a", Verdict::read},
      {"Host:", Verdict::read},
      {"X-Any_Name!#$%&'*+.^`|~: v", Verdict::read},
      {"X:\x80\xff", Verdict::read},
      {"Connection: close, , keep-alive,", Verdict::read},
      {"Connection:", Verdict::read},
      {"Connection: a b", Verdict::malformed},
      {"Connection: \"close\"", Verdict::malformed},
      {"Connection: a;b", Verdict::malformed},
      {": a", Verdict::malformed},
      {"Host : a", Verdict::malformed},
      {"Host", Verdict::malformed},
      {"Ho@st: a", Verdict::malformed},
      {"Host\t: a", Verdict::malformed},
  };
  for (const auto& c : cases) {
    RequestHead head;
    // The request line before it is a good one, so a verdict other than read comes from the field
    // line.
    EXPECT_EQ(read_all(head, {"GET / HTTP/1.1", c.line}), c.verdict) << c.line;
  }
}

TEST(RequestHead, TellsWhatTheFieldsSay) {
  const struct {
    std::string_view version;
    std::vector<std::string_view> fields;
    // A Host that is missing, doubled or ill-formed leaves the verdict at read and shows only in
    // `host_fits`: 1.0 may go without one, 1.1 may not, and two don't fit even when equal.
    // `keep_alive` starts from the version, true for 1.1 and false for 1.0, before Connection
    // changes it. `expects_continue` holds only when 100-continue, in any case, is the sole
    // expectation.
    bool host_fits, keep_alive, expects_continue;
  } cases[] = {
      {"1.1", {"Host: a"}, true, true, false},
      {"1.1", {}, false, true, false},
      {"1.0", {}, true, false, false},
      {"1.0", {"Host: a", "hOsT: a"}, false, false, false},
      {"1.1", {"Host: [::1]:8080"}, true, true, false},
      {"1.1", {"Host:  a  "}, true, true, false},
      {"1.1", {"Host: a b"}, false, true, false},
      {"1.1", {"Host: a/b"}, false, true, false},
      {"1.1", {"Host: a", "Connection: keep-alive, CLOSE"}, true, false, false},
      {"1.2", {"Host: a", "Connection: close"}, true, false, false},
      {"1.0", {"Connection: Keep-Alive"}, true, true, false},
      // close wins in every version, also beside keep-alive, in one field or two.
      {"1.0", {"Connection: close, keep-alive"}, true, false, false},
      {"1.0", {"Connection: keep-alive, close"}, true, false, false},
      {"1.0", {"Connection: keep-alive", "Connection: Close"}, true, false, false},
      {"1.1", {"Host: a", "Connection: keep-alive", "Connection: close"}, true, false, false},
      {"1.0", {"Connection: keep-alives"}, true, false, false},
      {"1.1", {"Host: a", "Expect: 100-Continue "}, true, true, true},
      {"1.1", {"Host: a", "Expect: 100-continue, x"}, true, true, false},
      {"1.1", {"Host: a", "Expect: 100-continue", "Expect: x"}, true, true, false},
  };
  for (const auto& c : cases) {
    RequestHead head;
    // A named string, because `lines` holds only views: it must outlive the `read_all` call below.
    const std::string request_line = "GET / HTTP/" + std::string(c.version);
    std::vector<std::string_view> lines = {request_line};
    lines.insert(lines.end(), c.fields.begin(), c.fields.end());
    std::string shown = request_line;
    for (const std::string_view field : c.fields) shown += " | " + std::string(field);
    // ASSERT, not EXPECT: after a refusal the answers below would come from a head read only in
    // part.
    ASSERT_EQ(read_all(head, lines), Verdict::read) << shown;
    EXPECT_EQ(head.host_fits(), c.host_fits) << shown;
    EXPECT_EQ(head.keep_alive(), c.keep_alive) << shown;
    EXPECT_EQ(head.expects_continue(), c.expects_continue) << shown;
  }
}

}  // namespace
}  // namespace kivo
