// The differential check: generated requests, good and broken, sent on loopback to kivo and to
// an independent parser (Node's built-in HTTP server), whole and split into two reads. Every
// complete request must be answered at once, with a status or a close, however it is split;
// where the two parsers differ on accepting or refusing, the case's class stands in the table
// of known differences below with the reason, or the check fails.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blackbox/kivo.h"
#include "http_session.h"
#include "replies.h"

namespace kivo {
namespace {

using namespace blackbox;

// ---- The cases ----

struct Case {
  std::string kind;   // the class it was made for, as the failure messages name it
  std::string bytes;
  // When set, silence on a held-open connection is a failure whatever the other parser does, and
  // the test tries every split over the network. When unset, silence is accepted as long as the
  // other parser is silent too, since an edit may have left the request unfinished.
  bool complete;      // a whole request by construction: it must be answered while held open
};

// Four well-formed requests from which the edited and cut ones are made: one without a body, one
// with a counted body, one with a chunked body that carries an extension and a trailer, and an
// HTTP/1.0 one without Host. Adding a byte here adds over twenty cases.
const std::string get_request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string length_post = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc";
const std::string chunked_post =
    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
    "3;e=\"q\"\r\nabc\r\n0\r\nT: v\r\n\r\n";
const std::string old_request = "GET /x HTTP/1.0\r\n\r\n";

// The bytes that are put in, put in place of, or taken out of every position.
constexpr std::string_view special_bytes("\r\n \t\0\x7f\x80\xff;\":", 11);

// Makes every one-byte edit of the base. For the 27-byte get_request that is 28 * 11 = 308
// insertions, 27 * 11 less the 10 that would change nothing = 287 replacements, and 27 deletions,
// 622 in all before duplicates are dropped.
std::vector<Case> edited_cases(const std::string& base, std::string_view name) {
  std::vector<Case> cases;
  // The loop runs one past the last byte so that a byte is also appended after the whole request.
  // There is nothing to replace or delete at that position, hence the two checks against
  // base.size() below.
  for (std::size_t at = 0; at <= base.size(); ++at) {
    for (char c : special_bytes) {
      std::string inserted = base;
      inserted.insert(at, 1, c);
      cases.push_back({std::string(name) + " with a byte put in", inserted, false});
      // Replacing a byte by itself would give back the base, which all_cases already holds as a
      // complete case.
      if (at == base.size() || base[at] == c) continue;
      std::string replaced = base;
      replaced[at] = c;
      cases.push_back({std::string(name) + " with a byte replaced", replaced, false});
    }
    if (at == base.size()) continue;
    std::string deleted = base;
    deleted.erase(at, 1);
    cases.push_back({std::string(name) + " with a byte taken out", deleted, false});
  }
  return cases;
}

// Every token (the runs between spaces, colons and line ends) cut short at every length.
std::vector<Case> truncated_tokens(const std::string& base, std::string_view name) {
  // The part cut away is the token's tail, and the separator after it stays. "GET / ..." gives " /
  // ...", "G / ..." and "GE / ...", so a token can also vanish altogether. Two separators in a row
  // enclose an empty token, for which the inner loop makes no case.
  std::vector<Case> cases;
  std::size_t begin = 0;
  for (std::size_t at = 0; at <= base.size(); ++at) {
    // The end of the base counts as a boundary too; without that a last token with no separator
    // after it, such as the body "abc", would not be cut.
    const bool boundary = at == base.size() || std::string_view(" :\r\n;").find(base[at]) !=
                                                   std::string_view::npos;
    if (!boundary) continue;
    for (std::size_t cut = begin; cut < at; ++cut)
      cases.push_back({std::string(name) + " with a token cut short",
                       base.substr(0, cut) + base.substr(at), false});
    // The next token starts after the separator, so separators themselves are not removed here;
    // edited_cases does that.
    begin = at + 1;
  }
  return cases;
}

// The body is appended as it is, chunk framing included, so the callers can break the chunk lines
// and trailers as well as the coding.
std::string with_te(std::string_view version, std::string_view coding, std::string_view body) {
  return "POST / HTTP/" + std::string(version) + "\r\nHost: a\r\nTransfer-Encoding: " +
         std::string(coding) + "\r\n\r\n" + std::string(body);
}

// Variants of the fields and lines that decide where a body ends. Nearly all are marked as not
// complete, because whether the bytes form a whole request depends on how the odd value is read: a
// longer length, for instance, leaves a server rightly waiting for more.
std::vector<Case> framing_cases() {
  std::vector<Case> cases;
  // One chunk of three bytes, the last chunk, and an empty trailer section.
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  // The plain "3" is the control among the odd forms. The last value is 2^64, one more than an
  // unsigned 64-bit integer holds, so a parser that lets the sum wrap would read it as 0.
  for (std::string_view length :
       {"3", " 3", "3 ", "+3", "-1", "03", "3,3", "3, 3", "3, 4", "0x3", "", "3a",
        "99999999999999999999", "18446744073709551616"})
    cases.push_back({"Content-Length forms",
                     "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::string(length) +
                         "\r\n\r\nabc",
                     false});
  cases.push_back({"Content-Length forms",
                   "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n"
                   "abc",
                   false});
  cases.push_back({"Content-Length forms",
                   "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n"
                   "abc",
                   false});
  for (std::string_view coding :
       {"chunked", "Chunked", "CHUNKED", " chunked", "chunked ", "gzip, chunked", "chunked, gzip",
        "chunked x", "chunked;", "chunked@", "chunkedx", "identity", "chunked, chunked",
        ",chunked", "chunked,", "gzip", "chunked;q=1"})
    cases.push_back({"Transfer-Encoding forms", with_te("1.1", coding, chunks), false});
  cases.push_back({"Transfer-Encoding with Content-Length",
                   "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: "
                   "3\r\n\r\n" + chunks,
                   false});
  cases.push_back({"Transfer-Encoding in HTTP/1.0", with_te("1.0", "chunked", chunks), true});
  // The data after each size line is three bytes, so the forms that begin with 3 frame it
  // correctly and differ only in what follows the digits. The value of eighteen f digits needs 72
  // bits and tests overflow.
  for (std::string_view size_line :
       {"3", "03", "3 ", "3;a", "3;a=b", "3;a=\"b\"", "3;a=\"b\\\"c\"", "3 ;a=b", "3;a=\"", "3;;",
        "3;a=b;c", "x", "", "-3", "ffffffffffffffffff", "3;a=\"\x01\"", "3;a=b c"})
    cases.push_back({"chunk-size lines and extensions",
                     with_te("1.1", "chunked", std::string(size_line) + "\r\nabc\r\n0\r\n\r\n"),
                     false});
  // The list type is spelled out because its elements are a mix of literals and a string_view,
  // from which no type could be deduced. The NUL case needs its explicit length of 7, since a
  // string_view made from the bare literal would end at the NUL.
  for (std::string_view trailer : std::initializer_list<std::string_view>{
           "T: v\r\n", "T:v\r\n", "T v\r\n", " T: v\r\n", "T: v\n", "T: \x01\r\n",
        std::string_view("T\0: v\r\n", 7), "T: v\r\nU: w\r\n", "T: v\r\n  w\r\n"})
    cases.push_back({"trailers", with_te("1.1", "chunked", "0\r\n" + std::string(trailer) + "\r\n"),
                     false});
  return cases;
}

// The heads found unanswered or misread: each a whole request, sent alone.
std::vector<Case> found_cases() {
  const std::string chunked_head =
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::vector<Case> cases = {
      {"version missing or short", "GET / \r\n\r\n", true},
      {"version missing or short", "GET / H\r\n\r\n", true},
      {"version missing or short", "GET / HT\r\n\r\n", true},
      {"version missing or short", "GET / HTTP/1.\r\nHost: a\r\n\r\n", true},
      {"version missing or short", "GET /\r\n\r\n", true},
      {"bare LF last line", "GET / HTTP/1.1\r\nHost: a\r\n\n", true},
      {"white space line last", "GET / HTTP/1.1\r\nHost: a\r\n \r\n", true},
      {"white space line last", "GET / HTTP/1.1\r\nHost: a\r\n\t\r\n\r\n", true},
      {"bare LF or control in a trailer", chunked_head + "0\r\nT: x\n\r\n", true},
      {"bare LF or control in a trailer", chunked_head + "0\r\nT: \x01\r\n\r\n", true},
      {"LF-terminated head", "GET / HTTP/1.1\nHost: a\n\n", true},
      {"unterminated quoted extension", chunked_head + "1;a=\"\r\nx\r\n0\r\n\r\n", true},
      {"Transfer-Encoding in HTTP/1.0", with_te("1.0", "chunked", "0\r\n\r\n"), true},
      {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"empty lines first", "\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"later minor version", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", true},
      {"later minor version", "GET / HTTP/1.9\r\nHost: a\r\n\r\n", true},
      {"other major version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", true},
      {"other major version", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", true},
      {"other major version", "GET / HTTP/3.1\r\nHost: a\r\n\r\n", true},
      {"asterisk form other than OPTIONS", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", true},
  };
  for (std::string_view coding : {"chunked x", "chunked;", "chunked@"})
    cases.push_back({"Transfer-Encoding merely beginning with chunked",
                     with_te("1.1", coding, "0\r\n\r\n"), true});
  return cases;
}

// The order matters because duplicates are dropped later in favour of the first. Taking the CR out
// of get_request's last line gives the same bytes as the "bare LF last line" case; since
// found_cases comes first, the case keeps that name and its complete flag, and with them the
// stricter checks.
std::vector<Case> all_cases() {
  std::vector<Case> cases = found_cases();
  for (const auto& [base, name] : {std::pair{get_request, "GET"}, std::pair{length_post, "POST"},
                                   std::pair{chunked_post, "chunked POST"},
                                   std::pair{old_request, "HTTP/1.0 GET"}}) {
    // The unedited base goes in before its edits and before framing_cases, which makes length_post
    // again with the flag unset. The complete one is kept.
    cases.push_back({std::string(name), base, true});
    for (auto& c : edited_cases(base, name)) cases.push_back(std::move(c));
    for (auto& c : truncated_tokens(base, name)) cases.push_back(std::move(c));
  }
  for (auto& c : framing_cases()) cases.push_back(std::move(c));
  // One case per distinct byte string: the first class that made it names it.
  std::set<std::string> seen;
  // The set keeps its own copy of the bytes, so moving the case out afterwards leaves the set
  // intact.
  std::vector<Case> distinct;
  for (auto& c : cases)
    if (seen.insert(c.bytes).second) distinct.push_back(std::move(c));
  return distinct;
}

// ---- What a server did ----

// The first final status (1xx are passed over), a close or reset before one, or nothing
// within the wait.
struct Outcome {
  // The default is waited with code 0, and closed also carries 0, so comparing two outcomes
  // compares the kind and, for a status, the number.
  enum Kind { status, closed, waited } kind = waited;
  int code = 0;
  bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& o) {
  switch (o.kind) {
    case Outcome::status: return std::to_string(o.code);
    case Outcome::closed: return "close";
    case Outcome::waited: return "no answer";
  }
  return "?";
}

enum class Verdict { accepted, refused, waiting };

// Redirects count as accepted along with successes, and a close without a status counts as a
// refusal just like a 4xx or 5xx. This lets two servers agree on a request while using different
// codes for it.
Verdict verdict(const Outcome& o) {
  if (o.kind == Outcome::waited) return Verdict::waiting;
  return o.kind == Outcome::status && o.code < 400 ? Verdict::accepted : Verdict::refused;
}

// The first final status line in what came back; 0 while it is not whole yet.
int final_status(std::string_view got) {
  // Each turn reads one status line. A 1xx head is skipped whole and the next one read: "HTTP/1.1
  // 100 Continue", an empty line, then "HTTP/1.1 200 OK" gives 200. A result of 0 tells the
  // callers to gather more bytes and ask again with everything received so far.
  for (;;) {
    const std::size_t line_end = got.find("\r\n");
    if (line_end == std::string_view::npos) return 0;
    // "HTTP/1.1 200" is 12 characters long, with the three digits at offsets 9 to 11, so a shorter
    // line can't hold a code.
    if (!got.starts_with("HTTP/1.") || line_end < 12) return 999;  // not a status line
    const int code = std::atoi(std::string(got.substr(9, 3)).c_str());
    if (code >= 200 || code < 100) return code;
    // An interim reply can only be passed over once its closing empty line is in; until then the
    // answer is still open.
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return 0;
    got.remove_prefix(head_end + 4);
  }
}

// ---- Sending on loopback ----

struct Trial {
  // Points into the case's own string. The vector of cases must outlive the trials and must not
  // grow while they exist.
  const std::string* bytes;
  // Zero also means the whole at once, since run_trials splits only strictly inside the bytes.
  std::size_t split;   // the first read's size; the whole at once when it is the size or more
  bool half_close;     // shut the sending side after the last byte
};

// How long a server may stay silent, counted from the last byte sent, before the outcome is
// waited. Each silent trial holds its slot for this long, so silent cases make up much of the
// running time.
constexpr auto answer_wait = std::chrono::milliseconds(1000);
// The pause lets the server read the first part by itself. If both parts arrived before it read,
// they could be joined into one read and the split would test nothing.
constexpr auto between_reads = std::chrono::milliseconds(3);
constexpr std::size_t in_flight = 200;

// A connected socket, or -1. Connecting on loopback completes at once while the backlog has room.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With Nagle's algorithm on, the second small part could be held back until the first is
  // acknowledged, which would blur the timing of the split.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs the trials against 127.0.0.1:port, `in_flight` at a time, each on its own connection.
std::vector<Outcome> run_trials(int port, const std::vector<Trial>& trials) {
  struct Live {
    // Index into trials and outcomes. It has to be kept here because finish moves entries about
    // within live.
    std::size_t trial;
    int fd;
    std::size_t sent;
    Clock::time_point next_send;  // when the second read's bytes go
    Clock::time_point deadline;   // set once everything is sent
    bool all_sent;
    std::string got;
  };
  std::vector<Outcome> outcomes(trials.size());
  std::vector<Live> live;
  std::size_t next = 0;
  // Records the result, closes the socket and fills the gap with the last entry, so removal takes
  // constant time. A reference to live[i] then means another connection or none, and the caller
  // must leave that entry at once.
  const auto finish = [&](std::size_t i, Outcome outcome) {
    outcomes[live[i].trial] = outcome;
    // A reset, not an orderly close: thousands of connections leave no ports waiting.
    const linger reset{1, 0};
    ::setsockopt(live[i].fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(live[i].fd);
    live[i] = std::move(live.back());
    live.pop_back();
  };
  const auto send_part = [](Live& l, const Trial& t, std::size_t upto) {
    // A send may take fewer bytes than offered, so it repeats until the part is out. MSG_NOSIGNAL
    // turns a write to a closed connection into an error; without it SIGPIPE would end the whole
    // test.
    while (l.sent < upto) {
      const ssize_t n = ::send(l.fd, t.bytes->data() + l.sent, upto - l.sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // refused and closed already: what came back tells
      l.sent += static_cast<std::size_t>(n);
    }
  };
  const auto send_rest = [&](Live& l) {
    const Trial& t = trials[l.trial];
    send_part(l, t, t.bytes->size());
    if (t.half_close) ::shutdown(l.fd, SHUT_WR);
    // Set even if the server had closed and not all bytes went out. The deadline then still runs,
    // and the reply or close is picked up by the reading side.
    l.all_sent = true;
    l.deadline = Clock::now() + answer_wait;
  };
  while (next < trials.size() || !live.empty()) {
    // Slots are refilled in every round, so a slow trial holds up its own slot and not the others.
    while (next < trials.size() && live.size() < in_flight) {
      const Trial& t = trials[next];
      const int fd = connect_loopback(port);
      if (fd < 0) {
        outcomes[next++] = Outcome{Outcome::status, -1};  // no connection at all: fails below
        continue;
      }
      Live l{next++, fd, 0, {}, {}, false, {}};
      // Only a split strictly inside the bytes leaves a second part; otherwise everything goes now
      // and the answer deadline starts.
      const bool split = t.split > 0 && t.split < t.bytes->size();
      send_part(l, t, split ? t.split : t.bytes->size());
      if (split) l.next_send = Clock::now() + between_reads;
      else send_rest(l);
      live.push_back(std::move(l));
    }
    // Built anew in each round in the order of live, so that fds[i] belongs to live[i]. The poll
    // waits 1 ms at most, to keep the 3 ms pause and the deadlines from being overrun when nothing
    // arrives.
    std::vector<pollfd> fds;
    for (const Live& l : live) fds.push_back({l.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 1);
    const auto now = Clock::now();
    // Going from the back keeps fds and live in step. finish(i) moves the last entry into place i,
    // and that entry has already been handled in this round; a forward loop would pair the moved
    // entry with another socket's events.
    for (std::size_t i = live.size(); i-- > 0;) {
      Live& l = live[i];
      // Hang-up and error events count as well as readable data, and recv then tells which it was.
      if (fds[i].revents != 0) {
        char chunk[4096];
        // The socket itself is blocking, so MSG_DONTWAIT keeps one connection from stalling the
        // others. Data beyond 4096 bytes is reported again by the next poll.
        const ssize_t n = ::recv(l.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
          l.got.append(chunk, static_cast<std::size_t>(n));
          // An answer ends the trial even if the second part has not been sent. A request refused
          // on its first part alone is thus compared by that status with the same bytes sent
          // whole.
          if (const int code = final_status(l.got)) {
            finish(i, {Outcome::status, code});
            continue;
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          finish(i, {Outcome::closed, 0});
          continue;
        }
      }
      // An interrupted or empty read falls through to here, as does a partial reply, so the clock
      // is checked for every connection that has not ended.
      if (!l.all_sent && now >= l.next_send) send_rest(l);
      else if (l.all_sent && now >= l.deadline) finish(i, {Outcome::waited, 0});
    }
  }
  return outcomes;
}

// ---- Feeding kivo's session from memory, for every split ----

Outcome in_memory(std::string_view bytes, std::size_t split) {
  static const PreparedReplies replies("page");
  HttpSession session(replies);
  std::string written;
  std::size_t at = 0;
  // The bound turns a session that neither answers, closes nor asks for input into a result
  // instead of an endless loop.
  for (int steps = 0; steps < 10'000; ++steps) {
    const HttpSession::Batch batch = session.next();
    for (const auto& buffer : batch.buffers)
      written.append(static_cast<const char*>(buffer.data()), buffer.size());
    // The status is looked at before the close, because a refusal may come with both, and
    // run_trials likewise reports the status when it arrives ahead of the close.
    if (const int code = final_status(written)) return {Outcome::status, code};
    if (batch.close) return {Outcome::closed, 0};
    if (!batch.wants_read) continue;
    // The session wants more and there is none: the same as a connection held open without an
    // answer. No end of input is signalled here, so this mirrors the held-open trials and not the
    // half-closed ones.
    if (at == bytes.size()) return {Outcome::waited, 0};
    const std::size_t upto = at < split ? std::min(split, bytes.size()) : bytes.size();
    const auto space = session.read_space();
    // The session's free space may be smaller than the piece. The remainder goes in on a later
    // turn, and the split point still holds because upto is worked out afresh from at.
    const std::size_t count = std::min(space.size(), upto - at);
    std::memcpy(space.data(), bytes.data() + at, count);
    session.received(count);
    at += count;
  }
  return {Outcome::status, -2};  // a loop without progress
}

// ---- Where kivo and the other parser may differ ----

// A rough reading of a case, enough to say which known difference it shows.
struct Sketch {
  // These views point into the bytes given to sketch, so the bytes must stay alive as long as the
  // result is used. Only the field names are copies.
  std::string_view request_line, method, target, version;
  int spaces_in_request_line = 0;
  std::vector<std::pair<std::string, std::string_view>> fields;  // names in lower case, raw values
  std::string_view body;
};

// Made to survive broken input: a missing separator gives empty or overlapping parts and no error.
// Without an empty line that ends the head, all the bytes count as head and the body is empty.
Sketch sketch(std::string_view bytes) {
  Sketch s;
  while (bytes.starts_with("\r\n") || bytes.starts_with("\n"))
    bytes.remove_prefix(bytes[0] == '\r' ? 2 : 1);
  const std::size_t head_end = bytes.find("\r\n\r\n");
  std::string_view head = bytes.substr(0, head_end);
  s.body = head_end == std::string_view::npos ? std::string_view{} : bytes.substr(head_end + 4);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  s.request_line = line;
  s.spaces_in_request_line = static_cast<int>(std::count(line.begin(), line.end(), ' '));
  // The target is all that lies between the first and the last space, so "GET  / HTTP/1.1" has the
  // target " /", and the table can find the extra space there. With a single space, as in "GET /",
  // the length wraps to the largest value and both target and version become "/".
  const std::size_t first = line.find(' '), last = line.rfind(' ');
  s.method = line.substr(0, first);
  if (first != std::string_view::npos) s.target = line.substr(first + 1, last - first - 1);
  if (last != std::string_view::npos) s.version = line.substr(last + 1);
  head = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view field = head.substr(0, end);
    // A line without a colon becomes a name with an empty value. Values keep the white space
    // around them, on which the row about framing values depends.
    const std::size_t colon = field.find(':');
    std::string name(field.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s.fields.emplace_back(name, colon == std::string_view::npos ? std::string_view{}
                                                                : field.substr(colon + 1));
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
  }
  return s;
}

bool has(std::string_view bytes, std::string_view part) {
  return bytes.find(part) != std::string_view::npos;
}

// Whether kivo answers a request before the last byte and reads what follows as the next one.
bool bytes_after_a_request(std::string_view bytes) {
  static const PreparedReplies replies("page");
  HttpSession session(replies);
  const auto space = session.read_space();
  // Bytes that do not fit in one read can't be judged this way and are said not to match.
  if (space.size() < bytes.size()) return false;
  std::memcpy(space.data(), bytes.data(), bytes.size());
  session.received(bytes.size());
  std::string written;
  const HttpSession::Batch batch = session.next();
  for (const auto& buffer : batch.buffers)
    written.append(static_cast<const char*>(buffer.data()), buffer.size());
  const int first = final_status(written);
  // The first answer must be an acceptance. Beyond that, either the session is left in the middle
  // of something, or a second status line already follows the first, which the search from offset
  // 1 finds.
  return first > 0 && first < 400 &&
         (!session.idle() || written.find("HTTP/1.1", 1) != std::string::npos);
}

// The methods Node's parser knows (http.METHODS); it refuses any other token.
bool node_knows_method(std::string_view method) {
  for (std::string_view known :
       {"ACL", "BIND", "CHECKOUT", "CONNECT", "COPY", "DELETE", "GET", "HEAD", "LINK", "LOCK",
        "M-SEARCH", "MERGE", "MKACTIVITY", "MKCALENDAR", "MKCOL", "MOVE", "NOTIFY", "OPTIONS",
        "PATCH", "POST", "PROPFIND", "PROPPATCH", "PURGE", "PUT", "QUERY", "REBIND", "REPORT",
        "SEARCH", "SOURCE", "SUBSCRIBE", "TRACE", "UNBIND", "UNLINK", "UNLOCK", "UNSUBSCRIBE"})
    if (method == known) return true;
  return false;
}

// The name must be given in lower case, as sketch stores them. "Content-Length: 3 " is held as " 3
// " and matches by its last byte.
bool field_value_ends_in_space(const Sketch& s, std::string_view name) {
  for (const auto& [field, value] : s.fields)
    if (field == name && !value.empty() && (value.back() == ' ' || value.back() == '\t'))
      return true;
  return false;
}

int count_fields(const Sketch& s, std::string_view name) {
  return static_cast<int>(std::count_if(s.fields.begin(), s.fields.end(),
                                        [&](const auto& f) { return f.first == name; }));
}

// A chunked body read roughly: each chunk-size line (the line that follows a chunk's data), and
// the trailer section after the last chunk, without its closing empty line.
struct ChunkedBody {
  std::vector<std::string_view> size_lines;
  std::string_view trailers;
};

// For the body of chunked_post the first line is 7 bytes long with size 3, so 7 + 2 + 3 + 2 = 14
// bytes are passed over. The line "0" comes next and ends the chunks, leaving "T: v" as the
// trailers.
ChunkedBody chunked_body(std::string_view body) {
  ChunkedBody read;
  while (!body.empty()) {
    const std::size_t end = body.find("\r\n");
    if (end == std::string_view::npos) break;
    const std::string_view line = body.substr(0, end);
    read.size_lines.push_back(line);
    // strtoull stops at the first character that is no hex digit, so extensions don't disturb the
    // size. A line without digits gives 0 and is taken for the last chunk, but it is already in
    // size_lines, where the table's grammar check sees it.
    const std::size_t size = std::strtoull(std::string(line).c_str(), nullptr, 16);
    if (size == 0) {
      const std::string_view rest = body.substr(end + 2);
      read.trailers = rest.substr(0, rest.find("\r\n\r\n"));
      break;
    }
    // Stops at a chunk whose data is cut short; remove_prefix must not be asked for more than the
    // view holds.
    if (end + 2 + size + 2 > body.size()) break;
    body.remove_prefix(end + 2 + size + 2);
  }
  return read;
}

std::vector<std::string_view> chunk_lines(std::string_view body) {
  return chunked_body(body).size_lines;
}

bool is_tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The grammar of a chunk-size line: hex digits, then *( BWS ";" BWS name [ BWS "=" BWS value ] )
// where a name is a token and a value a token or a quoted string.
bool chunk_line_parses(std::string_view line) {
  std::size_t i = 0;
  const auto skip_white = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  // Leaves i where it was when it finds nothing, which lets the value be tried as a token first
  // and then as a quoted string from the same place.
  const auto token = [&] {
    const std::size_t begin = i;
    while (i < line.size() && is_tchar(line[i])) ++i;
    return i > begin;
  };
  const auto quoted = [&] {
    if (i == line.size() || line[i] != '"') return false;
    for (++i; i < line.size(); ++i) {
      const auto u = static_cast<unsigned char>(line[i]);
      if (line[i] == '"') return ++i, true;
      // The byte after a backslash is taken together with it, so an escaped quote does not end the
      // string. A backslash as the last byte leaves the string open and fails.
      if (line[i] == '\\') {
        if (++i == line.size()) return false;
        const auto escaped = static_cast<unsigned char>(line[i]);
        if (escaped != '\t' && (escaped < 0x20 || escaped == 0x7f)) return false;
      } else if (u != '\t' && (u < 0x20 || u == 0x7f)) {
        return false;
      }
    }
    return false;
  };
  while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]))) ++i;
  if (i == 0) return false;
  for (;;) {
    skip_white();
    // White space is allowed only before something that follows it, so "3 ;a=b" passes and "3 "
    // does not.
    if (i == line.size()) return line.back() != ' ' && line.back() != '\t';
    if (line[i] != ';') return false;
    ++i;
    skip_white();
    if (!token()) return false;
    const std::size_t after_name = i;
    skip_white();
    if (i < line.size() && line[i] == '=') {
      ++i;
      skip_white();
      if (!token() && !quoted()) return false;
    } else {
      // No value follows, so the position goes back to the end of the name and the top of the loop
      // deals with the white space.
      i = after_name;
    }
  }
}

// A trailer field line: a token, a colon at once, then visible bytes, spaces and tabs.
bool trailer_line_parses(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_tchar(line[i])) ++i;
  if (i == 0 || i == line.size() || line[i] != ':') return false;
  return std::none_of(line.begin() + i, line.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u != '\t' && (u < 0x20 || u == 0x7f);
  });
}

// After a ";" comes a name, after a "=" a value (white space between aside).
bool extension_lacks_name_or_value(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != ';' && line[i] != '=') continue;
    std::size_t next = i + 1;
    while (next < line.size() && (line[next] == ' ' || line[next] == '\t')) ++next;
    if (next == line.size() || line[next] == ';' || line[next] == '=') return true;
  }
  return false;
}

struct KnownDifference {
  const char* name;
  Verdict kivo;  // what kivo does; the other parser does the opposite
  std::function<bool(std::string_view, const Sketch&)> matches;
  const char* reason;
};

// A row matches on a feature of the bytes and does not prove that this feature caused the
// difference. Widening a condition therefore excuses more cases, and a real regression could pass
// under it. Keep each one as narrow as its reason.
const std::vector<KnownDifference>& known_differences() {
  using B = std::string_view;
  using S = const Sketch&;
  static const std::vector<KnownDifference> table = {
      // kivo refuses, the other parser accepts.
      {"request line with more than single spaces", Verdict::refused,
       [](B, S s) { return s.spaces_in_request_line > 2 || has(s.target, " "); },
       "RFC 9112 3: the parts are separated by single spaces; parsing on runs of white space is "
       "allowed, not required"},
      {"request line without a version", Verdict::refused,
       [](B, S s) { return s.spaces_in_request_line < 2; },
       "HTTP/0.9 is not served; Node reads a line without a version as such a request"},
      {"major version other than 1", Verdict::refused,
       [](B, S s) { return s.version.starts_with("HTTP/") && !s.version.starts_with("HTTP/1."); },
       "505 for a major version the server does not speak (RFC 9110 15.6.6)"},
      {"Host value that is not a host", Verdict::refused,
       [](B, S s) {
         // The value is trimmed first, since sketch leaves the white space on. What remains may
         // only hold the characters listed, so a quote or a byte past ASCII in it matches, while
         // an empty value does not.
         for (const auto& [name, value] : s.fields) {
           std::string_view v = value;
           while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
           while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
           if (name == "host" && v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS"
                                                     "TUVWXYZ0123456789-._~!$&'()*+,;=%:[]") !=
                                     std::string_view::npos)
             return true;
         }
         return false;
       },
       "RFC 9112 3.2: 400 for an invalid Host; Node leaves the value to the application"},
      {"bare CR", Verdict::refused,
       [](B b, S) {
         // A CR as the very last byte counts as bare too, since no LF follows it.
         for (std::size_t i = 0; i < b.size(); ++i)
           if (b[i] == '\r' && (i + 1 == b.size() || b[i + 1] != '\n')) return true;
         return false;
       },
       "RFC 9112 2.2: a bare CR is invalid or replaced; kivo refuses it"},
      {"bare LF as a line end", Verdict::refused,
       [](B b, S) {
         // Taking out the CR of any line end produces this, as does an LF put in elsewhere.
         for (std::size_t i = 0; i < b.size(); ++i)
           if (b[i] == '\n' && (i == 0 || b[i - 1] != '\r')) return true;
         return false;
       },
       "RFC 9112 2.2: a recipient may accept a bare LF; kivo refuses it (older Node accepts)"},
      {"chunk extension without a name or value", Verdict::refused,
       [](B, S s) {
         for (std::string_view line : chunk_lines(s.body))
           if (extension_lacks_name_or_value(line)) return true;
         return false;
       },
       "RFC 9112 7.1.1: an extension is a name, and after \"=\" a token or quoted string"},
      // Older Node versions (Debian's) pass over what follows without looking at it.
      {"tab in the request line", Verdict::refused,
       [](B, S s) { return has(s.request_line, "\t"); },
       "RFC 9112 3: the parts are separated by single spaces; parsing on runs of white space is "
       "allowed, not required (older Node accepts a tab)"},
      {"chunk extension outside its grammar", Verdict::refused,
       [](B, S s) {
         for (std::string_view line : chunk_lines(s.body))
           if (!chunk_line_parses(line)) return true;
         return false;
       },
       "RFC 9112 7.1.1: an extension is a token name and, after \"=\", a token or quoted string; "
       "older Node passes over extensions unread"},
      {"trailer field line that is no field", Verdict::refused,
       [](B, S s) {
         std::string_view trailers = chunked_body(s.body).trailers;
         // Goes line by line and matches on the first that is no field; the last line has no line
         // end left and is judged before the loop stops.
         while (!trailers.empty()) {
           const std::size_t end = trailers.find("\r\n");
           if (!trailer_line_parses(trailers.substr(0, end))) return true;
           if (end == std::string_view::npos) break;
           trailers.remove_prefix(end + 2);
         }
         return false;
       },
       "RFC 9112 5 and 7.1.2: a trailer line is a field name, a colon and a value; older Node "
       "passes over the trailer section unread"},
      // kivo accepts, the other parser refuses.
      {"bytes after a whole request", Verdict::accepted,
       [](B b, S) { return bytes_after_a_request(b); },
       "the request is answered first, what follows is read as the next; Node refuses the "
       "connection as soon as the next bytes can't begin a request, before it answers"},
      {"method Node does not know", Verdict::accepted,
       [](B, S s) { return !node_knows_method(s.method); },
       "any token is a method (RFC 9110 9.1) and gets the page; Node knows a fixed list"},
      {"target not in origin or absolute form", Verdict::accepted,
       [](B, S s) { return !s.target.starts_with("/") && !has(s.target, "://"); },
       "kivo reads it as a path and redirects it to its clean form; Node refuses it"},
      {"bytes past ASCII in a target", Verdict::accepted,
       [](B, S s) {
         return std::any_of(s.target.begin(), s.target.end(),
                            [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
       },
       "passed to routing as before (redirects percent-encode them); Node refuses them"},
      {"later minor version", Verdict::accepted,
       [](B, S s) { return s.version.starts_with("HTTP/1.") && s.version != "HTTP/1.0" &&
                           s.version != "HTTP/1.1"; },
       "RFC 9110 2.5: a later minor version is answered as the latest the server speaks"},
      {"white space after a framing value", Verdict::accepted,
       [](B, S s) {
         return field_value_ends_in_space(s, "content-length") ||
                field_value_ends_in_space(s, "transfer-encoding");
       },
       "RFC 9112 5.1: white space around a field value is not part of it; Node refuses it "
       "there"},
      {"Content-Length as one value repeated", Verdict::accepted,
       [](B, S s) {
         // Both ways of repeating count: a comma inside one field, as in "3, 3", and two separate
         // fields. The values are not compared, because the row only applies when kivo has
         // accepted the request.
         for (const auto& [name, value] : s.fields)
           if (name == "content-length" && has(value, ",")) return true;
         return count_fields(s, "content-length") > 1;
       },
       "RFC 9110 8.6: a list of one value repeated may be read as that value"},
      {"empty elements in Transfer-Encoding", Verdict::accepted,
       [](B, S s) {
         for (const auto& [name, value] : s.fields) {
           const std::string_view v = value;
           if (name == "transfer-encoding" &&
               (has(v, ",,") || v.ends_with(",") || v.find_first_not_of(" \t") == v.find(',')))
             return true;
         }
         return false;
       },
       "RFC 9110 5.6.1: a recipient accepts empty list elements"},
      {"white space in a chunk-size line", Verdict::accepted,
       [](B, S s) {
         for (std::string_view line : chunk_lines(s.body))
           if (has(line, " ") || has(line, "\t")) return true;
         return false;
       },
       "RFC 9112 7.1.1 allows white space around \";\" and \"=\" in chunk extensions"},
      {"asterisk form with a method other than OPTIONS", Verdict::refused,
       [](B, S s) { return s.target == "*" && s.method != "OPTIONS"; },
       "the asterisk form is for OPTIONS alone (RFC 9112 3.2.4); Node leaves the target to the "
       "application"},
  };
  return table;
}

// The first row in table order that fits both kivo's verdict and the bytes is taken, so a case
// with two features is counted under the earlier row. The pointer is into the static table and
// stays valid; null means the difference is not explained.
const KnownDifference* known_difference(std::string_view bytes, Verdict kivo) {
  const Sketch s = sketch(bytes);
  for (const KnownDifference& row : known_differences())
    if (row.kivo == kivo && row.matches(bytes, s)) return &row;
  return nullptr;
}

// ---- The check ----

class Differential : public ::testing::Test {
 protected:
  // Starts both servers afresh. A failed assertion here skips the test body but not TearDown,
  // which is why that checks each process before stopping it.
  void SetUp() override {
    kivo_port_ = free_port();
    ASSERT_GT(kivo_port_, 0);
    kivo_ = start(kivo_spawn({"-p", std::to_string(kivo_port_)}, environment(home_.path())));
    ASSERT_TRUE(kivo_.ready) << kivo_.process->err();
    node_ = std::make_unique<Process>(
        Spawn{KIVO_NODE, {KIVO_NODE, NODE_SERVER}, environment(std::nullopt), {}});
    ASSERT_TRUE(node_->wait_for_out("\n", 10s)) << node_->err();
    // The port is the last word of the line the server prints. Anything that is no number turns
    // into 0 and is caught by the assertion below.
    const std::string& line = node_->out();
    node_port_ = std::atoi(line.substr(line.rfind(' ') + 1).c_str());
    ASSERT_GT(node_port_, 0) << line;
  }
  void TearDown() override {
    if (node_) node_->kill_and_reap();
    if (kivo_.process) kivo_.process->kill_and_reap();
  }

  Home home_{"[user]\n\temail = a@example.com\n"};
  Running kivo_;
  std::unique_ptr<Process> node_;
  int kivo_port_ = 0, node_port_ = 0;
};

// Keeps failure messages on one line and makes control bytes and bytes past ASCII visible: 0x80 is
// shown as a backslash followed by x80.
std::string shown(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (u < 0x20 || u >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else out += c;
  }
  return out;
}

TEST_F(Differential, KivoAnswersAtOnceAndDiffersOnlyWhereTheTableSays) {
  const std::vector<Case> cases = all_cases();
  std::mt19937 random(20261222);  // fixed: the same trials every run

  // Whole and held open, whole and half-closed, and split at two places drawn per case; the
  // found cases are split at every place.
  std::vector<Trial> trials;
  // Positions in trials, needed because the number of splits differs from case to case. The first
  // case, "GET / " with two line ends, is 10 bytes long: it takes trial 0 held open, 1 half-closed
  // and 2 to 10 for its nine splits, and the next case starts at 11.
  struct Index {
    std::size_t open, half;
    std::vector<std::size_t> splits;
  };
  std::vector<Index> index;
  for (const Case& c : cases) {
    Index at{trials.size(), trials.size() + 1, {}};
    trials.push_back({&c.bytes, c.bytes.size(), false});
    trials.push_back({&c.bytes, c.bytes.size(), true});
    std::vector<std::size_t> places;
    // Complete cases are split at each inner position. The many edited ones get two random places,
    // which may coincide, to keep the number of connections down; the in-memory check below covers
    // their other splits.
    if (c.complete) {
      for (std::size_t p = 1; p < c.bytes.size(); ++p) places.push_back(p);
    } else if (c.bytes.size() > 1) {
      std::uniform_int_distribution<std::size_t> place(1, c.bytes.size() - 1);
      places = {place(random), place(random)};
    }
    for (std::size_t p : places) {
      at.splits.push_back(trials.size());
      trials.push_back({&c.bytes, p, false});
    }
    index.push_back(std::move(at));
  }
  // Exactly two trials per case, so case i has its results at 2 * i and 2 * i + 1 and no index is
  // needed.
  std::vector<Trial> node_trials;  // the other parser: whole only
  for (const Case& c : cases) {
    node_trials.push_back({&c.bytes, c.bytes.size(), false});
    node_trials.push_back({&c.bytes, c.bytes.size(), true});
  }
  const std::vector<Outcome> kivo = run_trials(kivo_port_, trials);
  const std::vector<Outcome> node = run_trials(node_port_, node_trials);

  std::map<std::string, int> differences;  // by table row, for the figures
  std::size_t failures = 0;
  // Every failure is counted but only the first 60 are printed, so that one broken rule does not
  // flood the output. The check of the count at the end reports the full number.
  const auto fail = [&](const Case& c, const std::string& what) {
    if (++failures <= 60) ADD_FAILURE() << c.kind << ": \"" << shown(c.bytes) << "\": " << what;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Outcome open = kivo[index[i].open], half = kivo[index[i].half];
    const Outcome node_open = node[2 * i], node_half = node[2 * i + 1];
    // Once the sending side is shut no more bytes can come, so even an unfinished request has to
    // end in an answer or a close.
    if (half.kind == Outcome::waited) fail(c, "no answer or close after the half-close");
    // For a case that may be unfinished, the other parser is the judge: if it could answer or
    // close on these bytes, kivo's waiting is a failure.
    if (open.kind == Outcome::waited && (c.complete || node_open.kind != Outcome::waited))
      fail(c, "no answer while held open; the other parser: " + describe(node_open));
    // Compared only when the open connection got a status. A request left waiting while open is
    // expected to end differently once the input ends.
    if (open.kind == Outcome::status && half != open)
      fail(c, describe(open) + " held open but " + describe(half) + " after a half-close");
    // The whole outcome is compared and not just the verdict, so a 400 that turns into a 404 or a
    // close when the bytes are split is a failure.
    for (std::size_t trial : index[i].splits)
      if (kivo[trial] != open)
        fail(c, "split after " + std::to_string(trials[trial].split) + " bytes: " +
                    describe(kivo[trial]) + ", whole: " + describe(open));
    // Here every case is fed at every split point, unfinished ones included, which is affordable
    // because no sockets or waits are involved. The yardstick is the session fed the same bytes as
    // one piece.
    for (std::size_t p = 1; p < c.bytes.size(); ++p)
      if (const Outcome fed = in_memory(c.bytes, p); fed != in_memory(c.bytes, c.bytes.size()))
        fail(c, "fed from memory split after " + std::to_string(p) + " bytes: " + describe(fed));
    // Acceptance is compared on the held-open results alone. If either side is waiting there is
    // nothing to compare, and kivo's own silence has been dealt with above.
    const Verdict ours = verdict(open), theirs = verdict(node_open);
    if (ours == Verdict::waiting || theirs == Verdict::waiting || ours == theirs) continue;
    // An explained difference is counted under its row's name and does not fail the test; the
    // figures printed at the end show how many cases each row excuses.
    if (const KnownDifference* row = known_difference(c.bytes, ours)) {
      ++differences[row->name];
      continue;
    }
    fail(c, "kivo " + describe(open) + ", the other parser " + describe(node_open) +
                " (half-closed: " + describe(node_half) + ")");
  }
  EXPECT_EQ(failures, 0u) << failures << " failures in all";
  std::printf("%zu cases, %zu trials on kivo, %zu on the other parser\n", cases.size(),
              trials.size(), node_trials.size());
  for (const auto& [name, count] : differences) std::printf("  %5d  %s\n", count, name.c_str());
}

}  // namespace
}  // namespace kivo
