// kivo seen from outside: the built program run as a user runs it, its output and exit
// status read back, and its HTTP side driven over raw loopback sockets.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "blackbox/kivo.h"

namespace kivo::blackbox {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Runs the built kivo as a separate process and checks exit status, stdout, stderr and the served
// page. A test builds arguments and environment with kivo_spawn, then either uses run, for a kivo
// that ends by itself, or start, which gives a running server to fetch from; tests about the
// e-mail address or OS name mostly use served_facts to read them off the page. The text helpers
// split and match what was printed. OsRelease gives kivo a private /etc, and Http keeps one page
// per test as the reference for later replies.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }
// What follows the first line.
std::string after_first_line(const std::string& text) {
  // Text without a line feed is all first line, so nothing is left over: first_line returns the
  // whole of it and this returns "".
  const std::size_t end = text.find('\n');
  return end == std::string::npos ? "" : text.substr(end + 1);
}

// The time a "YYYY/MM/DD HH:MM:SS " prefix stands for, read as if it were UTC.
std::optional<time_t> logged_time(const std::string& line) {
  std::tm tm{};
  const char* end = strptime(line.c_str(), "%Y/%m/%d %H:%M:%S ", &tm);
  // The prefix is 10 characters of date, a space, 8 of time and a space, 20 in all. A space in a
  // strptime format also matches no space or several, so the end position is what rejects those.
  if (end == nullptr || end != line.c_str() + 20) return std::nullopt;
  // timegm applies no time zone, so a local time that is 5:30 ahead of UTC comes out 19,800
  // seconds too large. LogLineCarriesTheLocalTime relies on that difference.
  return timegm(&tm);
}

// The text goes into the pattern unescaped, so callers can pass expressions such as ".+", and a
// literal special character would need escaping. The pattern ends with one line feed.
std::string dated(const std::string& text) { return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + text + "\n"; }

bool matches(const std::string& text, const std::string& pattern) {
  // regex_match has to cover the whole text, so a second log line or anything in front of the
  // expected one makes the match fail.
  return std::regex_match(text, std::regex(pattern));
}

std::string port_arg(int port) { return std::to_string(port); }

// ---------------------------------------------------------------- command line

// Help and option errors come before anything else is looked at, so these run without HOME.
TEST(CommandLine, HelpPrintsUsageToStderrAndExitsZero) {
  struct Case {
    std::string argv0;
    std::vector<std::string> args;
  };
  // Help wins whatever value is attached, so "-h=false" still prints usage. It also ends the
  // reading, which is why the unknown flag after "--help" goes unreported.
  const std::vector<Case> cases = {
      {"kivo", {"-h"}},
      {"./bin/kivo", {"-help"}},
      {"kivo", {"--help"}},
      {"kivo", {"--h"}},
      {"/opt/k i v o", {"--help=x"}},
      {"kivo", {"-h=false"}},
      {"kivo", {"-p", "80", "-h"}},
      {"kivo", {"-p=5", "--help", "-no-such-flag"}},  // reading ends at help
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Spawn spawn = kivo_spawn(c.args, environment(std::nullopt));
    // Changes only the name kivo is told it was called by. The usage text must repeat that name,
    // spaces and path included.
    spawn.argv[0] = c.argv0;
    const Outcome o = run(spawn);
    EXPECT_EQ(o.status, "exit 0");
    EXPECT_EQ(o.err, usage(c.argv0));
    EXPECT_EQ(o.out, "");
  }
}

TEST(CommandLine, OptionErrorsPrintMessageThenUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The argument is the value as the message shows it, already quoted and escaped. The raw string
  // R"("1\t2")" therefore stands for a backslash and a t, while the option itself contains a real
  // tab.
  const auto bad = [](const std::string& quoted) { return "invalid value " + quoted + " for flag -p: parse error"; };
  const auto range = [](const std::string& quoted) { return "invalid value " + quoted + " for flag -p: value out of range"; };
  // Messages name the flag with a single dash and without its value, so "--verbose=1" is reported
  // as "-verbose". The first error wins, hence "-x -h" is an error and not help. Values past the
  // 64-bit signed range, such as 9223372036854775808, are told apart from those that are no number
  // at all; "09" belongs to the latter, since a leading 0 means octal.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-P", "1"}, "flag provided but not defined: -P"},
      {{"-x", "-h"}, "flag provided but not defined: -x"},
      {{"-p", "5", "-q"}, "flag provided but not defined: -q"},
      {{"-p"}, "flag needs an argument: -p"},
      {{"--p"}, "flag needs an argument: -p"},
      {{"-p", "5", "-p"}, "flag needs an argument: -p"},
      {{"-p="}, bad(R"("")")},
      {{"-p", ""}, bad(R"("")")},
      {{"-p", "abc"}, bad(R"("abc")")},
      {{"--p=abc"}, bad(R"("abc")")},
      {{"-p", "1\t2"}, bad(R"("1\t2")")},
      {{"-p", "a\"b"}, bad(R"("a\"b")")},
      {{"-p", "a\\b"}, bad(R"("a\\b")")},
      {{"-p", "\xff"}, bad(R"("\xff")")},
      {{"-p", "\x01\n"}, bad(R"("\x01\n")")},
      {{"-p", "\xc3\xa9"}, bad("\"\xc3\xa9\"")},  // valid UTF-8 stays as it is
      {{"-p", "1.5"}, bad(R"("1.5")")},
      {{"-p", " 1"}, bad(R"(" 1")")},
      {{"-p", "1_"}, bad(R"("1_")")},
      {{"-p", "_1"}, bad(R"("_1")")},
      {{"-p", "1__0"}, bad(R"("1__0")")},
      {{"-p", "0x"}, bad(R"("0x")")},
      {{"-p", "0x_"}, bad(R"("0x_")")},
      {{"-p", "0b2"}, bad(R"("0b2")")},
      {{"-p", "09"}, bad(R"("09")")},
      {{"-p", "++1"}, bad(R"("++1")")},
      {{"-p", "9223372036854775808"}, range(R"("9223372036854775808")")},
      {{"-p", "-9223372036854775809"}, range(R"("-9223372036854775809")")},
      {{"-p", "0x8000000000000000"}, range(R"("0x8000000000000000")")},
      {{"---p"}, "bad flag syntax: ---p"},
      {{"---p=1"}, "bad flag syntax: ---p=1"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=1"}, "bad flag syntax: --=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome o = run(kivo_spawn(c.args, environment(std::nullopt)));
    EXPECT_EQ(o.status, "exit 2");
    // An error prints one message line and then the same usage text as help, here under the name
    // kBinary. Only the exit status, 2 instead of 0, and that first line differ.
    EXPECT_EQ(o.err, c.message + "\n" + usage(kBinary));
    EXPECT_EQ(o.out, "");
  }
}

std::string binary_digits(int n) {
  std::string s;
  // Digits come out lowest first and are put in front: 6 gives "0", then "10", then "110". Zero or
  // a negative number gives an empty string.
  for (; n > 0; n /= 2) s.insert(s.begin(), static_cast<char>('0' + n % 2));
  return s;
}

std::string in_format(const char* format, int n) {
  char buf[64];
  // The format must hold exactly one integer conversion. snprintf cuts the text at 63 characters,
  // far more than the prefixes and port numbers used here need.
  std::snprintf(buf, sizeof buf, format, n);
  return buf;
}

// Every spelling of one free port serves on that port and prints it in decimal.
TEST(CommandLine, IntegerSpellingsServeOnThePort) {
  const Home home("email = cli@kivo.test\n");
  const int port = free_port();
  ASSERT_GT(port, 0);
  std::string underscored;
  // Puts an underscore between digits but not in front, so 1437 becomes "1_4_3_7". Leading,
  // trailing and doubled underscores are among the option errors above.
  for (char d : std::to_string(port)) underscored += (underscored.empty() ? "" : "_") + std::string(1, d);
  // For port 1437 the number forms would be 0x59d, 0X59D, 0x_59d, 0o2635, 0O2635, 02635 and
  // 0b10110011101 next to the decimal ones. The last three entries vary how the option and its
  // value are joined.
  const std::vector<std::vector<std::string>> cases = {
      {"-p", std::to_string(port)},
      {"-p", "+" + std::to_string(port)},
      {"-p", underscored},
      {"-p", in_format("0x%x", port)},
      {"-p", in_format("0X%X", port)},
      {"-p", in_format("0x_%x", port)},
      {"-p", in_format("0o%o", port)},
      {"-p", in_format("0O%o", port)},
      {"-p", in_format("0%o", port)},
      {"-p", "0b" + binary_digits(port)},
      {"-p", "0B" + binary_digits(port)},
      {"-p=" + std::to_string(port)},
      {"--p", std::to_string(port)},
      {"--p=" + in_format("0x%x", port)},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    // Each round uses the same port, so the server of the round before must have given it up by
    // now.
    Running k = start(kivo_spawn(args, environment(home.path())));
    ASSERT_TRUE(k.ready) << k.process->err();
    EXPECT_EQ(k.process->out(), ready_lines(port_arg(port)));
    const auto reply = fetch(port);
    EXPECT_TRUE(reply && reply->status == 200);
  }
}

// Where option reading stops and which value wins, read from the first ready line
// (printed before listening, so a busy port does not matter here); the default port
// is also fetched from when it was free.
TEST(CommandLine, PortChosenByTheOptionRules) {
  const Home home("email = cli@kivo.test\n");
  struct Case {
    std::vector<std::string> args;
    std::string port;
  };
  // Reading stops at the first argument that is no option, at "--" and at a lone "-"; a "-p" after
  // any of these is ignored and the default 1437 stays. "010" is octal and gives 8, and the last
  // "-p" that was read wins.
  const std::vector<Case> cases = {
      {{}, "1437"},
      {{"-p", "0x59d"}, "1437"},
      {{"-p", "010"}, "8"},
      {{"-p", "80", "-p", "81"}, "81"},
      {{"-p=80", "--p", "81"}, "81"},
      {{"serve", "-p", "5"}, "1437"},
      {{"--", "-p", "5"}, "1437"},
      {{"-", "-p", "5"}, "1437"},
      {{"-p", "6", "--", "-p", "5"}, "6"},
      {{"-p", "-0"}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Asked before kivo starts, since afterwards its own listener would make the port look busy.
    // The left side of the && keeps the probe to the cases that expect the default port.
    const bool default_port_free = c.port == "1437" && port_is_free(1437);
    Running k = start(kivo_spawn(c.args, environment(home.path())));
    EXPECT_TRUE(k.ready) << k.process->err();
    EXPECT_EQ(first_line(k.process->out()), "Web server is available at http://0.0.0.0:" + c.port);
    if (default_port_free) {
      const auto reply = fetch(1437);
      const auto facts = reply ? page_facts(reply->body) : std::nullopt;
      // The e-mail address shows that the answer comes from the kivo started in this round and not
      // from another server on port 1437.
      EXPECT_TRUE(facts && facts->email == "cli@kivo.test") << "no page from port 1437";
    }
  }
}

TEST(CommandLine, LastPortGivenIsTheOneServed) {
  const Home home("email = cli@kivo.test\n");
  const int first = free_port();
  const int last = free_port();
  // Two calls to free_port may give the same number, and with equal ports the test could not tell
  // which option was used.
  ASSERT_TRUE(first > 0 && last > 0 && first != last);
  Running k = start(kivo_spawn({"-p", port_arg(first), "-p", port_arg(last)}, environment(home.path())));
  ASSERT_TRUE(k.ready) << k.process->err();
  EXPECT_TRUE(fetch(last));
  EXPECT_FALSE(Connection::open(AF_INET, first, 300ms)) << "something answers on the overridden port";
}

TEST(CommandLine, PortZeroLetsTheSystemPick) {
  const Home home("email = cli@kivo.test\n");
  Running k = start(kivo_spawn({"-p", "0"}, environment(home.path())));
  ASSERT_TRUE(k.ready) << k.process->err();
  // The ready lines repeat the port as given, 0, and not the one the system picked. The real port
  // has to be found from the process itself.
  EXPECT_EQ(k.process->out(), ready_lines("0"));
  std::vector<int> ports;
  // Ready lines are printed before listening starts, so the port may not exist yet. Up to 100
  // looks with 20 ms between them allow about 2 s.
  for (int i = 0; i < 100 && ports.empty(); ++i) {
    ports = listening_ports(k.process->pid());
    if (ports.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(ports.empty()) << "kivo listens on no port; stderr: " << k.process->err();
  EXPECT_NE(ports.front(), 0);
  const auto reply = fetch(ports.front());
  EXPECT_TRUE(reply && reply->status == 200);
}

// ---------------------------------------------------------------- ready lines and console

TEST(Console, ReadyLinesArriveAtOnceThroughAPipe) {
  const Home home("email = console@kivo.test\n");
  const int port = free_port();
  Running k = start(kivo_spawn({"-p", port_arg(port)}, environment(home.path())));
  // Output to a pipe is commonly buffered until the program exits. kivo does not exit here, so
  // lines held back in a buffer would never make it ready.
  ASSERT_TRUE(k.ready) << "no ready lines while running; stdout: " << k.process->out();
  EXPECT_TRUE(k.process->running());
  EXPECT_EQ(k.process->out(), ready_lines(port_arg(port)));
  EXPECT_TRUE(fetch(port));
  // Checked after a page was served, so an ordinary request must not log anything either.
  EXPECT_EQ(k.process->err(), "");
}

TEST(Console, StdoutWithNoReaderEndsByBrokenPipe) {
  const Home home("email = console@kivo.test\n");
  Spawn spawn = kivo_spawn({"-p", port_arg(free_port())}, environment(home.path()));
  spawn.stdout_to = StdoutTo::broken_pipe;
  // Writing to a pipe that has no reader raises SIGPIPE, and the status shows that kivo lets the
  // signal end it instead of ignoring it.
  EXPECT_EQ(run(spawn).status, "signal " + std::to_string(SIGPIPE));
}

TEST(Console, FailedStdoutWritesAreIgnored) {
  const Home home("email = console@kivo.test\n");
  const int port = free_port();
  Spawn spawn = kivo_spawn({"-p", port_arg(port)}, environment(home.path()));
  spawn.stdout_to = StdoutTo::dev_full;
  // Writes to /dev/full fail for lack of space, so no ready lines can arrive and there is nothing
  // for start to wait on. The process is created directly, and the served page is the sign that it
  // came up.
  Process p(spawn);
  const auto reply = fetch(port);
  EXPECT_TRUE(reply && reply->status == 200) << p.err();
  EXPECT_TRUE(p.running());
}

// ---------------------------------------------------------------- listening and the end of serving

TEST(Listen, BusyPortIsLoggedAndEndsWithStatusOne) {
  const Home home("email = listen@kivo.test\n");
  struct Case {
    const char* holder;
    int family;
  };
  // The port is held once by an IPv6 and once by an IPv4 wildcard listener, and kivo has to report
  // both in the same words. Only the IPv6 round is left out on a machine without it.
  for (const Case c : {Case{"[::]", AF_INET6}, Case{"0.0.0.0", AF_INET}}) {
    SCOPED_TRACE(c.holder);
    if (c.family == AF_INET6 && !have_ipv6()) continue;
    const int port = free_port();
    const int holder = listen_on(c.family, port);
    ASSERT_GE(holder, 0);
    // The holder stays open until run has returned. The ready lines are expected although binding
    // fails, since they are printed before kivo listens.
    const Outcome o = run(kivo_spawn({"-p", port_arg(port)}, environment(home.path())));
    ::close(holder);
    EXPECT_EQ(o.status, "exit 1");
    EXPECT_EQ(o.out, ready_lines(port_arg(port)));
    EXPECT_TRUE(matches(o.err, dated("listen tcp :" + port_arg(port) + ": bind: address already in use"))) << o.err;
  }
}

TEST(Listen, PortsNoTcpPortCanBeAreInvalid) {
  const Home home("email = listen@kivo.test\n");
  // 65536 is the first number above the 16-bit port range. The two 19-digit values are the ends of
  // the 64-bit signed range: they pass option reading and fail only here with status 1, while one
  // step further is an option error with status 2.
  for (const std::string port : {"70000", "65536", "-1", "9223372036854775807", "-9223372036854775808"}) {
    SCOPED_TRACE(port);
    const Outcome o = run(kivo_spawn({"-p", port}, environment(home.path())));
    EXPECT_EQ(o.status, "exit 1");
    EXPECT_EQ(o.out, ready_lines(port));
    EXPECT_TRUE(matches(o.err, dated("listen tcp: address " + port + ": invalid port"))) << o.err;
  }
}

TEST(Listen, LogLineCarriesTheLocalTime) {
  const Home home("email = listen@kivo.test\n");
  struct Case {
    const char* tz;
    time_t offset;
  };
  // The sign in a POSIX TZ string counts westward, so "KIV-05:30" is 5 h 30 min ahead of UTC,
  // +19,800 s, and "KIV+07" is 7 h behind, -25,200 s.
  for (const Case c : {Case{"UTC", 0}, Case{"KIV-05:30", 5 * 3600 + 30 * 60}, Case{"KIV+07", -7 * 3600}}) {
    SCOPED_TRACE(c.tz);
    const time_t before = std::time(nullptr);
    // Port 70000 is refused at once, which gives a log line without listening on anything.
    const Outcome o = run(kivo_spawn({"-p", "70000"}, environment(home.path(), c.tz)));
    const time_t after = std::time(nullptr);
    const auto logged = logged_time(o.err);
    ASSERT_TRUE(logged) << o.err;
    // The log has whole seconds, and the line is written at some moment between the two clock
    // readings. One second of slack on each side absorbs the rounding.
    EXPECT_GE(*logged, before + c.offset - 1);
    EXPECT_LE(*logged, after + c.offset + 1);
  }
}

TEST(Listen, PrivilegedPortWithoutPrivilegeIsDenied) {
  std::ifstream start_file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  // Stays 1024, the usual Linux limit, if the file cannot be opened, because reading from a stream
  // that failed to open leaves the variable as it was.
  int unprivileged_start = 1024;
  start_file >> unprivileged_start;
  if (unprivileged_start <= 80) GTEST_SKIP() << "port 80 needs no privilege on this machine";
  const Home home("email = listen@kivo.test\n");
  home.open_to_all();
  Spawn spawn = kivo_spawn({"-p", "80"}, environment(home.path()));
  // Root may bind any port, so under root the program has to run as another user for the refusal
  // to appear. Otherwise the test's own user is already unprivileged. The HOME was opened up above
  // so that this user can read .gitconfig.
  spawn.as_nobody = ::geteuid() == 0;
  if (spawn.as_nobody && !nobody_can_run_kivo()) GTEST_SKIP() << "an unprivileged user cannot reach " << kBinary;
  const Outcome o = run(spawn);
  EXPECT_EQ(o.status, "exit 1");
  EXPECT_EQ(o.out, ready_lines("80"));
  EXPECT_TRUE(matches(o.err, dated("listen tcp :80: bind: permission denied"))) << o.err;
}

// The port stays in TIME_WAIT after a killed server; address reuse lets the next one take it.
TEST(Listen, NextProcessTakesThePortAtOnce) {
  const Home home("email = listen@kivo.test\n");
  const int port = free_port();
  const auto spawn = kivo_spawn({"-p", port_arg(port)}, environment(home.path()));
  {
    // Declared before the client connection, which therefore is still open when the server is
    // killed.
    Running first = start(spawn);
    ASSERT_TRUE(first.ready);
    auto c = Connection::open(AF_INET, port);
    // A reply is read to make sure that the connection was accepted and served, and was not just
    // waiting in the listen queue.
    ASSERT_TRUE(c && c->send(request("GET", "/")) && c->read_response());
    EXPECT_EQ(describe_status(first.process->kill_and_reap()), "signal 9");
    // Waiting for the close here lets the server side end the connection first, and TCP keeps
    // TIME_WAIT on the side that closes first.
    EXPECT_EQ(c->what_next(), After::closed);
  }
  Running second = start(spawn);
  ASSERT_TRUE(second.ready);
  const auto reply = fetch(port);
  EXPECT_TRUE(reply && reply->status == 200) << second.process->err();
}

TEST(Signals, TermAndIntEndServingSilently) {
  const Home home("email = signal@kivo.test\n");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const int port = free_port();
    Running k = start(kivo_spawn({"-p", port_arg(port)}, environment(home.path())));
    ASSERT_TRUE(k.ready);
    ASSERT_TRUE(fetch(port));
    k.process->signal(sig);
    // The status must be that of a process ended by the signal itself, "signal 15" or "signal 2".
    // A handler that caught it and exited would show up as "exit" with a number.
    EXPECT_EQ(describe_status(k.process->wait_exit(5s)), "signal " + std::to_string(sig));
    EXPECT_EQ(k.process->out(), ready_lines(port_arg(port)));
    EXPECT_EQ(k.process->err(), "");
  }
}

// ---------------------------------------------------------------- HOME and .gitconfig

TEST(Home, UnsetOrEmptyHomeIsFatal) {
  // Both an absent variable and one set to "" count as not defined.
  for (const std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(home ? "empty" : "unset");
    const Outcome o = run(kivo_spawn({"-p", port_arg(free_port())}, environment(home)));
    EXPECT_EQ(o.status, "exit 2");
    // Empty stdout shows that HOME is looked at before the ready lines are printed.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(first_line(o.err), "panic: $HOME is not defined");
  }
}

// The open error names the lexically normalised path.
TEST(Home, MissingGitconfigIsFatalAndNamesTheCleanPath) {
  const TempDir dir;
  const std::string d = dir.path();
  const TempDir dangling;
  // The link exists but its target does not, so opening it fails as if the file were missing. The
  // error names the link and not the target.
  std::filesystem::create_symlink(dangling.at("nowhere"), dangling.at(".gitconfig"));
  struct Case {
    std::string home;
    std::string cwd;
    std::string path;
  };
  // The path is tidied as text without looking at the disk: "sub", "a/b" and "rel" do not exist,
  // yet "/a/b/../../" folds away. A relative HOME stays relative in the message, so "./rel/./" is
  // reported as "rel/.gitconfig".
  std::vector<Case> cases = {
      {d, "", d + "/.gitconfig"},
      {d + "/", "", d + "/.gitconfig"},
      {d + "//", "", d + "/.gitconfig"},
      {"/" + d, "", d + "/.gitconfig"},
      {d + "/./sub/..//", "", d + "/.gitconfig"},
      {d + "/a/b/../../", "", d + "/.gitconfig"},
      {"rel", d, "rel/.gitconfig"},
      {"./rel/./", d, "rel/.gitconfig"},
      {"rel/sub/..", d, "rel/.gitconfig"},
      {dangling.path(), "", dangling.path() + "/.gitconfig"},
  };
  // The cases for the root directory need /.gitconfig to be absent, so they are added only where
  // it is. "/../.." cannot climb above the root and comes out as "/".
  if (!std::filesystem::exists("/.gitconfig")) {
    cases.push_back({"/", "", "/.gitconfig"});
    cases.push_back({"/../..", "", "/.gitconfig"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("HOME=" + c.home);
    Spawn spawn = kivo_spawn({"-p", port_arg(free_port())}, environment(c.home));
    spawn.cwd = c.cwd;
    const Outcome o = run(spawn);
    EXPECT_EQ(o.status, "exit 2");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(first_line(o.err), "panic: open " + c.path + ": no such file or directory");
    EXPECT_EQ(after_first_line(o.err),
              "set one with: git config --global user.email you@example.com\n\n"
              "start-up stopped while reading the e-mail address; nothing was served\n");
  }
}

TEST(Home, UnreadableGitconfigIsFatal) {
  const Home home("email = secret@kivo.test\n");
  // Opened to everyone first, then the file alone is set to mode 0. The error then comes from
  // .gitconfig itself and not from a directory on the way to it.
  home.open_to_all();
  ::chmod(home.dir().at(".gitconfig").c_str(), 0);
  Spawn spawn = kivo_spawn({"-p", port_arg(free_port())}, environment(home.path()));
  // Root reads files whatever their mode, so when the tests run as root kivo is started as nobody.
  spawn.as_nobody = ::geteuid() == 0;
  if (spawn.as_nobody && !nobody_can_run_kivo()) GTEST_SKIP() << "an unprivileged user cannot reach " << kBinary;
  const Outcome o = run(spawn);
  EXPECT_EQ(o.status, "exit 2");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(first_line(o.err), "panic: open " + home.path() + "/.gitconfig: permission denied");
  // Another .gitconfig would not mend this one.
  EXPECT_EQ(after_first_line(o.err), "\nstart-up stopped while reading the e-mail address; nothing was served\n");
}

// The placeholder is the implementer's choice: learn it from a .gitconfig without a match.
const std::string& placeholder_email() {
  // A function-local static is set up on the first call only, so kivo is started once for this
  // however many tests ask. If it cannot be served the result is an empty string, which callers
  // have to check for.
  static const std::string placeholder = [] {
    const Home home("[user]\n\tname = Nobody\n");
    const int port = free_port();
    std::string why;
    const auto facts = served_facts(kivo_spawn({"-p", port_arg(port)}, environment(home.path())), port, why);
    return facts ? facts->email : std::string();
  }();
  return placeholder;
}

TEST(Home, PlaceholderIsAnAddress) {
  // An empty placeholder fails here too, since the search finds nothing in it.
  EXPECT_NE(placeholder_email().find('@'), std::string::npos) << "placeholder: " << placeholder_email();
}

TEST(Home, EmailIsReadFromTheFirstMatchingLine) {
  const std::string& placeholder = placeholder_email();
  // Without this check an unknown placeholder would quietly become the expected address of several
  // cases below.
  ASSERT_FALSE(placeholder.empty());
  // The longest line that is still read. The carriage return counts towards it and the line feed
  // does not: 65,534 bytes and CR pass, 65,535 and CR do not.
  const std::string x65535(65535, 'x');
  struct Case {
    const char* name;
    std::string gitconfig;
    std::string email;
  };
  // A line matches if it contains "email = " anywhere. It is then stripped, and the prefix is
  // dropped only if it is at the start. So "email = " with no value loses its last space first and
  // stays "email =". A line over the limit ends the search, which leaves the placeholder. The
  // Unicode case is written as two literals because the "e" of "email" would otherwise be read as
  // part of the hex escape before it.
  const std::vector<Case> cases = {
      {"in a section", "[user]\n\tname = Kim\n\temail = kim@kivo.test\n", "kim@kivo.test"},
      {"no spaces around =", "email=a@kivo.test\nemail =b@kivo.test\nemail= c@kivo.test\n", placeholder},
      {"upper case", "EMAIL = up@kivo.test\n", placeholder},
      {"first of two", "email = first@kivo.test\nemail = second@kivo.test\n", "first@kivo.test"},
      {"in a comment, prefix kept", "# email = hidden@kivo.test\nemail = later@kivo.test\n", "# email = hidden@kivo.test"},
      {"ASCII white space", "\t \v\femail = ws@kivo.test \t\r\n", "ws@kivo.test"},
      {"Unicode white space", "\xc2\xa0\xe3\x80\x80" "email = u@kivo.test\xe2\x80\x83\xc2\xa0\n", "u@kivo.test"},
      {"stripped before the prefix goes", "email =  two@kivo.test\n", " two@kivo.test"},
      {"empty value", "email = \n", "email ="},
      {"last line without LF", "[user]\nemail = last@kivo.test", "last@kivo.test"},
      {"65,535-byte line", x65535 + "\nemail = long@kivo.test\n", "long@kivo.test"},
      {"65,535 bytes with CR", x65535.substr(1) + "\r\nemail = crlf@kivo.test\n", "crlf@kivo.test"},
      {"65,536 bytes with CR", x65535 + "\r\nemail = over@kivo.test\n", placeholder},
      {"65,536-byte line", x65535 + "x\nemail = over@kivo.test\n", placeholder},
      {"markup reaches the page", "email = <b>bold</b>\n", "<b>bold</b>"},
      {"placeholder text is not expanded", "email = {{.OS}}\n", "{{.OS}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Home home(c.gitconfig);
    const int port = free_port();
    std::string why;
    const auto facts = served_facts(kivo_spawn({"-p", port_arg(port)}, environment(home.path())), port, why);
    ASSERT_TRUE(facts) << why;
    EXPECT_EQ(facts->email, c.email);
  }
}

TEST(Home, GitconfigPathLayouts) {
  const std::string& placeholder = placeholder_email();
  ASSERT_FALSE(placeholder.empty());
  const TempDir root;
  root.write("plain/.gitconfig", "email = plain@kivo.test\n");
  // A directory can be opened but yields no lines, so it leads to the placeholder, whereas a
  // missing file is fatal.
  root.make_dir("dir/.gitconfig");
  root.write("target/real-config", "email = linked@kivo.test\n");
  root.make_dir("linked");
  std::filesystem::create_symlink(root.at("target/real-config"), root.at("linked/.gitconfig"));
  // HOME=lexical/jump/..: cleaned by text it is lexical/, resolved on disk it is elsewhere/.
  root.write("lexical/.gitconfig", "email = lexical@kivo.test\n");
  root.write("elsewhere/.gitconfig", "email = physical@kivo.test\n");
  root.make_dir("elsewhere/deep");
  // On disk, jump/.. is the parent of elsewhere/deep, so the address shown tells which of the two
  // ways was used: lexical@ for text, physical@ for the file system.
  std::filesystem::create_symlink(root.at("elsewhere/deep"), root.at("lexical/jump"));
  struct Case {
    const char* name;
    std::string home;
    std::string cwd;
    std::string email;
  };
  const std::vector<Case> cases = {
      {"a directory", root.at("dir"), "", placeholder},
      {"a symbolic link", root.at("linked"), "", "linked@kivo.test"},
      {"relative HOME", "plain", root.path(), "plain@kivo.test"},
      {"trailing slash", root.at("plain/"), "", "plain@kivo.test"},
      {"dot-dot resolved by text", root.at("lexical/jump/.."), "", "lexical@kivo.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = free_port();
    Spawn spawn = kivo_spawn({"-p", port_arg(port)}, environment(c.home));
    spawn.cwd = c.cwd;
    std::string why;
    const auto facts = served_facts(spawn, port, why);
    ASSERT_TRUE(facts) << why;
    EXPECT_EQ(facts->email, c.email);
  }
}

TEST(Home, FactsAreReadOnceAtStartUp) {
  const Home home("email = before@kivo.test\n");
  const int port = free_port();
  Running k = start(kivo_spawn({"-p", port_arg(port)}, environment(home.path())));
  ASSERT_TRUE(k.ready) << k.process->err();
  // Fetched before the file is touched, so this body is the reference for the two later ones.
  const auto first = fetch(port);
  ASSERT_TRUE(first);
  home.dir().write(".gitconfig", "email = after@kivo.test\n");
  const auto changed = fetch(port);
  // Removal is the sharper check: a kivo that opened the file again for a request would find
  // nothing there.
  std::filesystem::remove(home.dir().at(".gitconfig"));
  const auto removed = fetch(port);
  ASSERT_TRUE(changed && removed);
  EXPECT_EQ(page_facts(first->body)->email, "before@kivo.test");
  EXPECT_EQ(changed->body, first->body);
  EXPECT_EQ(removed->body, first->body);
}

// ---------------------------------------------------------------- /etc/os-release

class OsRelease : public testing::Test {
 protected:
  void SetUp() override {
    // Giving kivo an /etc of its own needs a mount namespace, which not every machine permits. A
    // skip in SetUp keeps the test body from running.
    if (!PrivateEtc::get().available()) GTEST_SKIP() << PrivateEtc::get().why_not();
  }

  // kivo with /etc holding `etc`, started through a private mount namespace.
  Spawn spawn(Etc etc, std::string_view content, int port, std::vector<std::string> runner = {}) {
    // The port in the file name keeps the fixtures of different cases apart in the shared
    // directory.
    const std::string fixture = fixtures_.write("os-release-" + std::to_string(port), content);
    std::vector<std::string> program = runner;
    // The runner comes first, so it starts inside the private namespace and then runs kivo. With
    // an empty runner kivo is the program itself.
    program.insert(program.end(), {kBinary, "-p", port_arg(port)});
    const auto argv = PrivateEtc::get().wrap(etc, fixture, program, mode_);
    // What gets executed is the first word of the wrapped command, not kBinary.
    return Spawn{argv.front(), argv, environment(home_.path())};
  }

  const Home home_{"email = os@kivo.test\n"};
  TempDir fixtures_;
  // Read when spawn is called, so a test that wants other permissions on the fixture has to set it
  // before that.
  mode_t mode_ = 0644;
};

TEST_F(OsRelease, NameFromTheFirstLine) {
  const std::string n65535(65535, 'N');
  struct Case {
    const char* name;
    std::string content;
    std::string os;
  };
  // An empty file has no first line and gives "Unknown", while an empty first line gives an empty
  // name. The prefix NAME=' is removed only at the start of the line, but trailing single quotes
  // go in any case: " NAME='x'" becomes " NAME='x". Double quotes and white space stay. The length
  // limit is the one for .gitconfig, with the carriage return counted.
  const std::vector<Case> cases = {
      {"empty file", "", "Unknown"},
      {"empty first line", "\nNAME='Later'\n", ""},
      {"CRLF empty first line", "\r\nNAME='Later'\n", ""},
      {"single-quoted NAME", "NAME='Void Linux'\nID=void\n", "Void Linux"},
      {"double-quoted stays whole", "NAME=\"X Y\"\nID=x\n", "NAME=\"X Y\""},
      {"other key stays whole, CR dropped", "PRETTY_NAME=\"Deb\"\r\nNAME='x'\r\n", "PRETTY_NAME=\"Deb\""},
      {"CRLF after the quote", "NAME='Void Linux'\r\n", "Void Linux"},
      {"every trailing quote dropped", "NAME='a'''\n", "a"},
      {"only the prefix", "NAME='\n", ""},
      {"prefix only at the start", " NAME='x'\n", " NAME='x"},
      {"case kept", "name='low'\n", "name='low"},
      {"white space kept", "  spaced \t\n", "  spaced \t"},
      {"no LF, markup raw", "NAME='<i>x</i>'", "<i>x</i>"},
      {"65,535-byte line", n65535 + "\n", n65535},
      {"65,535 bytes with CR", n65535.substr(1) + "\r\n", n65535.substr(1)},
      {"65,536 bytes with CR", n65535 + "\r\n", "Unknown"},
      {"65,536-byte line", n65535 + "N\n", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = free_port();
    std::string why;
    const auto facts = served_facts(spawn(Etc::file, c.content, port), port, why);
    ASSERT_TRUE(facts) << why;
    EXPECT_EQ(facts->os, c.os);
    // The address is checked as well, to show that the rest of the page does not change with the
    // file.
    EXPECT_EQ(facts->email, "os@kivo.test");
  }
}

TEST_F(OsRelease, DirectoryGivesUnknown) {
  const int port = free_port();
  std::string why;
  const auto facts = served_facts(spawn(Etc::directory, "", port), port, why);
  ASSERT_TRUE(facts) << why;
  // A directory opens but gives no line, so it is treated like an empty file and not like a
  // missing one.
  EXPECT_EQ(facts->os, "Unknown");
}

TEST_F(OsRelease, MissingFileIsFatal) {
  // No server is expected to come up, so run waits for kivo to end.
  const Outcome o = run(spawn(Etc::nothing, "", free_port()));
  EXPECT_EQ(o.status, "exit 2");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(first_line(o.err), "panic: open /etc/os-release: no such file or directory");
  EXPECT_EQ(after_first_line(o.err),
            "kivo needs /etc/os-release: the page shows the OS name from its first line\n\n"
            "start-up stopped while reading the operating-system name; nothing was served\n");
}

TEST_F(OsRelease, UnreadableFileIsFatal) {
  const std::string setpriv = "/usr/bin/setpriv";
  // Dropping privileges takes root to begin with, then the setpriv tool and a binary that the
  // lesser user can execute.
  if (!nobody_can_run_kivo() || ::access(setpriv.c_str(), X_OK) != 0)
    GTEST_SKIP() << "needs root, setpriv and a binary an unprivileged user can reach";
  home_.open_to_all();
  ::chmod(fixtures_.path().c_str(), 0755);
  // Must come before the call to spawn, which passes the mode on to the wrapper.
  mode_ = 0;
  // setpriv is given as the runner, so the namespace is set up with root's rights and only then
  // are user, group and extra groups dropped. As root kivo would be able to read the file in spite
  // of mode 0.
  const Outcome o = run(spawn(Etc::file, "NAME='Secret'\n", free_port(),
                              {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"}));
  EXPECT_EQ(o.status, "exit 2");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(first_line(o.err), "panic: open /etc/os-release: permission denied");
  // The explanation given for a missing file is absent here, since the file does exist.
  EXPECT_EQ(after_first_line(o.err),
            "\nstart-up stopped while reading the operating-system name; nothing was served\n");
}

// ---------------------------------------------------------------- HTTP

class Http : public testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    ASSERT_GT(port_, 0);
    kivo_ = start(kivo_spawn({"-p", port_arg(port_)}, environment(home_.path())));
    ASSERT_TRUE(kivo_.ready) << kivo_.process->err();
    const auto first = fetch(port_);
    ASSERT_TRUE(first && first->status == 200);
    // Taken from the running server and not written out in the test, so the checks hold for any
    // page design as long as it does not change between requests.
    page_ = first->body;
  }

  void TearDown() override {
    // A crash caused by the last request of a test would leave no other trace, so each test ends
    // by asking for the process.
    if (kivo_.process) EXPECT_TRUE(kivo_.process->running()) << "kivo ended; stderr: " << kivo_.process->err();
  }

  Connection connect(int family = AF_INET) {
    auto c = Connection::open(family, port_);
    EXPECT_TRUE(c) << "cannot connect to port " << port_;
    // Connection can be moved, and the failed case hands back an empty one so that later calls
    // have an object to work on.
    return c ? std::move(*c) : Connection();
  }

  // Checks one reply to be the page, and says which one in a failure.
  void expect_page(const std::optional<Response>& r, const std::string& what, bool head = false) {
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 200) << what;
    EXPECT_EQ(r->header("content-type"), "text/html; charset=utf-8") << what;
    EXPECT_TRUE(r->header("date")) << what;
    if (head) {
      EXPECT_EQ(r->body, "") << what;
      // The header is compared only if present, because a server may omit it in a reply to HEAD.
      if (const auto length = r->header("content-length")) EXPECT_EQ(*length, std::to_string(page_.size())) << what;
    } else {
      EXPECT_EQ(r->body, page_) << what;
    }
  }

  const Home home_{"[user]\n\temail = http@kivo.test\n"};
  int port_ = -1;
  Running kivo_;
  std::string page_;
};

TEST_F(Http, PageCarriesTheFacts) {
  EXPECT_EQ(page_.rfind("<!doctype html>", 0), 0u);
  const auto facts = page_facts(page_);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->email, "http@kivo.test");
  EXPECT_FALSE(facts->os.empty());
}

TEST_F(Http, EveryMethodAndCleanPathGetsThePage) {
  Connection c = connect();
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "BREW"}) {
    for (const char* target : {"/", "/favicon.ico", "/a/b/c", "/a/b/", "/?q=x%20y", "/a?b=c&d", "/index.html"}) {
      const std::string what = std::string(method) + " " + target;
      // An explicit length of 0 tells the server that nothing follows the head, whatever the
      // method, even the invented BREW.
      ASSERT_TRUE(c.send(request(method, target, "Content-Length: 0\r\n"))) << what;
      expect_page(c.read_response(), what);
    }
  }
  const std::vector<std::pair<const char*, std::string>> others = {
      {"another host", "GET / HTTP/1.1\r\nHost: elsewhere.invalid:99\r\n\r\n"},
      {"header names in any case", "GET / HTTP/1.1\r\nhOsT: a\r\ncontent-length: 0\r\n\r\n"},
      {"absolute-form target", "GET http://localhost/abs?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n"},
  };
  for (const auto& [what, bytes] : others) {
    ASSERT_TRUE(c.send(bytes)) << what;
    expect_page(c.read_response(), what);
  }
}

TEST_F(Http, UncleanPathsRedirectToTheCleanOne) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/../b", "/b"},         {"//x", "/x"},         {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},         {"/a/..", "/"},        {"/..", "/"},
      {"/../x", "/x"},           {"/.", "/"},           {"//", "/"},
      {"/a//b/", "/a/b/"},       {"/a/./", "/a/"},      {"/a/../b/", "/b/"},
      {"/a/../b?x=1&y", "/b?x=1&y"}, {"//x?q=a/../b", "/x?q=a/../b"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    const auto r = fetch(port_, target);
    ASSERT_TRUE(r);
    // The redirect itself is inspected, not the page it leads to. 307 asks the client to repeat
    // the same method at the new address.
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(r->header("location"), location);
  }
}

TEST_F(Http, HeadGetsHeadersWithoutBody) {
  Connection c = connect();
  ASSERT_TRUE(c.send(request("HEAD", "/") + request("GET", "/after-head")));
  expect_page(c.read_response(true), "HEAD", true);
  expect_page(c.read_response(), "GET after HEAD");
}

TEST_F(Http, OptionsAsteriskGetsAnEmptyReply) {
  Connection c = connect();
  // The asterisk is no path, so it must be neither redirected nor answered with the page. The GET
  // behind it shows that the connection goes on.
  ASSERT_TRUE(c.send(request("OPTIONS", "*") + request("GET", "/")));
  const auto r = c.read_response();
  ASSERT_TRUE(r) << c.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  expect_page(c.read_response(), "GET after OPTIONS *");
}

// Date may lag by up to a second, never more.
TEST_F(Http, DateHeaderFollowsTheClock) {
  Connection c = connect();
  for (int round = 0; round < 2; ++round) {
    if (round > 0) std::this_thread::sleep_for(2500ms);
    // The clock is read before sending and again after the whole reply, so the server wrote its
    // date between the two readings.
    const time_t before = std::time(nullptr);
    ASSERT_TRUE(c.send(request("GET", "/")));
    const auto r = c.read_response();
    const time_t after = std::time(nullptr);
    ASSERT_TRUE(r && r->header("date"));
    std::tm tm{};
    const std::string date = *r->header("date");
    const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    ASSERT_TRUE(end && *end == '\0') << date;
    const time_t when = timegm(&tm);
    EXPECT_GE(when, before - 1) << date;
    EXPECT_LE(when, after) << date;
  }
}

TEST_F(Http, Http10ClosesUnlessKeepAliveIsAsked) {
  {
    Connection c = connect();
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
    expect_page(c.read_response(), "HTTP/1.0 without Host");
    EXPECT_STREQ(to_string(c.what_next()), "closed");
  }
  {
    Connection c = connect();
    for (int i = 0; i < 3; ++i) {
      // HTTP/1.0 closes by default, so the header is repeated on each of the three requests.
      ASSERT_TRUE(c.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      expect_page(c.read_response(), "HTTP/1.0 keep-alive #" + std::to_string(i));
    }
    EXPECT_STREQ(to_string(c.what_next(200ms)), "open");
  }
}

TEST_F(Http, Http11KeepsTheConnectionUntilCloseIsAsked) {
  Connection c = connect();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(c.send(request("GET", "/n" + std::to_string(i))));
    const auto r = c.read_response();
    ASSERT_TRUE(r && r->status == 200 && r->body == page_) << "request " << i << ": " << c.error();
  }
  // Checked before close is asked for, so the close that follows can be put down to the header and
  // not to the number of requests.
  EXPECT_STREQ(to_string(c.what_next(200ms)), "open");
  ASSERT_TRUE(c.send(request("GET", "/", "Connection: close\r\n")));
  expect_page(c.read_response(), "Connection: close");
  EXPECT_STREQ(to_string(c.what_next()), "closed");
}

TEST_F(Http, PipelinedRequestsAreAnsweredInOrder) {
  Connection c = connect();
  ASSERT_TRUE(c.send(request("GET", "/one") + request("HEAD", "/") + request("GET", "/a/../b") +
                     request("OPTIONS", "*") + request("POST", "/", "Content-Length: 3\r\n") + "x=1" +
                     request("GET", "/last", "Connection: close\r\n")));
  expect_page(c.read_response(), "1: GET");
  expect_page(c.read_response(true), "2: HEAD", true);
  // Redirect and OPTIONS replies are checked by hand, since expect_page accepts only status 200
  // with the page as body. Reading them is also needed to reach the two replies behind them.
  const auto redirect = c.read_response();
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 307);
  EXPECT_EQ(redirect->header("location"), "/b");
  const auto options = c.read_response();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->body, "");
  expect_page(c.read_response(), "5: POST");
  expect_page(c.read_response(), "6: GET");
  EXPECT_STREQ(to_string(c.what_next()), "closed");
}

// A body that looks like a request must be read past, not answered.
TEST_F(Http, RequestBodiesAreReadPast) {
  const std::string smuggled = request("GET", "/smuggled");
  const auto hex = [](size_t n) { return in_format("%x", static_cast<int>(n)); };
  // The first case gives the body length in a header. The second has a chunk extension, ";ext=1",
  // and a trailer field, both to be passed over. In the third, "A" means 10 bytes, the digits 0 to
  // 9.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"Content-Length", request("POST", "/", "Content-Length: " + std::to_string(smuggled.size()) + "\r\n") + smuggled},
      {"chunked", request("POST", "/", "Transfer-Encoding: chunked\r\n") + "5;ext=1\r\nhello\r\n" +
                      hex(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\nX-Trailer: t\r\n\r\n"},
      {"chunked, upper-case hex, no trailer", request("PUT", "/", "Transfer-Encoding: chunked\r\n") + "A\r\n0123456789\r\n0\r\n\r\n"},
  };
  for (const auto& [name, first] : cases) {
    SCOPED_TRACE(name);
    Connection c = connect();
    ASSERT_TRUE(c.send(first + request("HEAD", "/", "Connection: close\r\n")));
    expect_page(c.read_response(), "the request with a body");
    expect_page(c.read_response(true), "the HEAD after it", true);
    EXPECT_STREQ(to_string(c.what_next()), "closed");
  }
}

TEST_F(Http, LargeBodyStillGetsThePage) {
  Connection c = connect();
  const std::string body(4 << 20, 'b');
  // 4 << 20 is 4,194,304 bytes, and the send is given 10 s. That it succeeds shows that the server
  // kept taking in a body it has no use for.
  ASSERT_TRUE(c.send(request("POST", "/", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body, 10s))
      << c.error();
  expect_page(c.read_response(), "POST of 4 MiB");
}

// A request head of exactly `size` bytes, blank line included.
std::string head_of_size(size_t size, bool close = true) {
  const std::string start = request("GET", "/", close ? "Connection: close\r\nX-Fill: " : "X-Fill: ");
  const std::string end = "\r\n\r\n";
  const std::string prefix = start.substr(0, start.size() - 2);  // drop the blank line's CRLF
  // Everything but the filler has a fixed length, so the result is exact to the byte, as a test of
  // a size limit needs.
  return prefix + std::string(size - prefix.size() - end.size(), 'f') + end;
}

// Large heads are served, and the connection goes on with the next request.
TEST_F(Http, RequestHeadsUpToOneMebibyteAreServed) {
  // close is passed as false for the large head, because otherwise the second request on the same
  // connection would get no answer.
  for (size_t size : {4'097, 65'536, 1'048'576}) {
    SCOPED_TRACE(size);
    Connection c = connect();
    ASSERT_TRUE(c.send(head_of_size(size, false) + request("GET", "/", "Connection: close\r\n")));
    expect_page(c.read_response(), "the large head");
    expect_page(c.read_response(), "the request after it");
  }
}

TEST_F(Http, OversizedRequestHeadGets431AndTheClientReceivesIt) {
  Connection c = connect();
  // 4,097 bytes more than the largest head that is tested as served. Heads between the two sizes
  // are not covered by these tests.
  c.send(head_of_size(1'048'576 + 4'096 + 1), 10s);
  const auto r = c.read_response();
  ASSERT_TRUE(r) << c.error();
  EXPECT_EQ(r->status, 431);
  EXPECT_STREQ(to_string(c.what_next()), "closed");
}

TEST_F(Http, MalformedRequestsGet400ThenClose) {
  const std::vector<std::pair<const char*, std::string_view>> cases = {
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n"sv},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"sv},
      {"two Host headers, cased apart", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n"sv},
      {"invalid Host value", "GET / HTTP/1.1\r\nHost: bad host\r\n\r\n"sv},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"sv},
      {"chunk longer than its size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n"sv},
      {"conflicting Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"sv},
      {"Content-Length list that disagrees", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 4\r\n\r\nabcd"sv},
      {"non-numeric Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n"sv},
      {"negative Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n"sv},
      {"control byte in a header value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\x01c\r\n\r\n"sv},
      {"NUL in a header value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\0c\r\n\r\n"sv},
      {"control byte in the target", "GET /a\x01z HTTP/1.1\r\nHost: a\r\n\r\n"sv},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n"sv},
      {"space in a header name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n"sv},
      {"header line without colon", "GET / HTTP/1.1\r\nHost: a\r\nBogus\r\n\r\n"sv},
      {"no target", "GET  HTTP/1.1\r\nHost: a\r\n\r\n"sv},
      {"bad version", "GET / HTTQ/1.1\r\nHost: a\r\n\r\n"sv},
      {"text garbage", "HELLO\r\n\r\n"sv},
      {"binary garbage", "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n"sv},
  };
  // Bytes the server will never parse are still in flight when it refuses; they must not
  // turn its close into a reset that destroys the reply.
  const std::string unread_tail(256 << 10, 'z');
  for (const auto& [name, bytes] : cases) {
    // Every case runs twice, alone and with more data behind it, on a connection of its own
    // because the server closes after a 400.
    for (const bool tail : {false, true}) {
      SCOPED_TRACE(std::string(name) + (tail ? ", then 256 KiB more" : ""));
      Connection c = connect();
      c.send(std::string(bytes) + (tail ? unread_tail : ""));
      const auto r = c.read_response();
      ASSERT_TRUE(r) << c.error();
      EXPECT_EQ(r->status, 400);
      EXPECT_STREQ(to_string(c.what_next()), "closed");
    }
  }
  // One more request on a new connection shows that the 40 refusals before it did not stop the
  // server from serving.
  expect_page(fetch(port_), "a clean request after all of them");
}

TEST_F(Http, AnswersOnIpv4AndIpv6Loopback) {
  expect_page(fetch(port_, "/", AF_INET), "127.0.0.1");
  if (!have_ipv6()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  expect_page(fetch(port_, "/", AF_INET6), "::1");
}

// Resets land while the server is still writing the pipelined replies.
TEST_F(Http, ClientsResettingMidPageLeaveTheServerServing) {
  std::string burst;
  for (int i = 0; i < 50; ++i) burst += request("GET", "/");
  for (int round = 0; round < 40; ++round) {
    Connection c = connect();
    ASSERT_TRUE(c.send(burst));
    // The multiplication is done before the division, so early rounds are not rounded down to
    // nothing. With a page of 1,000 bytes, round 1 asks for 16 + 625.
    c.read_some(16 + page_.size() * 50 * static_cast<size_t>(round) / 80);
    c.reset();
  }
  // Gives the server time to run into the last resets before it is asked for a page again.
  std::this_thread::sleep_for(200ms);
  expect_page(fetch(port_), "a client after the resets");
}

TEST_F(Http, ConcurrentClientsEachGetTheWholePage) {
  {
    Connection a = connect();
    Connection b = connect();
    // Both requests are under way before either reply is read, so the two connections are busy at
    // the same time.
    ASSERT_TRUE(a.send(request("GET", "/")) && b.send(request("GET", "/")));
    expect_page(b.read_response(), "second browser");
    expect_page(a.read_response(), "first browser");
  }
  constexpr int kClients = 8;
  constexpr int kRequests = 25;
  // Atomic because eight threads add to it. page_ needs no lock, as the threads only read it.
  std::atomic<int> whole{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto c = Connection::open(AF_INET, port_);
      for (int n = 0; c && n < kRequests && c->send(request("GET", "/")); ++n) {
        const auto r = c->read_response();
        if (r && r->status == 200 && r->body == page_) ++whole;
      }
    });
  }
  // The threads refer to local variables of this test, so all of them have to end before it
  // returns. The total is complete only after that.
  for (auto& t : clients) t.join();
  EXPECT_EQ(whole.load(), kClients * kRequests);
}

// Idle, half-sent and never-reading connections hold no one else up.
TEST_F(Http, IdleAndStalledConnectionsDoNotDelayANewClient) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1024) {
    // Takes the smaller of 1,024 and the hard limit, which an ordinary user may not exceed.
    files.rlim_cur = std::min<rlim_t>(1024, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  constexpr int kIdle = 300;
  std::vector<Connection> idle;
  std::vector<Connection> half_sent;
  for (int i = 0; i < kIdle; ++i) {
    Connection c = connect();
    ASSERT_TRUE(c.valid()) << "connection " << i;
    if (i % 2 == 0) {
      idle.push_back(std::move(c));
    } else {
      ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: lo"));
      half_sent.push_back(std::move(c));
    }
  }
  Connection stalled = connect();
  std::string flood;
  for (int i = 0; i < 4000; ++i) flood += request("GET", "/");
  // The time limit keeps the test from hanging: once kivo stops reading because its replies are
  // not taken, the send cannot finish. Its result does not matter.
  stalled.send(flood, 1s);  // the server's replies pile up unread

  expect_page(fetch(port_), "a new client");
  for (size_t i = 0; i < 10; ++i) {
    // A stalled request must still be answered once it is complete, so ten of the 150 half-sent
    // ones are finished here.
    ASSERT_TRUE(half_sent[i].send("calhost\r\nConnection: close\r\n\r\n"));
    expect_page(half_sent[i].read_response(), "completed request " + std::to_string(i));
  }
  size_t still_open = 0;
  for (auto& c : idle) still_open += c.what_next(0ms) == After::open;
  // The server must not have closed the quiet connections to make room for the others.
  EXPECT_EQ(still_open, idle.size());
}

// With its descriptors used up, kivo cannot accept: it logs, pauses, doubles the pause,
// and serves again once descriptors are free.
TEST(AcceptErrors, RunningOutOfDescriptorsIsRetried) {
  const Home home("email = accept@kivo.test\n");
  const int port = free_port();
  Spawn spawn = kivo_spawn({"-p", port_arg(port)}, environment(home.path()));
  spawn.max_files = 48;
  Running k = start(spawn);
  ASSERT_TRUE(k.ready) << k.process->err();
  // A first page before the shortage shows that 48 descriptors are enough for normal work.
  ASSERT_TRUE(fetch(port));
  {
    // Lives in a block of its own, so the connections are given up at its end and kivo can get
    // descriptors back before the next fetch.
    std::vector<Connection> hogs;
    for (int i = 0; i < 80; ++i)
      if (auto c = Connection::open(AF_INET, port, 1s)) hogs.push_back(std::move(*c));
    const auto deadline = Clock::now() + 5s;
    while (k.process->err().find("retrying in 20ms") == std::string::npos && Clock::now() < deadline)
      k.process->wait_for_out("never printed", 50ms);
  }
  const auto reply = fetch(port, "/", AF_INET);
  EXPECT_TRUE(reply && reply->status == 200);
  // Running out of descriptors must not end the process, only delay it.
  EXPECT_TRUE(k.process->running());
  const std::string err = k.process->err();
  ASSERT_FALSE(err.empty()) << "no accept error was logged";
  const std::string pause = "(5ms|10ms|20ms|40ms|80ms|160ms|320ms|640ms|1s)";
  std::istringstream lines(err);
  std::vector<std::string> pauses;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(matches(line + "\n", dated("http: Accept error: .+; retrying in " + pause))) << line;
    // The pause is the last word of the line: "...; retrying in 20ms" gives "20ms".
    pauses.push_back(line.substr(line.rfind(' ') + 1));
  }
  const std::vector<std::string> doubling = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
  ASSERT_FALSE(pauses.empty());
  EXPECT_EQ(pauses.front(), "5ms");
  EXPECT_NE(std::find(pauses.begin(), pauses.end(), "20ms"), pauses.end()) << "the pause never doubled twice";
  for (size_t i = 1; i < pauses.size(); ++i) {
    // A pause starts again at 5ms after a success, or doubles the one before it.
    const auto before = std::find(doubling.begin(), doubling.end(), pauses[i - 1]);
    // A return to 5ms is accepted at any point. Otherwise the pause must be the next entry, so
    // "20ms" may be followed by "40ms" but not by "20ms" or "80ms".
    EXPECT_TRUE(pauses[i] == "5ms" || (before != doubling.end() && pauses[i] == *(before + 1)))
        << pauses[i - 1] << " then " << pauses[i];
  }
}

}  // namespace
}  // namespace kivo::blackbox
