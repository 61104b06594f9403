// Path normalisation and the clean-path decision. The input is a path for clean_path and a
// request target for route. A cleaned path matches a stack-of-elements reference, is in clean
// form and a fixed point; is_clean_path agrees with cleaning; and every redirect leads to a
// target that is answered with the page, keeping the query (percent-encoded where a query may
// not hold a byte as it is), so no client is sent round.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "facts.h"
#include "path.h"
#include "route.h"

namespace {

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t stop = std::min(path.find('/', at), path.size());
    out.push_back(path.substr(at, stop - at));
    at = stop + 1;
  }
  return out;
}

std::string reference_clean(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (const std::string_view element : elements(path)) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!rooted)
        kept.push_back(element);
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

void check_clean(std::string_view path) {
  const std::string cleaned = kivo::clean_path(path);
  FUZZ_CHECK(cleaned == reference_clean(path));
  FUZZ_CHECK(kivo::clean_path(cleaned) == cleaned);
  FUZZ_CHECK(cleaned.starts_with('/') == path.starts_with('/'));
  if (path.starts_with('/')) {
    // A trailing slash is clean for a request path, though cleaning removes it.
    const bool clean = path == cleaned || (cleaned != "/" && path == cleaned + "/");
    FUZZ_CHECK(kivo::is_clean_path(path) == clean);
    FUZZ_CHECK(kivo::is_clean_path(cleaned));
  } else {
    FUZZ_CHECK(!kivo::is_clean_path(path));
  }

  const std::string config = kivo::gitconfig_path(path);
  FUZZ_CHECK(config == ".gitconfig" || config.ends_with("/.gitconfig"));
  FUZZ_CHECK(kivo::clean_path(config) == config);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What a path or query holds as it is in a Location (RFC 3986): letters, digits, -._~ and
// !$&'()*+,;=:@/?, and "%" before two hex digits.
bool location_byte_as_is(std::string_view text, std::size_t at) {
  const char c = text[at];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos) return true;
  return c == '%' && at + 2 < text.size() && is_hex(text[at + 1]) && is_hex(text[at + 2]);
}

// The query as a Location carries it: every other byte as %XX.
std::string location_query(std::string_view raw) {
  std::string out;
  for (std::size_t at = 0; at < raw.size(); ++at) {
    if (location_byte_as_is(raw, at)) {
      out += raw[at];
      continue;
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(raw[at]));
    out += hex;
  }
  return out;
}

void check_route(std::string_view target, bool options) {
  const kivo::Routing routing = kivo::route(target, options);
  if (target == "*") {
    FUZZ_CHECK(routing.answer == (options ? kivo::Answer::options : kivo::Answer::bad_request));
    return;
  }
  FUZZ_CHECK(routing.answer == kivo::Answer::page || routing.answer == kivo::Answer::redirect);
  if (routing.answer == kivo::Answer::page) {
    FUZZ_CHECK(routing.location.empty());
    if (target.starts_with('/'))
      FUZZ_CHECK(kivo::is_clean_path(target.substr(0, target.find('?'))));
    return;
  }
  const std::string& location = routing.location;
  FUZZ_CHECK(location.starts_with('/'));
  for (std::size_t at = 0; at < location.size(); ++at)
    FUZZ_CHECK(location_byte_as_is(location, at));
  const std::size_t question = location.find('?');
  FUZZ_CHECK(kivo::is_clean_path(std::string_view(location).substr(0, question)));
  FUZZ_CHECK(kivo::route(location, false).answer == kivo::Answer::page);
  const std::size_t target_question = target.find('?');
  if (target_question == std::string_view::npos) {
    FUZZ_CHECK(question == std::string::npos);
  } else {
    FUZZ_CHECK(question != std::string::npos);
    FUZZ_CHECK(location.substr(question) == location_query(target.substr(target_question)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_clean(input);
  check_route(input, false);
  check_route(input, true);
  return 0;
}
