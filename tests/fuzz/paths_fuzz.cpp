// Path normalisation and the clean-path decision. The input is a path for clean_path and a
// request target for route. A cleaned path matches a stack-of-elements reference, is in clean
// form and a fixed point; is_clean_path agrees with cleaning; and every redirect leads to a
// target that is answered with the page: its path as it came, encoded only where a byte can't
// stand in a header or would change the meaning, and the query kept the same way, so no client
// is sent round.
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

// What a Location holds as it came: every byte but controls, space, DEL, bytes past ASCII,
// "\\" and "#".
bool location_byte_as_is(std::string_view raw, std::size_t at) {
  const auto byte = static_cast<unsigned char>(raw[at]);
  return byte > 0x20 && byte < 0x7f && raw[at] != '\\' && raw[at] != '#';
}

// `raw` as a Location carries it: every byte that may not stand as it is as %XX.
template <class AsIs>
std::string encoded(std::string_view raw, AsIs as_is) {
  std::string out;
  for (std::size_t at = 0; at < raw.size(); ++at) {
    if (as_is(raw, at)) {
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
    FUZZ_CHECK(routing.clean.empty());
    if (target.starts_with('/'))
      FUZZ_CHECK(kivo::is_clean_path(target.substr(0, target.find('?'))));
    return;
  }
  // Written as the session writes it: exactly location_size bytes, none past them.
  std::string location(kivo::location_size(routing.clean) + 1, '\x01');
  kivo::write_location(routing.clean, location.data());
  FUZZ_CHECK(location.back() == '\x01');
  location.pop_back();
  FUZZ_CHECK(location.starts_with('/'));
  const std::size_t question = location.find('?');
  const std::string_view path = std::string_view(location).substr(0, question);
  for (std::size_t at = 0; at < path.size(); ++at) FUZZ_CHECK(location_byte_as_is(path, at));
  FUZZ_CHECK(kivo::is_clean_path(path));
  FUZZ_CHECK(kivo::route(location, false).answer == kivo::Answer::page);
  // The path as it came, but for the bytes that must be encoded.
  const std::string_view clean_path = std::string_view(routing.clean).substr(0, routing.clean.find('?'));
  FUZZ_CHECK(path == encoded(clean_path, location_byte_as_is));
  const std::size_t target_question = target.find('?');
  if (target_question == std::string_view::npos) {
    FUZZ_CHECK(question == std::string::npos);
  } else {
    FUZZ_CHECK(question != std::string::npos);
    const std::string_view query = target.substr(target_question + 1);
    FUZZ_CHECK(location.substr(question + 1) == encoded(query, location_byte_as_is));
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
