// The option parser fed argument vectors: the input split at NUL bytes, one argument each.
// Every vector ends in serve, help or fail; a failure carries one of the five messages; a port
// other than the default came from a -p value; and every quoted value reads back to its bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "flags.h"

namespace {

using kivo::FlagsOutcome;

std::vector<std::string_view> split_at_nul(std::string_view input) {
  std::vector<std::string_view> args;
  if (input.empty()) return args;
  std::size_t at = 0;
  for (;;) {
    const std::size_t stop = input.find('\0', at);
    args.push_back(
        input.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at));
    if (stop == std::string_view::npos) return args;
    at = stop + 1;
  }
}

bool is_failure_message(std::string_view message) {
  for (std::string_view start : {"flag provided but not defined: -", "flag needs an argument: -",
                                 "invalid value \"", "bad flag syntax: "}) {
    if (message.starts_with(start)) return true;
  }
  return false;
}

// The name of an option argument ("-p=1" gives "p"), or nothing for a non-option.
std::optional<std::string_view> option_name(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
  arg.remove_prefix(arg[1] == '-' ? 2 : 1);
  return arg.substr(0, arg.find('='));
}

// Whether some argument sets -p to `port`, inline or as the next argument.
bool some_argument_gives(const std::vector<std::string_view>& args, std::int64_t port) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (option_name(args[i]) != "p") continue;
    const std::size_t equals = args[i].find('=');
    const std::optional<std::string_view> value = equals != std::string_view::npos
                                                      ? std::optional(args[i].substr(equals + 1))
                                                  : i + 1 < args.size() ? std::optional(args[i + 1])
                                                                        : std::nullopt;
    if (!value) continue;
    const auto parsed = kivo::parse_int64(*value);
    if (parsed && parsed.value() == port) return true;
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The bytes a quoted text stands for; nothing when it is not in the quoted form at all.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const auto c = static_cast<unsigned char>(quoted[i]);
    if (c < 0x20 || c == 0x7f || c == '"') return std::nullopt;  // must have been escaped
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (++i == quoted.size()) return std::nullopt;
    const char kind = quoted[i];
    const std::string_view simple = "\"\"\\\\a\ab\bf\fn\nr\rt\tv\v";
    if (const std::size_t at = simple.find(kind); at != std::string_view::npos && at % 2 == 0) {
      out += simple[at + 1];
      continue;
    }
    const std::size_t width = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (width == 0) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = 1; k <= width; ++k) {
      if (i + k >= quoted.size()) return std::nullopt;
      const int digit = hex_value(quoted[i + k]);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    i += width;
    if (kind == 'x')
      out += static_cast<char>(value);
    else
      append_utf8(out, value);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> args = split_at_nul(input);
  const FlagsOutcome outcome = kivo::parse_flags(args);

  switch (outcome.action) {
    case FlagsOutcome::Action::fail:
      FUZZ_CHECK(is_failure_message(outcome.message));
      break;
    case FlagsOutcome::Action::help: {
      FUZZ_CHECK(outcome.message.empty());
      bool asked = false;
      for (std::string_view arg : args) {
        const auto name = option_name(arg);
        asked = asked || name == "h" || name == "help";
      }
      FUZZ_CHECK(asked);
      break;
    }
    case FlagsOutcome::Action::serve:
      FUZZ_CHECK(outcome.message.empty());
      FUZZ_CHECK(outcome.settings.port == kivo::default_port ||
                 some_argument_gives(args, outcome.settings.port));
      break;
  }

  // Reading stops at a plain argument, so one put in front leaves the default port.
  std::vector<std::string_view> after_plain = {"plain"};
  after_plain.insert(after_plain.end(), args.begin(), args.end());
  const FlagsOutcome stopped = kivo::parse_flags(after_plain);
  FUZZ_CHECK(stopped.action == FlagsOutcome::Action::serve);
  FUZZ_CHECK(stopped.settings.port == kivo::default_port);

  for (std::string_view arg : args) {
    const std::optional<std::string> back = unquote(kivo::quote(arg));
    FUZZ_CHECK(back && *back == arg);
  }
  return 0;
}
