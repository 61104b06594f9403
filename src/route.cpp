#include "route.h"

#include <optional>

#include "ascii.h"
#include "path.h"

namespace kivo {

namespace {

// The path and query of an absolute-form target ("http://host/p?q" gives "/p?q"), or
// nothing when the target has no scheme and authority.
std::optional<std::string_view> after_authority(std::string_view target) {
  if (target.empty() || !is_alpha(target[0])) return std::nullopt;
  std::size_t at = 1;
  while (at < target.size() &&
         (is_alpha(target[at]) || is_digit(target[at]) || target[at] == '+' ||
          target[at] == '-' || target[at] == '.'))
    ++at;
  if (target.substr(at, 3) != "://") return std::nullopt;
  const std::size_t rest = target.find_first_of("/?", at + 3);
  if (rest == std::string_view::npos) return std::string_view{};
  return target.substr(rest);
}

// The path and query go out as they came, so the browser asks for the target the client sent,
// "%" and all. Encoded are only the bytes that can't stand in a header field or would change
// what the Location means: controls, space, DEL and bytes past ASCII; a backslash, which
// browsers read in a path as a slash (so "/\host" would be another site); and "#", which
// would begin a fragment.
bool location_byte_as_is(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7f && c != '\\' && c != '#';
}

// Calls `keep(byte)` for each byte of the Location as it is and `encode(byte)` for each that
// goes as "%XX". The clean form's one "?" stays: it can only begin the query.
template <class Keep, class Encode>
void each_location_byte(std::string_view clean, Keep keep, Encode encode) {
  for (const char c : clean) {
    if (location_byte_as_is(c)) keep(c);
    else encode(c);
  }
}

}  // namespace

std::size_t location_size(std::string_view clean) {
  std::size_t size = 0;
  each_location_byte(clean, [&size](char) { size += 1; }, [&size](char) { size += 3; });
  return size;
}

void write_location(std::string_view clean, char* out) {
  static constexpr char hex[] = "0123456789ABCDEF";
  each_location_byte(
      clean, [&out](char c) { *out++ = c; },
      [&out](char c) {
        const auto byte = static_cast<unsigned char>(c);
        *out++ = '%';
        *out++ = hex[byte >> 4];
        *out++ = hex[byte & 0x0f];
      });
}

Routing route(std::string_view target, bool options) {
  // The asterisk form names the server itself and belongs to OPTIONS alone (RFC 9112 3.2.4):
  // with any other method it is refused, like the other requests no answer fits.
  if (target == "*") return {options ? Answer::options : Answer::bad_request, {}};
  std::string_view path = target;
  const auto absolute = after_authority(target);
  if (absolute) path = *absolute;
  const std::size_t question = path.find('?');
  const bool has_query = question != std::string_view::npos;
  const std::string_view query = has_query ? path.substr(question + 1) : std::string_view{};
  if (has_query) path = path.substr(0, question);
  if (absolute && path.empty()) path = "/";
  if (is_clean_path(path)) return {Answer::page, {}};

  std::string clean =
      clean_path(path.starts_with('/') ? std::string(path) : "/" + std::string(path));
  if (path.ends_with('/') && clean != "/") clean.push_back('/');
  if (has_query) {
    clean.push_back('?');
    clean.append(query);
  }
  return {Answer::redirect, std::move(clean)};
}

}  // namespace kivo
