// kivo seen from outside: the built program run as a user runs it, its command line,
// its output and exit status, its listening and its end.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "blackbox/kivo.h"
#include "blackbox/output.h"

namespace kivo::blackbox {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Help and option errors come before anything else is looked at, so these run without HOME.
TEST(CommandLine, HelpPrintsUsageToStderrAndExitsZero) {
  struct Case {
    std::string argv0;
    std::vector<std::string> args;
  };
  // Options are read from left to right, so the valid `-p 80` ahead of `-h` changes nothing, and
  // the value in `-h=false` does not turn help off. The program names differ because the usage
  // text repeats argv[0] as given, spaces included.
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
    // Changes just the name the program is told. The file to execute is a separate field of Spawn,
    // so a path such as `/opt/k i v o` need not exist.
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
  // `quoted` is the value as the message shows it, with its quotes and escapes, hence the raw
  // strings in the table: a tab appears as a backslash and a t. Text that is not an integer gives
  // this parse error; `range` is for integers that do not fit in 64 signed bits, such as
  // 9223372036854775808, one above the largest.
  const auto bad = [](const std::string& quoted) { return "invalid value " + quoted + " for flag -p: parse error"; };
  const auto range = [](const std::string& quoted) { return "invalid value " + quoted + " for flag -p: value out of range"; };
  // The first error in reading order decides: `-x -h` reports -x and exits 2 although help
  // follows. An unknown option is named with one dash and without its value (`--verbose=1` gives
  // `-verbose`), whereas bad syntax is repeated whole (`---p=1`). `09` is a parse error because a
  // leading 0 means octal, which has no digit 9.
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
    EXPECT_EQ(o.err, c.message + "\n" + usage(kBinary));
    EXPECT_EQ(o.out, "");
  }
}

// Takes the lowest digit first and puts each new one in front: 6 gives "0", then "10", then "110".
// Zero or a negative number gives an empty string, so callers must pass a positive one.
std::string binary_digits(int n) {
  std::string s;
  for (; n > 0; n /= 2) s.insert(s.begin(), static_cast<char>('0' + n % 2));
  return s;
}

// Every spelling of one free port serves on that port and prints it in decimal.
TEST(CommandLine, IntegerSpellingsServeOnThePort) {
  const Home home("email = cli@kivo.test\n");
  const int port = free_port();
  // A port of 0 would leave `binary_digits` empty and turn the binary spellings into a bare `0b`,
  // which is a parse error.
  ASSERT_GT(port, 0);
  std::string underscored;
  // Puts one underscore between neighbouring digits, so 8080 becomes 8_0_8_0. A doubled, leading
  // or trailing underscore is refused, as the error table above shows.
  for (char d : std::to_string(port)) underscored += (underscored.empty() ? "" : "_") + std::string(1, d);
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
    // All turns use the same port, so the child of one turn has to be gone before the next starts;
    // `k` is scoped to the loop body.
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
  // 0x59d is 5*256 + 9*16 + 13 = 1437, the same as the default, and 010 is octal for 8. A repeated
  // option takes its last value. Reading stops at the first argument that is no option (`serve`, a
  // lone `-`) or at `--`, so a `-p` after one of these is ignored and an earlier one stands.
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
    // Asked before kivo starts, because afterwards kivo itself may hold 1437 and the answer would
    // be no. If another program holds the port, the page is not fetched and only the printed line
    // is checked.
    const bool default_port_free = c.port == "1437" && port_is_free(1437);
    Running k = start(kivo_spawn(c.args, environment(home.path())));
    EXPECT_TRUE(k.ready) << k.process->err();
    EXPECT_EQ(first_line(k.process->out()), "Web server is available at http://0.0.0.0:" + c.port);
    if (default_port_free) {
      const auto reply = fetch(1437);
      const auto facts = reply ? page_facts(reply->body) : std::nullopt;
      EXPECT_TRUE(facts && facts->email == "cli@kivo.test") << "no page from port 1437";
    }
  }
}

TEST(CommandLine, LastPortGivenIsTheOneServed) {
  const Home home("email = cli@kivo.test\n");
  const int first = free_port();
  const int last = free_port();
  // Nothing holds the first port while the second is chosen, so the two could be equal; the check
  // that nobody answers on `first` would then meet kivo itself.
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
  // The line shows the 0 that was asked for, not the port the system picked, so the real port has
  // to be looked up by pid below.
  EXPECT_EQ(k.process->out(), ready_lines("0"));
  std::vector<int> ports;
  // Ready lines are printed before listening starts, so the socket may not exist yet. Up to 100
  // looks with pauses of 20 ms allow about two seconds for it.
  for (int i = 0; i < 100 && ports.empty(); ++i) {
    ports = listening_ports(k.process->pid());
    if (ports.empty()) std::this_thread::sleep_for(20ms);
  }
  // Must end the test here when the list is empty, since `front()` on an empty vector is
  // undefined.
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
  ASSERT_TRUE(k.ready) << "no ready lines while running; stdout: " << k.process->out();
  // Standard output to a pipe is fully buffered by default, and an exit would flush it. That the
  // process still runs shows the lines were written out at once and not by its ending.
  EXPECT_TRUE(k.process->running());
  EXPECT_EQ(k.process->out(), ready_lines(port_arg(port)));
  EXPECT_TRUE(fetch(port));
  EXPECT_EQ(k.process->err(), "");
}

TEST(Console, StdoutWithNoReaderEndsByBrokenPipe) {
  const Home home("email = console@kivo.test\n");
  Spawn spawn = kivo_spawn({"-p", port_arg(free_port())}, environment(home.path()));
  spawn.stdout_to = StdoutTo::broken_pipe;
  // The default action of SIGPIPE ends the process at a write to a pipe without a reader, so the
  // status names a signal and not an exit code. A server that ignored the signal would go on
  // serving, and `run` waits for an end.
  EXPECT_EQ(run(spawn).status, "signal " + std::to_string(SIGPIPE));
}

TEST(Console, FailedStdoutWritesAreIgnored) {
  const Home home("email = console@kivo.test\n");
  const int port = free_port();
  Spawn spawn = kivo_spawn({"-p", port_arg(port)}, environment(home.path()));
  spawn.stdout_to = StdoutTo::dev_full;
  // Writes to /dev/full fail with "no space left", so ready lines never reach the test. The child
  // is therefore created directly, without `start`, and a fetched page is the proof that it
  // serves.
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
  // A listener on either wildcard address must be enough to make kivo's own bind fail. The IPv6
  // turn is passed over on machines without IPv6.
  for (const Case c : {Case{"[::]", AF_INET6}, Case{"0.0.0.0", AF_INET}}) {
    SCOPED_TRACE(c.holder);
    if (c.family == AF_INET6 && !have_ipv6()) continue;
    const int port = free_port();
    const int holder = listen_on(c.family, port);
    ASSERT_GE(holder, 0);
    // The holder's socket stays open until `run` has returned; closed sooner, it would free the
    // port and kivo would serve instead of ending.
    const Outcome o = run(kivo_spawn({"-p", port_arg(port)}, environment(home.path())));
    ::close(holder);
    EXPECT_EQ(o.status, "exit 1");
    EXPECT_EQ(o.out, ready_lines(port_arg(port)));
    EXPECT_TRUE(matches(o.err, dated("listen tcp :" + port_arg(port) + ": bind: address already in use"))) << o.err;
  }
}

TEST(Listen, PortsNoTcpPortCanBeAreInvalid) {
  const Home home("email = listen@kivo.test\n");
  // 65535 is the largest TCP port, so 65536 is the first one too high. The two longest values are
  // the limits of a signed 64-bit integer: option reading accepts them, so the failure comes at
  // listening, with status 1 after the ready lines, and not as an option error with status 2.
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
  // In a POSIX TZ string the sign counts westwards, the reverse of the usual notation: KIV-05:30
  // is 5 h 30 min ahead of UTC (+19800 s) and KIV+07 is 7 h behind (-25200 s).
  for (const Case c : {Case{"UTC", 0}, Case{"KIV-05:30", 5 * 3600 + 30 * 60}, Case{"KIV+07", -7 * 3600}}) {
    SCOPED_TRACE(c.tz);
    const time_t before = std::time(nullptr);
    // Port 70000 is refused without touching the network, which yields one log line and an exit in
    // any time zone.
    const Outcome o = run(kivo_spawn({"-p", "70000"}, environment(home.path(), c.tz)));
    const time_t after = std::time(nullptr);
    const auto logged = logged_time(o.err);
    ASSERT_TRUE(logged) << o.err;
    // The logged clock time, taken as seconds, differs from UTC by the zone's offset. The run lies
    // between `before` and `after`, and one second of slack on both sides covers rounding to whole
    // seconds.
    EXPECT_GE(*logged, before + c.offset - 1);
    EXPECT_LE(*logged, after + c.offset + 1);
  }
}

TEST(Listen, PrivilegedPortWithoutPrivilegeIsDenied) {
  std::ifstream start_file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  // Stays in force when the file cannot be opened, since a failed stream leaves the variable
  // untouched; 1024 is the kernel's default.
  int unprivileged_start = 1024;
  start_file >> unprivileged_start;
  if (unprivileged_start <= 80) GTEST_SKIP() << "port 80 needs no privilege on this machine";
  const Home home("email = listen@kivo.test\n");
  // The child may run as another user, who must still be able to read .gitconfig; otherwise it
  // would end with status 2 before reaching the bind.
  home.open_to_all();
  Spawn spawn = kivo_spawn({"-p", "80"}, environment(home.path()));
  // Root may bind low ports, so a suite run by root has to give up that right for the child; any
  // other user runs it as is.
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
    Running first = start(spawn);
    ASSERT_TRUE(first.ready);
    // This connection is still open when the server is killed, so the server's side closes first,
    // and that is the side left in TIME_WAIT. Without it there would be nothing lingering on the
    // port for the second process to meet.
    auto c = Connection::open(AF_INET, port);
    ASSERT_TRUE(c && c->send(request("GET", "/")) && c->read_response());
    EXPECT_EQ(describe_status(first.process->kill_and_reap()), "signal 9");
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
    // The status is death by the signal itself, not an exit code: for SIGTERM it reads "signal
    // 15". A handler that exited with 0 would fail here.
    EXPECT_EQ(describe_status(k.process->wait_exit(5s)), "signal " + std::to_string(sig));
    EXPECT_EQ(k.process->out(), ready_lines(port_arg(port)));
    EXPECT_EQ(k.process->err(), "");
  }
}

}  // namespace
}  // namespace kivo::blackbox
