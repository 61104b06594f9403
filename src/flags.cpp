#include "flags.h"

#include <array>
#include <limits>
#include <optional>

#include <utf8proc.h>

namespace kivo {
namespace {

// One row per option; the parser and the usage text both read this table, so they
// cannot drift apart. The help names are the parser's own and are not listed.
struct Option {
  std::string_view name;
  std::string_view kind;
  std::int64_t default_value;
  std::string_view help;
  std::int64_t Settings::*target;
};

constexpr std::array<Option, 1> option_table{{
    {"p", "int", default_port, "set the port for kivo to use", &Settings::port},
}};

const Option* find_option(std::string_view name) {
  for (const Option& option : option_table) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

bool is_help_name(std::string_view name) { return name == "h" || name == "help"; }

// What one argument (with the one after it, when it supplies a value) amounts to.
struct Step {
  enum class Kind { option, stop, help };
  Kind kind = Kind::option;
  std::size_t used = 1;
};

// "-NAME" or "--NAME", with "=VALUE" or not.
struct OptionText {
  std::string_view name;
  std::optional<std::string_view> value;
};

bool is_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

Result<OptionText> split_option(std::string_view arg) {
  const std::size_t dashes = arg[1] == '-' ? 2 : 1;
  const std::string_view body = arg.substr(dashes);
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return Error{"bad flag syntax: " + std::string(arg)};
  }
  const std::size_t equals = body.find('=');
  if (equals == std::string_view::npos) return OptionText{body, std::nullopt};
  return OptionText{body.substr(0, equals), body.substr(equals + 1)};
}

Failure set_value(const Option& option, std::string_view value, Settings& settings) {
  const Result<std::int64_t> number = parse_int64(value);
  if (!number) {
    return Error{"invalid value " + quote(value) + " for flag -" + std::string(option.name) +
                 ": " + number.error().text};
  }
  settings.*option.target = number.value();
  return std::nullopt;
}

// Reads the option at the front of `args` into `settings`.
Result<Step> read_option(std::span<const std::string_view> args, Settings& settings) {
  const std::string_view arg = args.front();
  if (!is_option(arg) || arg == "--") return Step{Step::Kind::stop};
  const Result<OptionText> text = split_option(arg);
  if (!text) return text.error();
  const auto& [name, inline_value] = text.value();
  if (is_help_name(name)) return Step{Step::Kind::help};
  const Option* option = find_option(name);
  if (!option) return Error{"flag provided but not defined: -" + std::string(name)};

  Step step;
  std::string_view value;
  if (inline_value) {
    value = *inline_value;
  } else if (args.size() > 1) {
    value = args[1];
    step.used = 2;
  } else {
    return Error{"flag needs an argument: -" + std::string(name)};
  }
  if (Failure failed = set_value(*option, value, settings)) return *failed;
  return step;
}

// --- integers ---------------------------------------------------------------------

struct Digits {
  unsigned base = 10;
  std::string_view text;  // digits and underscores, after any base prefix
  bool prefixed = false;
};

// A leading "0" followed by more is octal on its own, or the start of 0x/0o/0b.
Digits split_base(std::string_view text) {
  if (text.size() < 2 || text[0] != '0') return {10, text, false};
  switch (text[1]) {
    case 'x': case 'X': return {16, text.substr(2), true};
    case 'o': case 'O': return {8, text.substr(2), true};
    case 'b': case 'B': return {2, text.substr(2), true};
    default: return {8, text.substr(1), true};
  }
}

std::optional<unsigned> digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return std::nullopt;
}

// At least one digit; an underscore only after a digit or the prefix, and before a digit.
bool well_formed(const Digits& digits) {
  bool after_digit = digits.prefixed;
  bool any_digit = false;
  for (const char c : digits.text) {
    if (c == '_') {
      if (!after_digit) return false;
      after_digit = false;
      continue;
    }
    const std::optional<unsigned> value = digit_value(c);
    if (!value || *value >= digits.base) return false;
    after_digit = true;
    any_digit = true;
  }
  return any_digit && after_digit;
}

// The magnitude of well-formed digits, or nothing once it passes `limit`.
std::optional<std::uint64_t> magnitude(const Digits& digits, std::uint64_t limit) {
  std::uint64_t total = 0;
  for (const char c : digits.text) {
    if (c == '_') continue;
    const std::uint64_t value = *digit_value(c);
    if (total > (limit - value) / digits.base) return std::nullopt;
    total = total * digits.base + value;
  }
  return total;
}

// --- quoting ----------------------------------------------------------------------

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t value, int width) {
  for (int shift = 4 * (width - 1); shift >= 0; shift -= 4) {
    out += hex_digits[(value >> shift) & 0xf];
  }
}

// A valid UTF-8 sequence at the front of `bytes`: its code point and length.
struct Decoded {
  std::uint32_t code_point;
  std::size_t length;
};

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Overlong forms, surrogates and values past U+10FFFF are not valid; the second byte's
// range is what excludes them.
std::optional<Decoded> decode_utf8(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char second_low = 0x80, second_high = 0xbf;
  std::uint32_t code_point = 0;
  if (lead < 0x80) return Decoded{lead, 1};
  if (in_range(lead, 0xc2, 0xdf)) {
    length = 2, code_point = lead & 0x1f;
  } else if (in_range(lead, 0xe0, 0xef)) {
    length = 3, code_point = lead & 0x0f;
    if (lead == 0xe0) second_low = 0xa0;
    if (lead == 0xed) second_high = 0x9f;
  } else if (in_range(lead, 0xf0, 0xf4)) {
    length = 4, code_point = lead & 0x07;
    if (lead == 0xf0) second_low = 0x90;
    if (lead == 0xf4) second_high = 0x8f;
  } else {
    return std::nullopt;
  }
  if (bytes.size() < length || !in_range(byte(1), second_low, second_high)) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if (!in_range(byte(i), 0x80, 0xbf)) return std::nullopt;
    code_point = (code_point << 6) | (byte(i) & 0x3f);
  }
  return Decoded{code_point, length};
}

// Letters, marks, numbers, punctuation and symbols show as themselves; separators, controls,
// format characters (the bidirectional ones can reorder a terminal line), surrogates, private
// use and unassigned code points, noncharacters among them, do not.
bool shows_as_itself(std::uint32_t code_point) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(code_point))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
      return false;
    default:
      return true;
  }
}

void append_ascii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (c < 0x20 || c == 0x7f) {
    out += "\\x";
    append_hex(out, c, 2);
    return;
  }
  out += static_cast<char>(c);
}

}  // namespace

FlagsOutcome parse_flags(std::span<const std::string_view> args) {
  FlagsOutcome outcome;
  while (!args.empty()) {
    const Result<Step> step = read_option(args, outcome.settings);
    if (!step) {
      outcome.action = FlagsOutcome::Action::fail;
      outcome.message = step.error().text;
      return outcome;
    }
    if (step.value().kind == Step::Kind::help) {
      outcome.action = FlagsOutcome::Action::help;
      return outcome;
    }
    if (step.value().kind == Step::Kind::stop) return outcome;
    args = args.subspan(step.value().used);
  }
  return outcome;
}

std::string usage_text(std::string_view program) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const Option& option : option_table) {
    text += "  -" + std::string(option.name) + " " + std::string(option.kind) + "\n";
    text += "    \t" + std::string(option.help) + " (default " +
            std::to_string(option.default_value) + ")\n";
  }
  return text;
}

Result<std::int64_t> parse_int64(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  const Digits digits = split_base(text);
  if (!well_formed(digits)) return Error{"parse error"};

  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::optional<std::uint64_t> size = magnitude(digits, negative ? largest + 1 : largest);
  if (!size) return Error{"value out of range"};
  // Negating in unsigned arithmetic keeps -2^63 representable.
  return static_cast<std::int64_t>(negative ? 0 - *size : *size);
}

std::string quote(std::string_view bytes) {
  std::string out = "\"";
  while (!bytes.empty()) {
    const std::optional<Decoded> decoded = decode_utf8(bytes);
    if (!decoded) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(bytes[0]), 2);
      bytes.remove_prefix(1);
      continue;
    }
    if (decoded->length == 1) {
      append_ascii(out, static_cast<unsigned char>(bytes[0]));
    } else if (!shows_as_itself(decoded->code_point)) {
      const bool wide = decoded->code_point > 0xffff;
      out += wide ? "\\U" : "\\u";
      append_hex(out, decoded->code_point, wide ? 8 : 4);
    } else {
      out.append(bytes.substr(0, decoded->length));
    }
    bytes.remove_prefix(decoded->length);
  }
  return out + "\"";
}

}  // namespace kivo
