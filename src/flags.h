// The command line: one option, -p, read the way the usage text describes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace kivo {

inline constexpr std::int64_t default_port = 1437;

// Everything the command line can set.
struct Settings {
  std::int64_t port = default_port;
};

// What reading the command line decided.
struct FlagsOutcome {
  enum class Action { serve, help, fail };
  Action action = Action::serve;
  Settings settings;
  std::string message;  // for fail: the error line, without its line end
};

// Reads the arguments after argument zero.
FlagsOutcome parse_flags(std::span<const std::string_view> args);

// The three usage lines, each ending in a line feed; `program` is argument zero as invoked.
std::string usage_text(std::string_view program);

// An option value: optional sign, then decimal or a 0x/0o/0b/0 base prefix, single
// underscores between digits and after a prefix. Errors are "parse error" and
// "value out of range".
Result<std::int64_t> parse_int64(std::string_view text);

// The value between double quotes, with quotes and backslashes escaped, and whatever would not
// show as a visible mark: \uXXXX or \UXXXXXXXX for code points, \xNN for invalid UTF-8 bytes.
std::string quote(std::string_view bytes);

}  // namespace kivo
