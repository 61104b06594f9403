// Character classes by ASCII alone, whatever the locale.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kivo {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The white space HTTP allows around values and separators (RFC 9110 5.6.3): space and tab.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view without_blanks_around(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Whether a token is `lower` in any case; `lower` holds lower-case letters, digits and "-" only,
// which no other byte of a token turns into by setting its 0x20 bit.
constexpr bool same_token(std::string_view token, std::string_view lower) {
  if (token.size() != lower.size()) return false;
  for (std::size_t i = 0; i < token.size(); ++i)
    if ((token[i] | 0x20) != lower[i]) return false;
  return true;
}

// The classes of a request's bytes, each looked up in one step: the loops that pass over every
// byte of a head use them.
namespace byte_class {
enum Class : std::uint8_t {
  stops_a_line = 1,  // a control byte other than tab (CR and LF among them), or DEL
  token = 2,         // a character of a token (RFC 9110 5.6.2): a field name, a coding
  host = 4,          // of a host and port, a bracketed address or a percent-encoded name
};
inline constexpr std::array<std::uint8_t, 256> table = [] {
  constexpr std::string_view token_marks = "!#$%&'*+-.^_`|~", host_marks = "-._~!$&'()*+,;=%:[]";
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    const char as_char = static_cast<char>(c);
    const bool alphanumeric = is_alpha(as_char) || is_digit(as_char);
    if ((c < 0x20 && c != '\t') || c == 0x7f) classes[c] |= stops_a_line;
    if (alphanumeric || token_marks.find(as_char) != std::string_view::npos) classes[c] |= token;
    if (alphanumeric || host_marks.find(as_char) != std::string_view::npos) classes[c] |= host;
  }
  return classes;
}();
}  // namespace byte_class

constexpr bool is_in(char c, byte_class::Class of) {
  return byte_class::table[static_cast<unsigned char>(c)] & of;
}

// How many bytes at the front of `text` are a token's (RFC 9110 5.6.2); 0 when none are.
constexpr std::size_t token_size(std::string_view text) {
  std::size_t size = 0;
  while (size < text.size() && is_in(text[size], byte_class::token)) ++size;
  return size;
}

}  // namespace kivo
