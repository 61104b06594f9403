// The integer syntax of option values against a plain reference: the input is the value text.
// The reference reads the grammar one character class at a time and sums in 128 bits, so it
// shares no code with the parser; both must agree on the value or on which error it is.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "check.h"
#include "flags.h"

namespace {

enum class Refused { parse, range };
using Expected = std::variant<std::int64_t, Refused>;

int digit_of(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

int base_marked_by(char marker) {
  switch (marker) {
    case 'x': case 'X': return 16;
    case 'o': case 'O': return 8;
    case 'b': case 'B': return 2;
    default: return 10;
  }
}

Expected reference(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return Refused::parse;
  int base = 10;
  bool underscore_allowed = false;  // right after a digit or a base prefix
  if (text.size() >= 2 && text[0] == '0') {
    base = base_marked_by(text[1]);
    if (base != 10) {
      text.remove_prefix(2);
      if (text.empty()) return Refused::parse;
    } else {
      base = 8;  // a bare leading zero; the zero itself is one of the digits
    }
    underscore_allowed = true;
  }
  unsigned __int128 total = 0;
  bool any_digit = false, last_was_underscore = false;
  for (const char c : text) {
    if (c == '_') {
      if (!underscore_allowed) return Refused::parse;
      underscore_allowed = false;
      last_was_underscore = true;
      continue;
    }
    if (digit_of(c) >= base) return Refused::parse;
    total = total * base + digit_of(c);
    if (total > (static_cast<unsigned __int128>(1) << 64))
      total = static_cast<unsigned __int128>(1) << 64;
    any_digit = true;
    underscore_allowed = true;
    last_was_underscore = false;
  }
  if (!any_digit || last_was_underscore) return Refused::parse;
  const unsigned __int128 limit =
      static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (total > limit) return Refused::range;
  const __int128 value = negative ? -static_cast<__int128>(total) : static_cast<__int128>(total);
  return static_cast<std::int64_t>(value);
}

// `value` spelled in `base` with the usual prefix, as a user could write it.
std::string spelled(std::int64_t value, int base) {
  const bool negative = value < 0;
  auto magnitude =
      negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  const std::string prefix = base == 16 ? "0x" : base == 8 ? "0o" : base == 2 ? "0b" : "";
  return (negative ? "-" : "+") + prefix + digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kivo::Result<std::int64_t> parsed = kivo::parse_int64(text);
  const Expected expected = reference(text);

  if (const auto* value = std::get_if<std::int64_t>(&expected)) {
    FUZZ_CHECK(parsed.ok());
    FUZZ_CHECK(parsed.value() == *value);
    for (const int base : {2, 8, 10, 16}) {
      const auto again = kivo::parse_int64(spelled(*value, base));
      FUZZ_CHECK(again.ok() && again.value() == *value);
    }
  } else {
    FUZZ_CHECK(!parsed.ok());
    const bool range = std::get<Refused>(expected) == Refused::range;
    FUZZ_CHECK(parsed.error().text == (range ? "value out of range" : "parse error"));
  }
  return 0;
}
