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

}  // namespace

Routing route(std::string_view target, bool options) {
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
  return {Answer::redirect, std::move(location)};
}

}  // namespace kivo
