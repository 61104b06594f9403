/*
 * Splits a document into pieces, each a literal span followed by at most one value, then writes
 * them in order to a sink. Placeholders are looked for only during preparation, so a value that
 * itself contains "{{" is written unchanged.
 */
#include "page.h"

#include <utility>

namespace kivo {

Failure StringSink::write(std::string_view bytes) {
  text.append(bytes);
  return std::nullopt;
}

Result<Template> prepare_template(std::string name, std::string_view text) {
  static constexpr std::string_view os_mark = "{{.OS}}";
  static constexpr std::string_view email_mark = "{{.Email}}";

  Template t;
  t.name_ = std::move(name);
  t.text_ = std::string(text);
  const std::string_view all = t.text_;

  std::size_t start = 0;
  for (std::size_t at = all.find("{{"); at != std::string_view::npos; at = all.find("{{", start)) {
    const std::string_view rest = all.substr(at);
    std::size_t mark_size = 0;
    Template::Field field = Template::Field::none;
    if (rest.starts_with(os_mark)) {
      mark_size = os_mark.size();
      field = Template::Field::os;
    } else if (rest.starts_with(email_mark)) {
      mark_size = email_mark.size();
      field = Template::Field::email;
    } else {
      return Error{"template: " + t.name_ + ": unknown action at byte " + std::to_string(at)};
    }
    // For "a{{.OS}}b" this stores {0, 1, os} and moves start to 8; the last piece is then {8, 1,
    // none}. Adjacent placeholders give a piece of size 0.
    t.pieces_.push_back({start, at - start, field});
    start = at + mark_size;
  }
  t.pieces_.push_back({start, all.size() - start, Template::Field::none});
  return t;
}

Failure Template::render(const KivoData& data, Sink& sink) const {
  for (const Piece& piece : pieces_) {
    // A set Failure stops rendering at once, leaving earlier pieces already in the sink.
    if (auto failed = sink.write(std::string_view(text_).substr(piece.begin, piece.size))) {
      return failed;
    }
    const std::string* value = piece.field == Field::os      ? &data.OS
                               : piece.field == Field::email ? &data.Email
                                                             : nullptr;
    if (value == nullptr) continue;
    if (auto failed = sink.write(*value)) return failed;
  }
  return std::nullopt;
}

Result<std::string> render_page(const Template& page, const KivoData& data) {
  StringSink sink;
  if (auto failed = page.render(data, sink)) return *failed;
  // A member isn't moved implicitly on return; without std::move the whole page would be copied.
  return std::move(sink.text);
}

}  // namespace kivo
