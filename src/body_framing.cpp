#include "body_framing.h"

#include <cstddef>

#include "ascii.h"

namespace kivo {

namespace {

// A length of decimal digits; false when it has none, another byte or more than 64 bits hold.
bool read_length(std::string_view digits, std::uint64_t& length) {
  if (digits.empty()) return false;
  length = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (!is_digit(c) || length > (UINT64_MAX - digit) / 10) return false;
    length = length * 10 + digit;
  }
  return true;
}

}  // namespace

void BodyFraming::add_content_length(std::string_view value) {
  for (;;) {
    const std::size_t comma = value.find(',');
    std::uint64_t length = 0;
    if (!read_length(without_blanks_around(value.substr(0, comma)), length) ||
        (length_given_ && length != length_))
      length_unreadable_ = true;
    length_given_ = true;
    length_ = length;
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

Framing BodyFraming::framing(bool http_1_0) const {
  const CodedBody coded = codings_.body();
  Framing framing{.closes_after = http_1_0 && coded != CodedBody::none};
  // Both framings at once, or a length that is not one, leave the end to be guessed.
  if (length_unreadable_ || (length_given_ && coded != CodedBody::none)) {
    framing.kind = Framing::unknown;
    return framing;
  }
  switch (coded) {
    case CodedBody::none: framing.length = length_; break;
    case CodedBody::chunked: framing.kind = Framing::chunked; break;
    case CodedBody::undecoded: framing.kind = Framing::undecoded; break;
    case CodedBody::unframed: framing.kind = Framing::unknown; break;
  }
  return framing;
}

}  // namespace kivo
