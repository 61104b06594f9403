/*
 * Checks how an operating system name and an email address are read out of text files, from the
 * splitting into lines up to the opening of real files. Most tests feed a LineReader from
 * scripted(), a fake read function that replays given bytes and errno values, so that refills,
 * interruptions and failures come at chosen points. The string steps on their own, such as
 * trimming and path joining, run from tables of input and expected output. The FactFiles tests
 * then run read_os_name() and read_email() on real paths inside a temporary directory made for
 * each test.
 */
#include "facts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo {
namespace {

// One answer of a faked read: bytes, or a failure with `err` as errno.
struct Step {
  std::string data;
  int err = 0;
};

// Hands out the steps in order, at most `chunk` bytes per call, then the end.
ReadFunction scripted(std::vector<Step> steps, std::size_t chunk = SIZE_MAX) {
  struct State {
    std::vector<Step> steps;
    std::size_t step = 0;
    std::size_t offset = 0;
  };
  // The lambda shares its state through a pointer, so a copy of it goes on from the same place
  // instead of replaying the steps from the start.
  auto state = std::make_shared<State>(State{std::move(steps)});
  return [state, chunk](char* buffer, std::size_t size) -> ssize_t {
    if (state->step == state->steps.size()) return 0;
    Step& current = state->steps[state->step];
    if (current.err != 0) {
      // The failure is used up before it is reported, so a caller that tries again after EINTR
      // gets the next step rather than the same error.
      ++state->step;
      errno = current.err;
      return -1;
    }
    // A call never crosses into the next step. An empty step without an error yields 0 bytes,
    // which reads as the end of the input; the cases with an empty text come out that way.
    const std::size_t count = std::min({size, chunk, current.data.size() - state->offset});
    std::memcpy(buffer, current.data.data() + state->offset, count);
    state->offset += count;
    if (state->offset == current.data.size()) {
      ++state->step;
      state->offset = 0;
    }
    return static_cast<ssize_t>(count);
  };
}

std::vector<std::string> all_lines(LineReader& reader) {
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.emplace_back(*line);
  return lines;
}

std::vector<std::string> lines_of(const std::string& text, std::size_t chunk = SIZE_MAX) {
  LineReader reader(scripted({{text}}, chunk));
  return all_lines(reader);
}

std::string x(std::size_t count) { return std::string(count, 'x'); }

using Lines = std::vector<std::string>;

// A line may hold 65535 bytes before its newline, and a carriage return counts towards them: 65534
// x's and "\r\n" pass, 65535 x's and "\r\n" do not. A line that is too long ends the reading, so
// nothing after it comes out either. One "\r" at the end of a line is dropped, so "a\r\r\n" gives
// "a\r".
TEST(LineReader, SplitsAndLimitsLinesWhateverTheReadSizes) {
  const struct {
    std::string input;
    Lines expected;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\nb\r", {"a", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"a\r\r\n", {"a\r"}},
      {"\n\r\n\r", {"", "", ""}},
      {x(65535) + "\nz", {x(65535), "z"}},
      {x(65536) + "\nz", {}},
      {"a\n" + x(65536) + "\nz\n", {"a"}},
      {x(65534) + "\r\nz", {x(65534), "z"}},
      {x(65535) + "\r\nz", {}},
      {x(65535), {x(65535)}},
      {x(65536), {}},
      {x(65534) + "\r", {x(65534)}},
      {x(65535) + "\r", {}},
  };
  for (const auto& c : cases) {
    // With one byte per read, a "\r" and its "\n" always arrive in different reads.
    for (std::size_t chunk : {SIZE_MAX, std::size_t{7}, std::size_t{1}}) {
      EXPECT_EQ(lines_of(c.input, chunk), c.expected)
          << "input of " << c.input.size() << " bytes, read " << chunk << " at a time";
    }
  }
}

TEST(LineReader, KeepsLinesWholeAcrossManyBufferRefills) {
  std::string text;
  Lines expected;
  for (int i = 0; i < 3000; ++i) {
    // The leading number makes each line differ from the others, so a lost, repeated or swapped
    // line shows. The text comes to about 763 KB, more than eleven times the longest line allowed.
    expected.push_back(std::to_string(i) + x(i % 500));
    text += expected.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  for (std::size_t chunk : {SIZE_MAX, std::size_t{4093}, std::size_t{7}}) {
    EXPECT_EQ(lines_of(text, chunk), expected) << chunk;
  }
}

// The steps after an EIO hold good lines on purpose: if "c" came out, the reader would have gone
// on past the failure. An unfinished last line counts at a true end of input, as "b" does in
// "a\nb", but not when an error cuts it short.
TEST(LineReader, ReadErrorEndsReadingButInterruptionsAreRetried) {
  const struct {
    std::vector<Step> steps;
    Lines expected;
  } cases[] = {
      {{{"a\n"}, {"", EINTR}, {"b\n"}}, {"a", "b"}},
      {{{"", EIO}, {"a\n"}}, {}},
      {{{"a\nb\n"}, {"", EIO}, {"c\n"}}, {"a", "b"}},
      // A line cut short by the failure is not a line.
      {{{"a\nbc"}, {"", EIO}, {"d\n"}}, {"a"}},
  };
  for (const auto& c : cases) {
    LineReader reader(scripted(c.steps));
    EXPECT_EQ(all_lines(reader), c.expected);
  }
}

// Two separate cuts: a leading NAME=' goes only where the line starts with exactly that, and
// closing single quotes go however many there are, even without the prefix. The prefix is cut
// first; otherwise "NAME='" would lose its quote and leave "NAME=" instead of nothing. An empty
// first line gives an empty name, while no line at all gives "Unknown".
TEST(OsName, FromTheFirstLineOnly) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", "Unknown"},
      {"\nNAME='Later'\n", ""},
      {"NAME='Void Linux'\n", "Void Linux"},
      {"NAME=\"Debian GNU/Linux\"\nID=debian\n", "NAME=\"Debian GNU/Linux\""},
      {"NAME='Void'\r\n", "Void"},
      {"NAME='  spaced \t'", "  spaced \t"},
      {"NAME='it''s'''", "it''s"},
      {"NAME='", ""},
      {"'''", ""},
      {"NAME=Plain", "NAME=Plain"},
      {" NAME='Lead'", " NAME='Lead"},
      {"name='lower'", "name='lower"},
      {"NAME='\xff\xfe'", "\xff\xfe"},
      {x(65536) + "\n", "Unknown"},
  };
  for (const auto& c : cases) {
    LineReader reader(scripted({{c.input}}));
    EXPECT_EQ(os_name_from(reader), c.expected) << c.input.substr(0, 40);
  }
}

TEST(TrimSpace, AsciiAndUnicodeSpaceButNeverInvalidUtf8) {
  const std::string unicode_spaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x85",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80", " ",            "\t",           "\n",           "\v",
      "\f",           "\r",
  };
  for (const std::string& space : unicode_spaces) {
    EXPECT_EQ(trim_space(space + space + "a b" + space), "a b") << space;
  }
  // These bytes would pass for white space only under loose decoding: \xC0\xA0, for one, works out
  // to U+0020 but is not valid UTF-8. Literals are split after a hex escape because the "a" that
  // follows would be taken as another hex digit.
  const struct {
    std::string input;
    std::string expected;
  } kept[] = {
      {"\x85" "a\xA0", "\x85" "a\xA0"},                  // continuation bytes alone
      {"\xE2\x80" "a\xE2\x80", "\xE2\x80" "a\xE2\x80"},  // cut-short sequences
      {"\xE0\x80\xA0" "a", "\xE0\x80\xA0" "a"},          // an overlong space
      {"\xC0\xA0" "a", "\xC0\xA0" "a"},                  // an overlong space
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},          // zero width space is not white space
      {"\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a"},          // neither is the Mongolian vowel separator
      {"a\xE2\xC2\xA0", "a\xE2"},                        // a valid space after an invalid byte
      {" \x1c\x1f ", "\x1c\x1f"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : kept) EXPECT_EQ(trim_space(c.input), c.expected);
}

// The key "email = " is looked for in the line as read, then the line is trimmed, and only then is
// the key cut from its front. So "email = " matches but trims to "email =", which no longer starts
// with the key and is returned whole, as is a line with text before the key. Nothing is trimmed
// after the cut, hence " two@x". The key takes 8 bytes, so 65527 more just fit in a line of 65535.
TEST(Email, FirstLineHoldingTheKeyAnywhere) {
  const std::string none(placeholder_email);
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", none},
      {"[user]\n\tname = Me\n\temail = me@example.org\n", "me@example.org"},
      {"[user]\n\temail = me@example.org\r\n", "me@example.org"},
      {"email=me@x\nemail =me@x\nemail= me@x\nEMAIL = me@x\nemail  = me@x\n", none},
      {"email = first@x\nemail = second@x\n", "first@x"},
      {"# email = commented@x\n", "# email = commented@x"},
      {"[other \"section\"]\n  email = s@x\n", "s@x"},
      {"name = email = n@x\n", "name = email = n@x"},
      {"\xE3\x80\x80\temail = u@x\xC2\xA0\xE2\x80\xAF\n", "u@x"},
      {"email =  two@x\n", " two@x"},
      {"email = \n", "email ="},
      {"\temail = ", "email ="},
      {"email = a\xff\n", "a\xff"},
      {x(65535) + "\nemail = after@x\n", "after@x"},
      {x(65534) + "\r\nemail = after@x\n", "after@x"},
      {x(65536) + "\nemail = after@x\n", none},
      {x(65535) + "\r\nemail = after@x\n", none},
      {"email = " + x(65527) + "\n", x(65527)},
      {"email = " + x(65528) + "\n", none},
  };
  for (const auto& c : cases) {
    LineReader reader(scripted({{c.input}}));
    EXPECT_EQ(email_from(reader), c.expected) << c.input.substr(0, 40);
  }
}

TEST(Email, StopsReadingAtTheMatch) {
  int reads_after_match = 0;
  bool matched_sent = false;
  // The first read delivers the matching line with its newline, so no other is needed. A further
  // read is counted and told the end, which makes a failure show as a count rather than a hang.
  LineReader reader([&](char* buffer, std::size_t size) -> ssize_t {
    if (matched_sent) {
      ++reads_after_match;
      return 0;
    }
    matched_sent = true;
    const std::string_view text = "email = a@x\n";
    std::memcpy(buffer, text.data(), std::min(size, text.size()));
    return static_cast<ssize_t>(text.size());
  });
  EXPECT_EQ(email_from(reader), "a@x");
  EXPECT_EQ(reads_after_match, 0);
}

// Paths are cleaned as text, since none of these directories is created here. A ".." removes the
// name before it, vanishes at the root, and stays where a relative path has nothing left to
// remove.
TEST(GitconfigPath, JoinsAndCleans) {
  const struct {
    std::string_view home;
    std::string_view expected;
  } cases[] = {
      {"/", "/.gitconfig"},
      {"/home/me", "/home/me/.gitconfig"},
      {"/home/me/", "/home/me/.gitconfig"},
      {"//home//me//", "/home/me/.gitconfig"},
      {"/home/me/../you", "/home/you/.gitconfig"},
      {"/..", "/.gitconfig"},
      {"a/../b", "b/.gitconfig"},
      {"..", "../.gitconfig"},
      {".", ".gitconfig"},
      {"rel/", "rel/.gitconfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(gitconfig_path(c.home), c.expected) << c.home;
}

TEST(HomeDirectory, UnsetOrEmptyIsAnError) {
  // The cast gives both list elements one type; a bare nullptr beside a string literal would not
  // compile here.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    const Result<std::string> result = home_directory(home);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "$HOME is not defined");
  }
  const Result<std::string> result = home_directory("/home/me/");
  ASSERT_TRUE(result);
  // The trailing slash is kept; gitconfig_path() is what cleans it away.
  EXPECT_EQ(result.value(), "/home/me/");
}

TEST(ErrorCause, LowerCaseSystemDescription) {
  EXPECT_EQ(error_cause(ENOENT), "no such file or directory");
  EXPECT_EQ(error_cause(EACCES), "permission denied");
  EXPECT_EQ(error_cause(EISDIR), "is a directory");
  // A number without a system description is given as the number itself.
  EXPECT_EQ(error_cause(99999), "errno 99999");
}

// The listing holds a descriptor of its own while it runs, so the count includes it. Only a
// comparison of two counts means anything.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

class FactFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/kivo-facts-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Only one test makes "locked". In the others this call fails, and the error_code argument
    // keeps it from throwing.
    std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string write(const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the text is in
    // the file before its path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  std::filesystem::path dir_;
};

TEST_F(FactFiles, ReadsRealFilesThroughSymlinksAndClosesThem) {
  const std::string os = write("os-release", "NAME='Test OS'\nID=test\n");
  const std::string config = write("config", "[user]\n\temail = file@example.org\n");
  std::filesystem::create_symlink(config, dir_ / ".gitconfig");
  // Counted once the files and the link exist, so that only the two reads lie between the counts.
  const std::size_t before = open_descriptor_count();

  const Result<std::string> name = read_os_name(os);
  const Result<std::string> email = read_email(gitconfig_path(dir_.string() + "/"));
  ASSERT_TRUE(name) << name.error().text;
  ASSERT_TRUE(email) << email.error().text;
  EXPECT_EQ(name.value(), "Test OS");
  EXPECT_EQ(email.value(), "file@example.org");
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(FactFiles, MissingFileIsAnOpenError) {
  const std::string missing = (dir_ / "missing").string();
  const Result<std::string> name = read_os_name(missing);
  const Result<std::string> email = read_email(missing);
  ASSERT_FALSE(name);
  ASSERT_FALSE(email);
  EXPECT_EQ(name.error().text, "open " + missing + ": no such file or directory");
  EXPECT_EQ(email.error().text, "open " + missing + ": no such file or directory");
}

TEST_F(FactFiles, UnreadableFileIsAnOpenError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens files whatever their mode";
  // The file holds a matching line, so a read that got through would return an address instead of
  // an error.
  const std::string locked = write("locked", "email = hidden@x\n");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  const Result<std::string> email = read_email(locked);
  ASSERT_FALSE(email);
  EXPECT_EQ(email.error().text, "open " + locked + ": permission denied");
}

// Linux lets a directory be opened for reading but fails the read itself. A failed read just ends
// the lines, so both calls succeed with their fallback values, where a failed open is an error.
TEST_F(FactFiles, DirectoryOpensButYieldsNoLine) {
  const Result<std::string> name = read_os_name(dir_.string());
  const Result<std::string> email = read_email(dir_.string());
  ASSERT_TRUE(name) << name.error().text;
  ASSERT_TRUE(email) << email.error().text;
  EXPECT_EQ(name.value(), unknown_os);
  EXPECT_EQ(email.value(), placeholder_email);
}

}  // namespace
}  // namespace kivo
