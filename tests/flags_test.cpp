/*
 * Runs tables of inputs through parse_flags, parse_int64, quote and usage_text and compares the
 * whole result, error wording included. The flag tables share expect_outcomes, while the number
 * and quoting tables loop over their own rows. The tables are linked: a fail message from
 * parse_flags carries the same "parse error" or "value out of range" text that parse_int64
 * returns, and shows the bad value in the escaped form that quote produces. A change to that
 * wording or escaping therefore shows up in more than one test. The tests share no mutable state
 * and can run in any order.
 */
#include "flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {
namespace {

using Action = FlagsOutcome::Action;

// One row of a flag table. Rows are brace-initialized by position, so reordering these members
// changes what every row means.
struct ParseCase {
  // Arguments without the program name: an empty list means nothing was passed. The views own no
  // text, so a row must be built from strings that outlive it, as literals do.
  std::vector<std::string_view> args;
  Action action;
  // Compared only when action is serve; help and fail rows put 0 here as filler. The 64-bit type
  // lets rows hold values such as -5 and 70000, which flag reading accepts without a port range
  // check.
  std::int64_t port;
  // The exact text expected, empty for serve and help.
  std::string message;
};

// Brackets each argument so that empty ones and inner spaces stay visible in a failure: {"", "-p"}
// gives "args: [] [-p]".
std::string describe(const std::vector<std::string_view>& args) {
  std::string text = "args:";
  // The std::string copy is needed because a literal and a string_view cannot be joined with +.
  for (std::string_view arg : args) text += " [" + std::string(arg) + "]";
  return text;
}

// Checks each row with EXPECT, not ASSERT, so one bad row does not hide the rest. Failures all
// point at the lines in this loop, so the describe text is what tells which row failed.
void expect_outcomes(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    const FlagsOutcome got = parse_flags(c.args);
    EXPECT_EQ(got.action, c.action) << describe(c.args);
    EXPECT_EQ(got.message, c.message) << describe(c.args);
    // After help or fail the settings are left unchecked: {"-p", "80", "-h"} reads a port before
    // help, and no value is required of it.
    if (c.action == Action::serve) {
      EXPECT_EQ(got.settings.port, c.port) << describe(c.args);
    }
  }
}

// One dash or two mean the same, and the value may follow "=" or be the next argument. With no -p
// the port is 1437, and when -p is repeated the last one wins. Values use the integer syntax of
// parse_int64, so "010" is octal 8 and "0x59d" is 5*256 + 9*16 + 13 = 1437.
TEST(ParseFlags, ReadsThePortInEveryForm) {
  expect_outcomes({
      {{}, Action::serve, 1437, ""},
      {{"-p", "80"}, Action::serve, 80, ""},
      {{"--p", "80"}, Action::serve, 80, ""},
      {{"-p=80"}, Action::serve, 80, ""},
      {{"--p=80"}, Action::serve, 80, ""},
      {{"-p=0x59d"}, Action::serve, 1437, ""},
      {{"-p", "010"}, Action::serve, 8, ""},
      {{"-p", "0"}, Action::serve, 0, ""},
      {{"-p", "70000"}, Action::serve, 70000, ""},
      // The next argument is the value whatever it looks like.
      {{"-p", "-5"}, Action::serve, -5, ""},
      {{"-p", "80", "-p", "81"}, Action::serve, 81, ""},
      {{"-p=80", "--p", "0b1"}, Action::serve, 1, ""},
  });
}

// A plain word, an empty argument, "-" and "--" each end option reading. Options before that point
// keep their effect and everything after it goes unexamined, which is why "-p bad" and "-q" after
// "extra" cause no failure.
TEST(ParseFlags, StopsReadingAtTheFirstNonOption) {
  expect_outcomes({
      {{"serve", "-p", "80"}, Action::serve, 1437, ""},
      {{"-p", "80", "extra", "-p", "bad", "-q"}, Action::serve, 80, ""},
      {{"--", "-p", "80"}, Action::serve, 1437, ""},
      {{"-p", "80", "--", "-q"}, Action::serve, 80, ""},
      {{"-", "-p", "80"}, Action::serve, 1437, ""},
      {{"-p", "80", "-", "-h"}, Action::serve, 80, ""},
      {{"", "-p", "80"}, Action::serve, 1437, ""},
  });
}

// Arguments are handled left to right, so whichever comes first, help or a mistake, decides the
// outcome. Text after "=" is ignored for help, even when empty.
TEST(ParseFlags, HelpInAnyFormWinsOnceRead) {
  expect_outcomes({
      {{"-h"}, Action::help, 0, ""},
      {{"--h"}, Action::help, 0, ""},
      {{"-help"}, Action::help, 0, ""},
      {{"--help"}, Action::help, 0, ""},
      {{"-h=1"}, Action::help, 0, ""},
      {{"--help="}, Action::help, 0, ""},
      {{"-help=anything=else"}, Action::help, 0, ""},
      {{"-p", "80", "-h"}, Action::help, 0, ""},
      // Reading stops at help, so later mistakes are never seen...
      {{"-h", "-q"}, Action::help, 0, ""},
      {{"-help", "-p"}, Action::help, 0, ""},
      // ...and earlier ones stop reading before help is reached.
      {{"-q", "-h"}, Action::fail, 0, "flag provided but not defined: -q"},
      {{"-p", "x", "--help"}, Action::fail, 0, "invalid value \"x\" for flag -p: parse error"},
      // As the value of -p, "-h" is just a malformed number.
      {{"-p", "-h"}, Action::fail, 0, "invalid value \"-h\" for flag -p: parse error"},
  });
}

// Messages name an option with a single dash and without its value, so "--quiet=1" is reported as
// -quiet, while a syntax error repeats the argument as typed. A missing value differs from an
// empty one: a final "-p" needs an argument, but "-p=" has the value "" and fails to parse. Only
// the first "=" splits, so "-p=1=2" has the value "1=2".
TEST(ParseFlags, ReportsEachOptionError) {
  expect_outcomes({
      {{"-p"}, Action::fail, 0, "flag needs an argument: -p"},
      {{"--p"}, Action::fail, 0, "flag needs an argument: -p"},
      {{"-p", "80", "-p"}, Action::fail, 0, "flag needs an argument: -p"},
      {{"-p="}, Action::fail, 0, "invalid value \"\" for flag -p: parse error"},
      {{"-p", ""}, Action::fail, 0, "invalid value \"\" for flag -p: parse error"},
      {{"-p=1=2"}, Action::fail, 0, "invalid value \"1=2\" for flag -p: parse error"},
      {{"-p", "0x_"}, Action::fail, 0, "invalid value \"0x_\" for flag -p: parse error"},
      {{"-p", "9223372036854775808"},
       Action::fail,
       0,
       "invalid value \"9223372036854775808\" for flag -p: value out of range"},
      {{"-p", "\"a\tb\xff\""},
       Action::fail,
       0,
       "invalid value \"\\\"a\\tb\\xff\\\"\" for flag -p: parse error"},
      {{"-q"}, Action::fail, 0, "flag provided but not defined: -q"},
      {{"--quiet=1"}, Action::fail, 0, "flag provided but not defined: -quiet"},
      {{"-P", "80"}, Action::fail, 0, "flag provided but not defined: -P"},
      {{"-port", "80"}, Action::fail, 0, "flag provided but not defined: -port"},
      {{"-p", "80", "-x=1"}, Action::fail, 0, "flag provided but not defined: -x"},
      {{"---p=1"}, Action::fail, 0, "bad flag syntax: ---p=1"},
      {{"---"}, Action::fail, 0, "bad flag syntax: ---"},
      {{"-=1"}, Action::fail, 0, "bad flag syntax: -=1"},
      {{"--=1"}, Action::fail, 0, "bad flag syntax: --=1"},
      {{"-="}, Action::fail, 0, "bad flag syntax: -="},
  });
}

// A leading 0x, 0o or 0b, in either case, picks the base, and a bare leading 0 means octal. An
// underscore may sit between digits or straight after the prefix. For example, "0xAbC" is 10*256 +
// 11*16 + 12 = 2748. The magnitude of min is one more than max, so it is accepted only with a
// minus sign and cannot be built as a positive int64 and then negated.
TEST(ParseInt64, AcceptsEverySyntax) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::string_view text;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"1437", 1437},
      {"+1437", 1437},
      {"-1437", -1437},
      {"0x59d", 1437},
      {"0X59D", 1437},
      {"0xAbC", 2748},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"010", 8},
      {"00", 0},
      {"-010", -8},
      {"1_000", 1000},
      {"1_2_3", 123},
      {"0_7", 7},
      {"0x_1f", 31},
      {"0b_1_0", 2},
      {"0o_7", 7},
      {"-0x_1", -1},
      {"+0_7", 7},
      {"9223372036854775807", max},
      {"-9223372036854775808", min},
      {"0x7fff_ffff_ffff_ffff", max},
      {"-0x8000000000000000", min},
      {"0777777777777777777777", max},
      {"-0o1000000000000000000000", min},
      {"0b111111111111111111111111111111111111111111111111111111111111111", max},
      {"000000000000000000000000000000001", 1},
  };
  for (const auto& c : cases) {
    const Result<std::int64_t> got = parse_int64(c.text);
    // Stops the test at the first refused row, so value() is read only from a success. The
    // streamed error() is evaluated only when the assertion fails.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text;
    EXPECT_EQ(got.value(), c.want) << c.text;
  }
}

// Bad syntax takes precedence over overflow, so the parser cannot report a range error as soon as
// the digits grow too large; it has to look at the rest of the text first.
TEST(ParseInt64, RejectsMalformedTextAsParseError) {
  const std::string_view cases[] = {
      "", "+", "-", "_1", "1_", "1__0", "-_1", "+_1", "_0x1",
      // A prefix needs digits, and underscores still need a digit after them.
      "0x", "0X", "0o", "0b", "0b_", "0x_", "0x1_", "0x__1", "0_", "0__7", "0_x1",
      // Digits outside the base.
      "08", "09", "0o8", "0b2", "0xg", "1a", "12f",
      // Anything else that is not an integer.
      " 1", "1 ", "+-1", "--1", "-+1", "1.0", "1e3", "0x1p3", "\xd9\xa1", "1\n",
      // Malformed even though the digits alone would overflow.
      "99999999999999999999_",
      "0x1ffffffffffffffffg",
      "-0b1__0000000000000000000000000000000000000000000000000000000000000000",
  };
  for (std::string_view text : cases) {
    const Result<std::int64_t> got = parse_int64(text);
    // The brackets reveal empty text and stray spaces such as "1 ".
    ASSERT_FALSE(got.ok()) << "[" << text << "] gave " << got.value();
    EXPECT_EQ(got.error().text, "parse error") << "[" << text << "]";
  }
}

// Covers the first value past each limit as well as larger ones. 18446744073709551616 is 2^64,
// which would wrap to 0 in an unsigned 64-bit accumulator and look valid if overflow went
// unnoticed.
TEST(ParseInt64, RejectsWellFormedValuesOutsideTheRange) {
  const std::string_view cases[] = {
      "9223372036854775808",
      "-9223372036854775809",
      "+9223372036854775808",
      "99999999999999999999",
      "18446744073709551616",
      "0x8000000000000000",
      "-0x8000000000000001",
      "0x1_0000_0000_0000_0000",
      "01000000000000000000000",
      "0b1000000000000000000000000000000000000000000000000000000000000000",
  };
  for (std::string_view text : cases) {
    const Result<std::int64_t> got = parse_int64(text);
    ASSERT_FALSE(got.ok()) << text << " gave " << got.value();
    EXPECT_EQ(got.error().text, "value out of range") << text;
  }
}

TEST(Quote, EscapesWhatWouldNotShow) {
  const struct {
    // A view made from a plain literal ends at the first NUL, so the row with \x00 passes its
    // length of 5. Hex escapes also take every hex digit that follows, which is why "\xe2\x82" "A"
    // is split in two.
    std::string_view bytes;
    // Raw literals here hold the backslashes that quote must emit, not the characters they stand
    // for.
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Valid UTF-8 that shows stays as it is, up to four-byte sequences.
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xef\xbf\xbd\xc2\xa1",
       "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xef\xbf\xbd\xc2\xa1\""},
      // C1 controls, the soft hyphen, and spaces and format characters beyond ASCII.
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\x9f", R"("\u009f")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe1\x9a\x80", R"("\u1680")"},
      {"\xe2\x80\x80\xe2\x80\x8b\xe2\x80\x8f", R"("\u2000\u200b\u200f")"},
      {"\xe2\x80\xa8\xe2\x80\xae\xe2\x80\xaf", R"("\u2028\u202e\u202f")"},
      {"\xe2\x81\x9f\xe2\x81\xa4", R"("\u205f\u2064")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xe2\x80\x90\xe2\x81\x9e", "\"\xe2\x80\x90\xe2\x81\x9e\""},  // neighbours that show
      // Bidirectional isolates and the Arabic letter mark, which can reorder a terminal line.
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", R"("\u2066\u2067\u2068\u2069")"},
      {"\xd8\x9c", R"("\u061c")"},
      // Other format characters: the Mongolian vowel separator, interlinear annotation marks.
      {"\xe1\xa0\x8e", R"("\u180e")"},
      {"\xef\xbf\xb9\xef\xbf\xba\xef\xbf\xbb", R"("\ufff9\ufffa\ufffb")"},
      // Private use, in the basic plane and beyond it.
      {"\xee\x80\x80\xef\xa3\xbf", R"("\ue000\uf8ff")"},
      {"\xf3\xb0\x80\x80\xf4\x8f\xbf\xbd", R"("\U000f0000\U0010fffd")"},
      // Unassigned, and noncharacters.
      {"\xcd\xb8\xf0\xaf\xbf\xbd", R"("\u0378\U0002fffd")"},
      {"\xef\xb7\x90\xef\xbf\xbe\xef\xbf\xbf\xf0\x9f\xbf\xbf",
       R"("\ufdd0\ufffe\uffff\U0001ffff")"},
      // Tag characters: the language tag and the tag letters.
      {"\xf3\xa0\x80\x81\xf3\xa0\x81\xa1\xf3\xa0\x81\xbf",
       R"("\U000e0001\U000e0061\U000e007f")"},
      // Line and paragraph separators; the ideographic space is a separator too.
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // What shows: letters, marks (a combining acute after e), numbers, punctuation, symbols.
      {"e\xcc\x81\xd9\xa3\xe2\x80\x94\xe2\x82\xac\xf0\x9d\x94\xb8",
       "\"e\xcc\x81\xd9\xa3\xe2\x80\x94\xe2\x82\xac\xf0\x9d\x94\xb8\""},
      // Invalid UTF-8, byte by byte: stray, truncated, overlong, surrogate, too large.
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\x80", R"("\x80")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xe2\x82" "A", R"("\xe2\x82A")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xc1\xbf", R"("\xc1\xbf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xf0\x80\x80\xaf", R"("\xf0\x80\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xed\xbf\xbf", R"("\xed\xbf\xbf")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      // An invalid byte does not swallow the valid character after it.
      {"\xe2\xc3\xa9", "\"\\xe2\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.bytes), c.want) << c.want;
  }
}

// The given name replaces only the one in the first line; the description still says kivo. The
// default printed here has to agree with the port parse_flags returns for no arguments.
TEST(UsageText, NamesTheProgramAsInvoked) {
  EXPECT_EQ(usage_text("kivo"),
            "Usage of kivo:\n"
            "  -p int\n"
            "    \tset the port for kivo to use (default 1437)\n");
  // A path is printed whole, not cut down to its last component.
  EXPECT_EQ(usage_text("./build/release/kivo"),
            "Usage of ./build/release/kivo:\n"
            "  -p int\n"
            "    \tset the port for kivo to use (default 1437)\n");
}

}  // namespace
}  // namespace kivo
