// The start page: the document held in the program, prepared once, rendered into a sink.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace kivo {

// The two values the page shows, byte for byte.
struct KivoData {
  std::string OS;
  std::string Email;
};

// The document text, compiled in from page.html.
extern const std::string_view kivoTemplate;

// Where rendering writes; a failed write is the only way rendering fails.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Failure write(std::string_view bytes) = 0;
};

class StringSink final : public Sink {
 public:
  Failure write(std::string_view bytes) override;
  std::string text;
};

// A document split once into literal text and the two placeholders {{.OS}} and {{.Email}}.
class Template {
 public:
  // One pass over the pieces: literals unchanged, each value in its placeholder's place.
  Failure render(const KivoData& data, Sink& sink) const;

 private:
  friend Result<Template> prepare_template(std::string name, std::string_view text);
  enum class Field { none, os, email };
  struct Piece {
    std::size_t begin, size;  // the literal, as a span of text_ (offsets survive copies)
    Field field;              // written after the literal
  };

  std::string name_;
  std::string text_;
  std::vector<Piece> pieces_;
};

// The page as every request is answered with it: rendered once, since nothing it shows changes
// while serving.
Result<std::string> render_page(const Template& page, const KivoData& data);

// Any "{{" other than the two placeholders is refused, so a mistyped placeholder shows at
// start-up instead of reaching the browser.
Result<Template> prepare_template(std::string name, std::string_view text);

}  // namespace kivo
