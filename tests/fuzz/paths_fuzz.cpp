// Path normalisation and the clean-path decision. The input is a path for clean_path and a
// request target for route. A cleaned path matches a stack-of-elements reference, is in clean
// form and a fixed point; is_clean_path agrees with cleaning; and every redirect leads to a
// target that is answered with the page, keeping the query, so no client is sent round.
#include <cstddef>
#include <cstdint>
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
  const std::size_t question = location.find('?');
  FUZZ_CHECK(kivo::is_clean_path(std::string_view(location).substr(0, question)));
  FUZZ_CHECK(kivo::route(location, false).answer == kivo::Answer::page);
  const std::size_t target_question = target.find('?');
  if (target_question == std::string_view::npos) {
    FUZZ_CHECK(question == std::string::npos);
  } else {
    FUZZ_CHECK(question != std::string::npos);
    FUZZ_CHECK(location.substr(question) == target.substr(target_question));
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
