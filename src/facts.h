// The two facts about the host that the page shows, read once at start-up.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace kivo {

inline constexpr std::string_view os_release_path = "/etc/os-release";
inline constexpr std::string_view unknown_os = "Unknown";
inline constexpr std::string_view placeholder_email = "nobody@example.com";

// The longest line the reader accepts, counting a carriage return before the line feed.
inline constexpr std::size_t max_line_bytes = 65535;

// Fills up to `size` bytes of `buffer`; returns the count, 0 at the end, -1 with errno set.
using ReadFunction = std::function<ssize_t(char* buffer, std::size_t size)>;

// Lines from a byte source. A line ends at "\n" (not part of it), with a "\r" before it
// dropped; a last line without "\n" counts. A line longer than max_line_bytes, or a read
// error, ends reading as if the source had ended just before that line.
class LineReader {
 public:
  explicit LineReader(ReadFunction read);
  static LineReader over_fd(int fd);

  // The next line, valid until the following call; nullopt once reading has stopped.
  std::optional<std::string_view> next();

 private:
  enum class Fill { more, end, stop };
  Fill fill();
  std::string_view take(std::size_t raw_length, std::size_t consumed);

  ReadFunction read_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool stopped_ = false;
};

// "open PATH: CAUSE" for a failed open(2) with `err` as errno.
Error open_error(std::string_view path, int err);

// `text` without white space at either end: ASCII white space and the Unicode space
// characters in UTF-8. Invalid UTF-8 is never white space.
std::string_view trim_space(std::string_view text);

// The operating-system name from the first line `lines` yields, or unknown_os.
std::string os_name_from(LineReader& lines);

// The address on the first line holding "email = ", or placeholder_email.
std::string email_from(LineReader& lines);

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

}  // namespace kivo
