// The page names each quick link twice: as an <a> in the nav, with its key in a <kbd>, and in
// the script's `shortcuts` table, which the key opens. Someone who changes one and forgets the
// other gets a key that leads elsewhere than the link it stands beside; this finds that in the
// page file itself, naming the key.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What reading one of the two lists yields; `mismatches` compares two of these. A list that can't
// be found is no error: it comes back with `by_key` empty and a problem saying so.
struct Links {
  // Sorted by key, so each pass of `mismatches` reports in key order.
  std::map<std::string, std::string> by_key;
  std::vector<std::string> problems;
};

// Undoes `&amp;` alone; any other entity stays as written and would then differ from the table's
// address.
std::string html_unescaped(std::string text) {
  // Stepping past the `&` just written keeps it out of the next search: `&amp;amp;` becomes
  // `&amp;`, not `&`.
  for (std::size_t at = 0; (at = text.find("&amp;", at)) != std::string::npos; ++at) {
    text.replace(at, 5, "&");
  }
  return text;
}

// The text between the first `open` and the next `close` after it, or nothing.
std::string between(const std::string& text, const std::string& open, const std::string& close,
                    bool& found) {
  std::size_t start = text.find(open);
  // A missing `open` makes `end` npos too, so the one test below covers both marks. The text
  // returned still starts with `open` itself.
  std::size_t end = start == std::string::npos ? start : text.find(close, start);
  found = end != std::string::npos;
  return found ? text.substr(start, end - start) : "";
}

void add(Links& links, const std::string& where, const std::string& key, const std::string& url) {
  // `emplace` keeps the entry already there, so the first address is the one compared later: `y`
  // given as y.test and then y2.test is reported as a duplicate, with no second line about
  // y2.test.
  if (!links.by_key.emplace(key, url).second) {
    links.problems.push_back("key " + key + ": twice in the " + where);
  }
}

Links nav_links(const std::string& page) {
  Links links;
  bool found = false;
  std::string nav = between(page, "<nav", "</nav>", found);
  if (!found) {
    links.problems.push_back("no <nav> ... </nav> in the page");
    return links;
  }
  // `[\s\S]` crosses line ends, which `.` would not, and the lazy `*?` stops at the nearest
  // `</a>`, so one match can't swallow the links after it. The `re` delimiter is needed because
  // the pattern itself contains `)"`.
  static const std::regex link(R"re(<a\b[^>]*\bhref="([^"]*)"[^>]*>([\s\S]*?)</a>)re");
  static const std::regex kbd(R"re(<kbd>\s*([^<\s]+)\s*</kbd>)re");
  for (std::sregex_iterator it(nav.begin(), nav.end(), link), end; it != end; ++it) {
    // A named copy, because the matches in `key` point into it and are read after the search.
    std::string label = (*it)[2];
    std::smatch key;
    if (!std::regex_search(label, key, kbd)) {
      links.problems.push_back("the nav link to " + (*it)[1].str() + " has no <kbd> key");
      continue;
    }
    // An attribute is HTML and the table is script, so `?a=1&amp;b=2` here has to equal `?a=1&b=2`
    // there.
    add(links, "nav", key[1], html_unescaped((*it)[1]));
  }
  // Links that all lack a key have each left a problem already; this line is for a nav where
  // nothing matched.
  if (links.by_key.empty() && links.problems.empty()) links.problems.push_back("no links in the nav");
  return links;
}

Links shortcut_table(const std::string& page) {
  Links links;
  bool found = false;
  // Ends at the first `};`, which keeps later objects in the script out of the table.
  std::string table = between(page, "const shortcuts = {", "};", found);
  if (!found) {
    links.problems.push_back("no `const shortcuts = { ... };` in the page's script");
    return links;
  }
  static const std::regex entry(R"re((?:"([^"]+)"|'([^']+)'|([A-Za-z0-9_$]+))\s*:\s*(?:"([^"]*)"|'([^']*)'))re");
  for (std::sregex_iterator it(table.begin(), table.end(), entry), end; it != end; ++it) {
    const std::smatch& m = *it;
    // `matched` tells which alternative took part, even where its text is empty, as group 4 is for
    // `y: ""`.
    std::string key = m[1].matched ? m[1] : m[2].matched ? m[2] : m[3];
    add(links, "shortcuts table", key, m[4].matched ? m[4] : m[5]);
  }
  if (links.by_key.empty()) links.problems.push_back("no entries in the shortcuts table");
  return links;
}

// Every way the two lists disagree, one line each, naming the key.
std::vector<std::string> mismatches(const std::string& page) {
  Links nav = nav_links(page);
  Links table = shortcut_table(page);
  // Reading problems come first, the nav's before the table's; the cases below compare the whole
  // text, so this order matters. The passes run even if a list wasn't found, and then each key of
  // the other list is reported too.
  std::vector<std::string> problems = nav.problems;
  problems.insert(problems.end(), table.problems.begin(), table.problems.end());
  for (const auto& [key, url] : nav.by_key) {
    auto other = table.by_key.find(key);
    if (other == table.by_key.end()) {
      problems.push_back("key " + key + ": in the nav (" + url + "), not in the shortcuts table");
    } else if (other->second != url) {
      problems.push_back("key " + key + ": the nav links to " + url +
                         ", the shortcuts table to " + other->second);
    }
  }
  // Looks only for keys the nav lacks: differing addresses were reported by the pass above, and
  // testing them again would name the same key twice.
  for (const auto& [key, url] : table.by_key) {
    if (!nav.by_key.count(key)) {
      problems.push_back("key " + key + ": in the shortcuts table (" + url + "), not in the nav");
    }
  }
  return problems;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The `other` object after the table is a trap: a reader that ran on past the first `};` would
// report key `z` in each case built here.
std::string page(const std::string& nav, const std::string& table) {
  return "<body><nav aria-label=\"quick links\">\n" + nav + "</nav>\n<script>\n" +
         "  const shortcuts = {\n" + table + "  };\n  const other = { z: \"https://z.test/\" };\n" +
         "</script></body>";
}

TEST(PageLinks, TheNavAndTheShortcutsTableOfThePageAgree) {
  std::ifstream file(KIVO_PAGE_FILE);
  ASSERT_TRUE(file) << "can't read " << KIVO_PAGE_FILE;
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(joined(mismatches(text.str())), "")
      << "In " << KIVO_PAGE_FILE << ", each key's address must be the same in the nav and "
      << "in the script's shortcuts table.";
}

TEST(PageLinks, EachDisagreementIsNamedByItsKey) {
  const std::string y = "<a href=\"https://y.test/\">Y <kbd>y</kbd></a>\n";
  const std::string f = "<a href=\"https://f.test/\">F <kbd>f</kbd></a>\n";
  struct Case {
    const char* what;
    std::string page;
    std::string want;
  } cases[] = {
      {"the same links", page(y + f, "y: \"https://y.test/\",\nf: \"https://f.test/\",\n"), ""},
      {"quoted keys, any order, an escaped ampersand",
       page("<a class=\"x\" href=\"https://q.test/?a=1&amp;b=2\"><kbd>q</kbd></a>\n" + y,
            "\"y\": 'https://y.test/', 'q': \"https://q.test/?a=1&b=2\"\n"),
       ""},
      {"an address changed in the nav only",
       page("<a href=\"https://elsewhere.test/\">Y <kbd>y</kbd></a>\n" + f,
            "y: \"https://y.test/\",\nf: \"https://f.test/\",\n"),
       "key y: the nav links to https://elsewhere.test/, the shortcuts table to https://y.test/\n"},
      {"a key changed in the nav only",
       page("<a href=\"https://y.test/\">Y <kbd>u</kbd></a>\n" + f,
            "y: \"https://y.test/\",\nf: \"https://f.test/\",\n"),
       "key u: in the nav (https://y.test/), not in the shortcuts table\n"
       "key y: in the shortcuts table (https://y.test/), not in the nav\n"},
      {"a link added to the nav only",
       page(y + f + "<a href=\"https://n.test/\">N <kbd>n</kbd></a>\n",
            "y: \"https://y.test/\",\nf: \"https://f.test/\",\n"),
       "key n: in the nav (https://n.test/), not in the shortcuts table\n"},
      {"a key twice in the table", page(y, "y: \"https://y.test/\",\ny: \"https://y2.test/\",\n"),
       "key y: twice in the shortcuts table\n"},
      {"a link without its key", page(y + "<a href=\"https://k.test/\">K</a>\n", "y: \"https://y.test/\",\n"),
       "the nav link to https://k.test/ has no <kbd> key\n"},
      {"no table", "<nav>" + y + "</nav>",
       "no `const shortcuts = { ... };` in the page's script\n"
       "key y: in the nav (https://y.test/), not in the shortcuts table\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joined(mismatches(c.page)), c.want) << c.what;
  }
}

}  // namespace
