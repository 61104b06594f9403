#include "flags.h"

namespace kivo {

FlagsOutcome parse_flags(std::span<const std::string_view>) { return {}; }
std::string usage_text(std::string_view) { return {}; }
Result<std::int64_t> parse_int64(std::string_view) { return Error{"parse error"}; }
std::string quote(std::string_view bytes) { return std::string(bytes); }

}  // namespace kivo
