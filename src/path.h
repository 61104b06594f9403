// Paths as text: the clean form of a path, and whether a path is in it already.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// A path with a leading slash, no runs of slashes and no "." or ".." elements.
bool is_clean_path(std::string_view path);

// Lexical path normalisation: one slash per run, no "." elements, ".." removes the
// element before it (dropped at the root), no trailing slash. An empty path gives ".".
std::string clean_path(std::string_view path);

}  // namespace kivo
