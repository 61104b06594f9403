// kivo seen from outside: the two facts the page shows, read from HOME's .gitconfig and
// from /etc/os-release, and what a missing or unreadable file does.
#include <gtest/gtest.h>

#include <filesystem>

#include "blackbox/kivo.h"
#include "blackbox/output.h"

namespace kivo::blackbox {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// ---------------------------------------------------------------- HOME and .gitconfig

TEST(Home, UnsetOrEmptyHomeIsFatal) {
  for (const std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(home ? "empty" : "unset");
    const Outcome o = run(kivo_spawn({"-p", port_arg(free_port())}, environment(home)));
    EXPECT_EQ(o.status, "exit 2");
    // Empty output shows that HOME is looked at before the ready lines are printed; the same holds
    // for the other fatal starts in these tests.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(first_line(o.err), "panic: $HOME is not defined");
  }
}

// The open error names the lexically normalised path.
TEST(Home, MissingGitconfigIsFatalAndNamesTheCleanPath) {
  const TempDir dir;
  const std::string d = dir.path();
  const TempDir dangling;
  // The link itself exists but its target does not, so opening it fails just as for a missing
  // file, and the message names the link, not the target.
  std::filesystem::create_symlink(dangling.at("nowhere"), dangling.at(".gitconfig"));
  struct Case {
    std::string home;
    std::string cwd;
    std::string path;
  };
  // The path is cleaned as text, without looking at the disk: `/a/b/../../` drops away although
  // neither a nor b exists, and doubled slashes shrink to one. A relative HOME stays relative in
  // the message, so those cases set the working directory as well.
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
  // These two need a root directory without a .gitconfig, which the test cannot arrange. `/../..`
  // cleans to `/`, and the joined path must have one slash, not two.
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
    // The first line is the error, the second the hint, then come a blank line and the closing
    // note. An unreadable file gives the same layout without the hint.
    EXPECT_EQ(after_first_line(o.err),
              "set one with: git config --file ~/.gitconfig user.email you@example.com\n\n"
              "start-up stopped while reading the e-mail address; nothing was served\n");
  }
}

// A user with only git's other file, ~/.config/git/config, types the hint's command into a
// shell and starts kivo again: it must now start, with the address the command set.
TEST(Home, TheHintsCommandMakesTheGitconfigKivoReads) {
  if (::access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "needs git at /usr/bin/git";
  const Home home(std::nullopt);
  // With this file present and no ~/.gitconfig, `git config --global` would write here, where kivo
  // does not look. The hint avoids that by naming the file with `--file`.
  home.dir().write(".config/git/config", "[core]\n\tpager = less\n");
  const Outcome before = run(kivo_spawn({"-p", port_arg(free_port())}, environment(home.path())));
  ASSERT_EQ(before.status, "exit 2");
  const std::string hint_line = first_line(after_first_line(before.err));
  const std::string prefix = "set one with: ";
  // Checked before the prefix is cut off: on a shorter line the later `substr` would start past
  // the end and throw.
  ASSERT_EQ(hint_line.substr(0, prefix.size()), prefix) << before.err;
  const std::string command = hint_line.substr(prefix.size());

  // A real shell is needed because the command contains `~`, which the shell expands from the HOME
  // in this environment, the same one kivo gets.
  Spawn shell{"/bin/sh", {"sh", "-c", command}, environment(home.path())};
  shell.cwd = home.path();
  const Outcome typed = run(shell);
  ASSERT_EQ(typed.status, "exit 0") << command << "\n" << typed.err;

  const int port = free_port();
  std::string why;
  const auto facts = served_facts(kivo_spawn({"-p", port_arg(port)}, environment(home.path())), port, why);
  ASSERT_TRUE(facts) << "after `" << command << "`: " << why;
  // The address is the example in the hint itself, so a change to the hint's text has to be made
  // here too.
  EXPECT_EQ(facts->email, "you@example.com");
}

TEST(Home, UnreadableGitconfigIsFatal) {
  const Home home("email = secret@kivo.test\n");
  // The directory is opened up first and the file closed after it, so that the refusal comes from
  // the file and not from the way to it.
  home.open_to_all();
  ::chmod(home.dir().at(".gitconfig").c_str(), 0);
  Spawn spawn = kivo_spawn({"-p", port_arg(free_port())}, environment(home.path()));
  // Root can read a file whatever its mode, so the child has to give up root for the refusal to
  // happen.
  spawn.as_nobody = ::geteuid() == 0;
  if (spawn.as_nobody && !nobody_can_run_kivo()) GTEST_SKIP() << "an unprivileged user cannot reach " << kBinary;
  const Outcome o = run(spawn);
  EXPECT_EQ(o.status, "exit 2");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(first_line(o.err), "panic: open " + home.path() + "/.gitconfig: permission denied");
  // Another .gitconfig would not mend this one.
  EXPECT_EQ(after_first_line(o.err), "\nstart-up stopped while reading the e-mail address; nothing was served\n");
}

// kivo's own placeholder address, learnt from what it serves for a .gitconfig without a match:
// the black-box suites see only the program.
const std::string& placeholder_email() {
  // A function-local static, so kivo is started for this at the first call and later calls share
  // the answer. A failed start is kept as well, as an empty string, which is why callers check for
  // that before comparing with it.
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
  EXPECT_NE(placeholder_email().find('@'), std::string::npos) << "placeholder: " << placeholder_email();
}

TEST(Home, EmailIsReadFromTheFirstMatchingLine) {
  const std::string& placeholder = placeholder_email();
  ASSERT_FALSE(placeholder.empty());
  // The longest line that is still read, counted without its LF but with a CR if there is one.
  const std::string x65535(65535, 'x');
  struct Case {
    const char* name;
    std::string gitconfig;
    std::string email;
  };
  // A line matches when it contains `email = ` exactly, anywhere in it, but the prefix is removed
  // only at the start, so a commented line is shown whole. White space is stripped before that:
  // `email = ` shrinks to `email =`, which no longer has the prefix and stays. A line of 65,536
  // bytes ends the reading, so a match after it is not seen and the placeholder is served; 65,534
  // bytes plus CR still pass.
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
  // A directory can be opened for reading, but reading from it fails. That counts as a file
  // without a match and gives the placeholder, unlike a failed open, which is fatal.
  root.make_dir("dir/.gitconfig");
  root.write("target/real-config", "email = linked@kivo.test\n");
  root.make_dir("linked");
  std::filesystem::create_symlink(root.at("target/real-config"), root.at("linked/.gitconfig"));
  // HOME=lexical/jump/..: cleaned by text it is lexical/, resolved on disk it is elsewhere/.
  root.write("lexical/.gitconfig", "email = lexical@kivo.test\n");
  root.write("elsewhere/.gitconfig", "email = physical@kivo.test\n");
  root.make_dir("elsewhere/deep");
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
    // Matters for the relative HOME, which is resolved from the child's working directory and not
    // from the test's own.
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
  const auto first = fetch(port);
  ASSERT_TRUE(first);
  // The file is first rewritten and later removed, with a fetch after both steps: a server that
  // read it again would show the new address in the first and might fail in the second.
  home.dir().write(".gitconfig", "email = after@kivo.test\n");
  const auto changed = fetch(port);
  std::filesystem::remove(home.dir().at(".gitconfig"));
  const auto removed = fetch(port);
  ASSERT_TRUE(changed && removed);
  EXPECT_EQ(page_facts(first->body)->email, "before@kivo.test");
  // Whole bodies are compared, not just the address, so no other part of the page may change
  // between requests either.
  EXPECT_EQ(changed->body, first->body);
  EXPECT_EQ(removed->body, first->body);
}

// ---------------------------------------------------------------- /etc/os-release

class OsRelease : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests below can rely on the
    // private /etc being available.
    if (!PrivateEtc::get().available()) GTEST_SKIP() << PrivateEtc::get().why_not();
  }

  // kivo with /etc holding `etc`, started through a private mount namespace.
  Spawn spawn(Etc etc, std::string_view content, int port, std::vector<std::string> runner = {}) {
    // The port in the file name keeps the fixtures of one test apart, as its cases use the same
    // directory.
    const std::string fixture = fixtures_.write("os-release-" + std::to_string(port), content);
    std::vector<std::string> program = runner;
    // `runner` comes before kivo and inside the wrapper: the namespace is set up first, then the
    // runner starts and in turn starts kivo. Anything the runner gives up is thus still held while
    // /etc is being replaced.
    program.insert(program.end(), {kBinary, "-p", port_arg(port)});
    const auto argv = PrivateEtc::get().wrap(etc, fixture, program, mode_);
    return Spawn{argv.front(), argv, environment(home_.path())};
  }

  const Home home_{"email = os@kivo.test\n"};
  TempDir fixtures_;
  // The mode handed to `wrap` along with the fixture. `spawn` reads it when called, so a test that
  // wants another one has to set it beforehand.
  mode_t mode_ = 0644;
};

TEST_F(OsRelease, NameFromTheFirstLine) {
  const std::string n65535(65535, 'N');
  struct Case {
    const char* name;
    std::string content;
    std::string os;
  };
  // No line at all gives Unknown, but a line that is empty gives an empty name. The prefix
  // `NAME='` and the trailing single quotes are removed independently: `name='low'` keeps its
  // start and still loses its last quote, and `NAME='a'''` loses three. White space is kept,
  // unlike in .gitconfig. A first line of 65,536 bytes, CR included, cannot be read and gives
  // Unknown.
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
    EXPECT_EQ(facts->email, "os@kivo.test");
  }
}

TEST_F(OsRelease, DirectoryGivesUnknown) {
  const int port = free_port();
  std::string why;
  const auto facts = served_facts(spawn(Etc::directory, "", port), port, why);
  ASSERT_TRUE(facts) << why;
  // Opening a directory succeeds and only reading fails, so this ends like an empty file and not
  // like the missing one below.
  EXPECT_EQ(facts->os, "Unknown");
}

TEST_F(OsRelease, MissingFileIsFatal) {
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
  // Root is needed to change user, and kivo's binary must be reachable for that user; otherwise
  // the start would fail for another reason than the one tested.
  if (!nobody_can_run_kivo() || ::access(setpriv.c_str(), X_OK) != 0)
    GTEST_SKIP() << "needs root, setpriv and a binary an unprivileged user can reach";
  // The unprivileged child must still be able to read .gitconfig, so that os-release is the file
  // it is refused.
  home_.open_to_all();
  ::chmod(fixtures_.path().c_str(), 0755);
  // Has to come before `spawn`, which passes the mode on. With 0, no user but root can open the
  // file.
  mode_ = 0;
  // setpriv drops root inside the namespace, right before kivo starts; dropping it for the whole
  // command would leave the wrapper without the rights to replace /etc.
  const Outcome o = run(spawn(Etc::file, "NAME='Secret'\n", free_port(),
                              {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"}));
  EXPECT_EQ(o.status, "exit 2");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(first_line(o.err), "panic: open /etc/os-release: permission denied");
  // The text starts with an empty line where the missing file has its hint.
  EXPECT_EQ(after_first_line(o.err),
            "\nstart-up stopped while reading the operating-system name; nothing was served\n");
}

}  // namespace
}  // namespace kivo::blackbox
