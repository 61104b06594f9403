/*
 * Both functions walk a path from slash to slash as text alone: one only tests and copies nothing,
 * while the other builds its answer in one pass, with the output serving as the stack that ".."
 * pops.
 */
#include "path.h"

#include <algorithm>

namespace kivo {

bool is_clean_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::size_t at = 1;
  for (;;) {
    const std::size_t stop = path.find('/', at);
    const std::string_view element =
        path.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at);
    const bool dots = element == "." || element == "..";
    if (stop == std::string_view::npos) return !dots;  // empty here is a trailing slash
    if (element.empty() || dots) return false;
    at = stop + 1;
  }
}

std::string clean_path(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::string out;
  out.reserve(path.size() + 1);
  if (rooted) out.push_back('/');
  // out[0, floor) can't be taken back by "..": the root, or leading ".." elements.
  std::size_t floor = out.size();
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t stop = std::min(path.find('/', at), path.size());
    const std::string_view element = path.substr(at, stop - at);
    at = stop + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        // Drops the last element with the slash before it: "/a/b" becomes "/a", while "/a" stops
        // at floor 1 and keeps its root slash.
        std::size_t cut = out.size() - 1;
        while (cut > floor && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // With the floor past this "..", a second one is appended too: "../.." stays whole.
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out += element;
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace kivo
