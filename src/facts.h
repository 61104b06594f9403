// The two facts about the host that the page shows, read once at start-up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"

namespace kivo {

inline constexpr std::string_view os_release_path = "/etc/os-release";
inline constexpr std::string_view unknown_os = "Unknown";
inline constexpr std::string_view placeholder_email = "nobody@example.com";

// The longest line the reader accepts, counting a carriage return before the line feed.
inline constexpr std::size_t max_line_bytes = 65535;

// The operating-system name from the first line of the file at `path`.
// Fails only when the file can't be opened ("open PATH: cause").
Result<std::string> read_os_name(const std::string& path);

// The home directory from the value of HOME (null when unset).
// Fails when it is unset or empty ("$HOME is not defined").
Result<std::string> home_directory(const char* home);

// The normalised path of ".gitconfig" in `home`.
std::string gitconfig_path(std::string_view home);

// The e-mail address from the first line holding "email = " in the file at `path`,
// or the placeholder when no line matches. Fails only when the file can't be opened.
Result<std::string> read_email(const std::string& path);

// Lexical path normalisation: one slash per run, no "." elements, ".." removes the
// element before it (dropped at the root), no trailing slash. An empty path gives ".".
std::string clean_path(std::string_view path);

}  // namespace kivo
