/*
 * Prepares small templates and the real page, renders them with known values and compares the
 * output. `prepared` and `render` unwrap the two results, so that most tests are one expression:
 * text becomes a Template, which is then rendered with a KivoData holding the OS and the email, in
 * that order. Where a call must fail, the test makes that call itself and looks at the error.
 */
#include "page.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

// A failed render is recorded with its error text, and the empty string lets the calling test go
// on.
std::string render(const Template& page, const KivoData& data) {
  auto rendered = render_page(page, data);
  EXPECT_TRUE(rendered.ok()) << (rendered.ok() ? "" : rendered.error().text);
  return rendered.ok() ? rendered.value() : "";
}

Template prepared(std::string_view text) {
  auto page = prepare_template("kivo", text);
  EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error().text);
  return std::move(page).value();
}

TEST(Template, PutsEachValueInItsPlaceholderByteForByte) {
  struct Case {
    std::string text;
    KivoData data;
    std::string want;
  } cases[] = {
      {"a{{.OS}}b{{.Email}}c", {"Void", "me@x.org"}, "aVoidbme@x.orgc"},
      {"<div>{{.OS}}</div>", {"", "e"}, "<div></div>"},
      {"{{.Email}}{{.OS}}{{.Email}}", {"o", "e"}, "eoe"},
      {"no placeholders", {"o", "e"}, "no placeholders"},
      // Markup and invalid UTF-8 pass unescaped.
      {"{{.OS}}", {"<b>\"&'</b>\xff", ""}, "<b>\"&'</b>\xff"},
      // One pass: a value holding a placeholder is not looked at again.
      {"{{.OS}}|{{.Email}}", {"{{.Email}}", "{{.OS}}"}, "{{.Email}}|{{.OS}}"},
      // Braces that are not "{{" are plain text.
      {"{ } }} {x}", {"o", "e"}, "{ } }} {x}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(prepared(c.text), c.data), c.want) << c.text;
  }
}

TEST(Template, RefusesAnyOtherAction) {
  // An unknown name, spaces inside the braces, a closing brace too few, and an opening with
  // nothing after it.
  for (std::string_view text : {"{{.Name}}", "a{{ .OS }}", "{{.OS}", "{{"}) {
    auto page = prepare_template("kivo", text);
    ASSERT_FALSE(page.ok()) << text;
    EXPECT_TRUE(page.error().text.starts_with("template: kivo: ")) << page.error().text;
  }
}

TEST(Template, SurvivesCopies) {
  // Below, `copy` is moved from and then assigned from an object that is destroyed at once, so
  // pieces still pointing into either one could not render correctly afterwards.
  Template copy = prepared("x{{.OS}}y");
  { Template moved = std::move(copy); copy = moved; }
  EXPECT_EQ(render(copy, {"1", "2"}), "x1y");
}

TEST(Template, StopsAtTheFirstFailedWrite) {
  class FailingSink final : public Sink {
   public:
    Failure write(std::string_view bytes) override {
      // Keeps the bytes before failing, so that `written` shows each write attempted: going on
      // after the first failure would add "os" or "tail" to "head".
      written += bytes;
      return Error{"write: broken pipe"};
    }
    std::string written;
  } sink;
  auto failed = prepared("head{{.OS}}tail").render({"os", ""}, sink);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->text, "write: broken pipe");
  EXPECT_EQ(sink.written, "head");
}

TEST(PageDocument, PreparesAndHoldsBothPlaceholdersOnce) {
  ASSERT_TRUE(kivoTemplate.starts_with("<!doctype html>"));
  for (std::string_view mark : {"{{.OS}}", "{{.Email}}"}) {
    const auto at = kivoTemplate.find(mark);
    // Stops here when the mark is missing, since `at + 1` below would wrap round to 0.
    ASSERT_NE(at, std::string_view::npos) << mark;
    EXPECT_EQ(kivoTemplate.find(mark, at + 1), std::string_view::npos) << mark;
  }
  const std::string page = render(prepared(kivoTemplate), {"OS-NAME", "E-MAIL"});
  EXPECT_NE(page.find("<div class=\"label\">OS-NAME</div>"), std::string::npos);
  EXPECT_NE(page.find("E-MAIL"), std::string::npos);
}

}  // namespace
}  // namespace kivo
