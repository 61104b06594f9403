#include "transfer_codings.h"

#include <cstddef>

#include "ascii.h"

namespace kivo {

namespace {

// A quoted-string at the front of `text`: its size with the quotes, or 0 when there is none.
std::size_t quoted_size(std::string_view text) {
  if (text.empty() || text[0] != '"') return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') return i + 1;
    if (text[i] == '\\' && ++i == text.size()) return 0;
  }
  return 0;
}

// Passes over the parameters after a coding ("; name=value" each); false when they are not
// in that form.
bool skip_parameters(std::string_view& value, bool& any) {
  for (;;) {
    value = without_blanks_around(value);
    if (value.empty() || value[0] == ',') return true;
    if (value[0] != ';') return false;
    value = without_blanks_around(value.substr(1));
    // token BWS "=" BWS value (RFC 9110 10.1.4): white space may stand on either side of "=".
    const std::size_t name = token_size(value);
    if (name == 0) return false;
    value = without_blanks_around(value.substr(name));
    if (value.empty() || value[0] != '=') return false;
    value = without_blanks_around(value.substr(1));
    std::size_t given = token_size(value);
    if (given == 0) given = quoted_size(value);
    if (given == 0) return false;
    value.remove_prefix(given);
    any = true;
  }
}

}  // namespace

void TransferCodings::add_field(std::string_view value) {
  present_ = true;
  for (;;) {
    value = without_blanks_around(value);
    if (value.empty()) return;
    if (value[0] == ',') {  // an empty element, which a list may have
      value.remove_prefix(1);
      continue;
    }
    const std::size_t name = token_size(value);
    if (name == 0) {
      unreadable_ = true;
      return;
    }
    const bool chunked = same_token(value.substr(0, name), "chunked");
    value.remove_prefix(name);
    ++codings_;
    chunked_ += chunked;
    chunked_last_ = chunked;
    bool parameters = false;
    if (!skip_parameters(value, parameters)) {
      unreadable_ = true;
      return;
    }
    if (chunked && parameters) chunked_with_parameters_ = true;
  }
}

CodedBody TransferCodings::body() const {
  if (!present_) return CodedBody::none;
  if (unreadable_ || chunked_ != 1 || !chunked_last_ || chunked_with_parameters_)
    return CodedBody::unframed;
  return codings_ > 1 ? CodedBody::undecoded : CodedBody::chunked;
}

}  // namespace kivo
