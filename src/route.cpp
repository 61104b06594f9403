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

// What a path or query holds as it is (RFC 3986 3.3, 3.4): unreserved characters, sub-delims,
// ":", "@", "/" and "?". Anything else in a Location (a backslash, which browsers read as a
// slash and so as another host after "/", controls, space, bytes past ASCII) is percent-encoded;
// a valid "%XX" stays as it came, a "%" without two hex digits after it is encoded too.
std::string location_text(std::string_view raw) {
  constexpr std::string_view as_is = "-._~!$&'()*+,;=:@/?";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (is_alpha(c) || is_digit(c) || as_is.find(c) != std::string_view::npos ||
        (c == '%' && i + 2 < raw.size() && is_hex(raw[i + 1]) && is_hex(raw[i + 2]))) {
      out.push_back(c);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 0x0f]);
  }
  return out;
}

}  // namespace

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

  std::string location =
      clean_path(path.starts_with('/') ? std::string(path) : "/" + std::string(path));
  if (path.ends_with('/') && location != "/") location.push_back('/');
  if (has_query) {
    location.push_back('?');
    location.append(query);
  }
  return {Answer::redirect, location_text(location)};
}

}  // namespace kivo
